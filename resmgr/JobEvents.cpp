// JobEvents: see JobEvents.h.
#include "resmgr/JobEvents.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Elements.h"
#include "lib/model/FieldTable.h"
#include "lib/model/JobListingForm.h"
#include "lib/model/JobSummary.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Ref.h"
#include "lib/net/VnStream.h"
#include "lib/process/QueryAnswers.h"
#include "lib/thread/LockTrace.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandTable.h"
#include "resmgr/JobFetch.h"
#include "resmgr/ListedJob.h"
#include "resmgr/ResMgrDaemon.h"

namespace resmgr {

// ---- counting a step into a job summary

namespace {

// The shared locks of the machines a job's steps ran on: a job is encoded
// with its steps' machines, which the node daemons' reports change under
// the machine lock meanwhile.  Taken in address order, released at the end
// of the holder's scope.
class JobMachinesRead {
 public:
  // `J`: a whole job or its listed record.
  template <class J>
  explicit JobMachinesRead(J* j) {
    // The set gives both the address order and one entry per machine: a machine shared by several
    // steps is locked once, and two holders that lock in the same order cannot wait for each other
    // in a circle.
    std::set<Machine*> machines;
    for (int i = 0; i < j->steps.size(); ++i) {
      auto* s = j->steps[i];
      if (!s) continue;
      // A null link starts the walk over the step's machines, and a null machine ends it.
      UiLink<VnMachine>* c = nullptr;
      for (VnMachine* m = s->machine_status.next(c); m; m = s->machine_status.next(c)) machines.insert(m);
    }
    for (Machine* m : machines)
      held_.push_back(std::make_unique<MachineLock>(m, "QueryJobs::do_command", MachineLock::Read));
  }

 private:
  // Lives as long as the guard object, so the guard has to be declared before the encoding it
  // covers, as encodeJob does.
  std::vector<std::unique_ptr<MachineLock>> held_;
};

}  // namespace

namespace {

// Limit passed to route with the text fields of the state-change and id-change events.
constexpr int kMaxText = 4096;

// Writes the bytes the memory encoder `mem` holds into the record being
// written on `s` (the XDR of the chunk's values is the XDR of the answer's
// next values), empties `mem`, and waits until the peer has taken them.
bool appendChunk(VnStream& s, VnStream& mem) {
  // A view into the encoder's own buffer, so it must be used up before clearOutput.
  std::string_view bytes = mem.written();
  bool ok = true;
  if (!bytes.empty()) {
    KeptOutput keep(s);
    ok = s.putEncoded(bytes.data(), bytes.size()) != 0;
  }
  // Emptied after a failed write too. The false result makes the callers stop, so these bytes are
  // not tried again.
  mem.clearOutput();
  return ok && s.flush();
}

}  // namespace

namespace jobevents {

// Must have run before the first 203 is received: RmdEventInboundTransaction reads only a type
// number and gets the matching event object through these allocators.
void registerFactories(ContextFactory* f) {
  f->add_context_allocator(VN_ResourceManagerAddJobEventType,
                           []() -> Context* { return new JobRmEvent(VN_ResourceManagerAddJobEventType, VNR_JOB_ADD_EVENT); });
  f->add_context_allocator(VN_ResourceManagerJobStateChangeEventType, []() -> Context* { return new JobStateChangeRmEvent(); });
  f->add_context_allocator(VN_ResourceManagerAllJobsEventType, []() -> Context* { return new AllJobsRmEvent(); });
  f->add_context_allocator(VN_ResourceManagerUpdateStepEventType, []() -> Context* { return new StepRmEvent(); });
  f->add_context_allocator(VN_ResourceManagerJobIdChangeEventType, []() -> Context* { return new JobIdChangedRmEvent(); });
  register_job_summary();
}


}  // namespace jobevents

// ---- the events

JobRmEvent::~JobRmEvent() {
  // Matches the reference that payload takes on a decoded job.
  if (job) job->rel_ref("JobRmEvent");
}

// Serves both directions. Decoding offers the job already held, if there is one, and then looks at
// which object came back; a null result counts as a failure.
int JobRmEvent::payload(VnStream& s) {
  Element* e = job;
  if (s.encoding()) return Element::route_encode(s, e);
  if (!Element::route_decode(s, e) || !e) return 0;
  auto* j = dynamic_cast<Job*>(e);
  // An element of another class is discarded and the event fails, with the job held before left in
  // place.
  if (!j) {
    Element::discard(e);
    return 0;
  }
  if (j != job) {
    // The new job gets its reference before the old one loses its own. If decoding filled the same
    // object, the count must not change, hence the test above.
    j->get_ref("JobRmEvent");
    if (job) job->rel_ref("JobRmEvent");
    job = j;
  }
  return 1;
}

AllJobsRmEvent::AllJobsRmEvent() : RmEvent(VN_ResourceManagerAllJobsEventType, VNR_ALL_JOBS_EVENT) {}
AllJobsRmEvent::~AllJobsRmEvent() {
  // Also clears up after a decode that broke off: payload adds a job to the list only once it
  // holds a reference to it.
  for (Job* j : jobs) j->rel_ref("AllJobsRmEvent");
}

// The count travels first, then the jobs in order. One bad job fails the whole event, and
// do_command then applies none of them.
int AllJobsRmEvent::payload(VnStream& s) {
  int n = static_cast<int>(jobs.size());
  if (!s.route(n)) return 0;
  if (s.encoding()) {
    for (Job* j : jobs)
      if (!Element::route_encode(s, j)) return 0;
    return 1;
  }
  // The count comes from the peer, so it is bounded before it drives the loop; a negative one is
  // refused as well.
  if (n < 0 || n > kMaxJobs) return 0;
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) return 0;
    auto* j = dynamic_cast<Job*>(e);
    if (!j) {
      Element::discard(e);
      return 0;
    }
    // Taken before the job enters the list, because the destructor releases one reference for each
    // entry.
    j->get_ref("AllJobsRmEvent");
    jobs.push_back(j);
  }
  return 1;
}

StepRmEvent::StepRmEvent() : RmEvent(VN_ResourceManagerUpdateStepEventType, VNR_JOB_STEP_UPDATE_EVENT) {}
StepRmEvent::~StepRmEvent() {
  if (step) step->rel_ref("StepRmEvent");
}

// Follows the same pattern as JobRmEvent::payload: the reference moves only when decoding returned
// another object, and an element that is no Step fails the event.
int StepRmEvent::payload(VnStream& s) {
  Element* e = step;
  if (s.encoding()) return Element::route_encode(s, e);
  if (!Element::route_decode(s, e) || !e) return 0;
  auto* st = dynamic_cast<Step*>(e);
  if (!st) {
    Element::discard(e);
    return 0;
  }
  if (st != step) {
    st->get_ref("StepRmEvent");
    if (step) step->rel_ref("StepRmEvent");
    step = st;
  }
  return 1;
}

JobStateChangeRmEvent::JobStateChangeRmEvent()
    : RmEvent(VN_ResourceManagerJobStateChangeEventType, VNR_JOB_STEP_STATE_CHANGE_EVENT) {}

// Both directions run through the same chain, so the order of the fields here is the wire format.
int JobStateChangeRmEvent::payload(VnStream& s) {
  // The flag travels as an int. When decoding, this first value is overwritten by the peer's, and
  // any nonzero one counts as true.
  int usage = data.has_usage ? 1 : 0;
  if (!(s.route(data.job_step_id, kMaxText) && s.route(data.job_step_state) && s.route(data.job_step_state_flags) &&
        s.route(data.rejecting_machine, kMaxText) && s.route(usage)))
    return 0;
  data.has_usage = usage != 0;
  // The usage is on the wire only if the flag says so. With flag 0 the completion date follows the
  // flag directly, so encoder and decoder must test the same value at this point.
  if (data.has_usage && !data.job_step_usage.routeFastPath(s)) return 0;
  return s.route(data.completion_date) && s.route(data.completion_code);
}

JobIdChangedRmEvent::JobIdChangedRmEvent() : RmEvent(VN_ResourceManagerJobIdChangeEventType, VNR_JOB_ID_CHANGE_EVENT) {}

// do_command uses only the old id and the new job manager, but all five fields have to be routed
// for the event to decode whole.
int JobIdChangedRmEvent::payload(VnStream& s) {
  return s.route(old_job_id, kMaxText) && s.route(new_job_id, kMaxText) && s.route(new_job_mgr, kMaxText) &&
         oldSteplist.route(s) && newSteplist.route(s);
}

// ---- 225

EventQueueDisabledInboundTransaction::EventQueueDisabledInboundTransaction(VnStream* s, Machine* m)
    : ResMgrInbound(s, m), _scheduler_registration(new SchedulerRegistration()) {
  // Held for the life of the transaction; the destructor releases it under the same name.
  _scheduler_registration->get_ref("EventQueueDisabledInboundTransaction");
}

EventQueueDisabledInboundTransaction::~EventQueueDisabledInboundTransaction() {
  _scheduler_registration->rel_ref("EventQueueDisabledInboundTransaction");
}

void EventQueueDisabledInboundTransaction::senderRefused() {
  dprintfx(D_ALWAYS,
           "EventQueueDisabled from %s refused: not the daemon user of a job-queue daemon of the configuration.\n",
           machine ? machine->name.c_str() : "an unknown machine");
}

// Reads the sender's registration, then finds the recorded one and turns its event queue off, with
// the registrations locked for writing from the lookup to the save.
void EventQueueDisabledInboundTransaction::do_command() {
  static const char* fn = "virtual void EventQueueDisabledInboundTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_TRACE, "@@@ EventQueueDisabledInboundTransaction transaction received from %s\n",
           machine ? machine->name.c_str() : "");
  stream->decode();
  status = _scheduler_registration->routeFastPath(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: unable to receive scheduler_registration data\n", fn);
    return;
  }
  // The record is finished even when there is no daemon object to act on.
  stream->skiprecord();
  if (!d) return;
  const SchedulerRegistration& got = *_scheduler_registration;
  rmdSchedulerRegistrationManager& regs = d->_scheduler_registrations;
  // Released by hand at the end of the method, so no path in between may return. The hold also
  // covers `r`, which belongs to the manager.
  traced_write_lock(regs._lock, "scheduler_registrations", fn, __LINE__);
  SchedulerRegistration* r = regs.getSchedulerRegistration(got.scheduler_id);
  // An unknown id is logged, an empty one is passed over in silence. Neither changes a
  // registration.
  if (!r) {
    if (!got.scheduler_id.empty())
      dprintfx(D_ALWAYS,
               "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"%s\" is not "
               "found in RMD. Possibly, RMD spool is not on NFS.\n",
               got.scheduler_id.c_str());
  } else if (got.registration_time >= r->registration_time && r->event_queue_enabled) {
    // Reached only if the notice is not older than the recorded registration and the queue is
    // still on. With a registration recorded at 200, a notice of 150 is ignored and one of 200 is
    // taken; a repeat finds the queue off and queues no second event.
    dprintfx(D_ALWAYS,
             "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent to "
             "re-establish contact.\n");
    auto* ev = new ResourceManagerUpRmEvent();
    ev->text = r->scheduler_id;
    // A reference of its own keeps the event valid across queueEvent, whatever the queue does with
    // it, until rel_ref below.
    ev->get_ref(fn);
    r->queueEvent(ev);
    ev->rel_ref(fn);
    r->event_queue_enabled = 0;
    // The file decides what is registered: the disabled queue is kept there,
    // or the next registration change would enable it again.
    regs.saveSchedulerRegistrations();
    dprintfx(D_ALWAYS,
             "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler %s on %s has been "
             "disabled.\n",
             r->scheduler_id.c_str(), r->hostname.c_str());
  }
  traced_release(regs._lock, "scheduler_registrations", fn, __LINE__);
}

// ---- 203

void RmdEventInboundTransaction::senderRefused() {
  dprintfx(D_ALWAYS, "RmApiEvent from %s refused: not the daemon user of a job-queue daemon of the configuration.\n",
           machine ? machine->name.c_str() : "an unknown machine");
}

// Works in a fixed order: type, event data, acknowledgement, then the cache. A failure in any of
// the first three returns before the cache is touched.
void RmdEventInboundTransaction::do_command() {
  static const char* fn = "virtual void RmdEventInboundTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_FULLDEBUG, "Receiving RM API event\n");
  stream->decode();
  int type = 0;
  status = stream->route(type);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: unable to receive event type\n", fn);
    return;
  }
  // Only event types have factories here that make events.
  Context* made = (type >= VN_ResourceManagerAddJobEventType && type <= VN_ResourceManagerUpdateAdapterEventType)
                      ? Context::allocate_context(type)
                      : nullptr;
  // A null from the range test or the allocator stays null through the cast, so an unsuitable
  // number and an object that is no RmEvent end in the same branch.
  auto* ev = dynamic_cast<RmEvent*>(made);
  if (!ev) {
    Element::discard(made);
    dprintfx(D_ALWAYS, "%s: unable to receive event data\n", fn);
    // The type itself was read successfully, so status still says success and has to be reset
    // here.
    status = 0;
    return;
  }
  // Held to the end of the transaction, whichever way it ends.
  Ref<RmEvent> hold(ev, fn);
  status = ev->routeFastPath(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "%s: unable to receive event data\n", fn);
    return;
  }
  stream->skiprecord();
  stream->encode();
  // The acknowledgement is sent before the event is applied. It says that the data arrived, not
  // what the cache made of it: the cache's return codes are not passed on.
  int ack = 0;
  status = stream->route(ack) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_FULLDEBUG, "%s: unable to send the ack for the resource manager event data\n", fn);
    return;
  }
  JobCache& cache = d->job_cache;
  // The event number selects the case, and each case that acts also checks the object's class. If
  // the two do not fit, nothing is applied.
  switch (ev->event_type) {
    case VNR_JOB_ADD_EVENT:
      if (auto* je = dynamic_cast<JobRmEvent*>(ev); je && je->job) cache.addJob(je->job);
      break;
    case VNR_JOB_DELETE_EVENT:
      if (auto* ne = dynamic_cast<NamedRmEvent*>(ev)) {
        // Works on a copy, so the event keeps the name as it was received; the lookup uses what
        // strtrunc leaves.
        string id = ne->name;
        id.strtrunc('@');
        cache.deleteJob(id);
      }
      break;
    case VNR_JOB_STEP_STATE_CHANGE_EVENT:
      if (auto* se = dynamic_cast<JobStateChangeRmEvent*>(ev)) cache.changeStepState(se->data);
      break;
    case VNR_ALL_JOBS_EVENT:
      if (auto* ae = dynamic_cast<AllJobsRmEvent*>(ev)) {
        // Each job is replaced or added under its own hold of the cache lock, so a query may run
        // between two of them. Cached jobs that the list does not name stay.
        for (Job* j : ae->jobs) cache.updateJob(j);
        // The sender's whole list: the queries need not wait for it.
        if (machine) d->job_intake.arrived(machine->name.c_str());
      }
      break;
    case VNR_JOB_STEP_UPDATE_EVENT:
      if (auto* ue = dynamic_cast<StepRmEvent*>(ev); ue && ue->step) cache.updateStep(ue->step);
      break;
    case VNR_JOB_ID_CHANGE_EVENT:
      if (auto* ce = dynamic_cast<JobIdChangedRmEvent*>(ev)) {
        // The record stays under its old id; only its job manager changes.
        string id = ce->old_job_id;
        id.strtrunc('@');
        cache.changeJobMgr(id, ce->new_job_mgr);
      }
      break;
    default:
      break;
  }
  dprintfx(D_FULLDEBUG, "%s: received event %s\n", fn, vnr_event_name(ev->event_type));
}

// ---- 31: the job query

int QueryJobs::enableRoute(Element* e) {
  // Returns 1 to route an element and 0 to leave it out. Anything that is not a step passes, and
  // in an all-jobs query the steps do too. With "a.1" alone in selected_, a job passes, its step
  // "a.0" is left out and "a.1" goes. selected_ must therefore be set before each job is encoded.
  if (all_ || !e || e->sub_type() != VN_StepType) return 1;
  const char* step_id = nullptr;
  // The element may be a whole step or a listed one, depending on the kind of answer, and each
  // gives its id in its own way.
  if (auto* s = dynamic_cast<Step*>(e))
    step_id = s->id().c_str();
  else if (auto* l = dynamic_cast<ListedStep*>(e))
    step_id = l->step_id.c_str();
  // A step of neither class cannot be compared, so it is let through.
  if (!step_id) return 1;
  for (const std::string& id : selected_)
    if (id == step_id) return 1;
  return 0;
}

int QueryJobs::check_step(Step*) {
  // Records that at least one step matched. The argument is not used, which is why selectedBy can
  // pass null.
  CmdStepFound = 1;
  return 1;
}

bool QueryJobs::mayReadPrivate(const std::string& owner) const {
  const PeerIdentity& id = identity();
  // Comes first so that an empty user name is never compared: a job without a credential has the
  // owner "", and that must not match a nameless peer.
  if (!id.authenticated || id.user.empty()) return false;
  if (VnNetProcess::isLocalRoot(id)) return true;
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (d && d->isAdministrator(id.user)) return true;
  return owner == id.user;
}

// The selection is built for each call and holds pointers to the command's lists, so do_command
// must have filled them before.
bool QueryJobs::selects(Step* s) {
  return queryanswer::StepSelection{CmdT,         &CmdJobList,  &CmdStepList,  &CmdHostList,
                                    &CmdUserList, &CmdClassList, &CmdGroupList}
      .selects(s);
}

bool QueryJobs::selects(const queryanswer::StepFacts& f) {
  return queryanswer::StepSelection{CmdT,         &CmdJobList,  &CmdStepList,  &CmdHostList,
                                    &CmdUserList, &CmdClassList, &CmdGroupList}
      .selects(f);
}

namespace {
// What the query reads of a whole job or of a listed record.
bool selectedBy(QueryJobs& q, ListedJob* j, ListedStep* s) { return q.selects(factsOf(*j, *s)) && q.check_step(nullptr); }
const char* idOf(ListedStep* s) { return s->step_id.c_str(); }
std::string ownerOf(Job* j) { return queryanswer::ownerOf(j); }
// A record without a credential yields an empty owner; mayReadPrivate then grants its private
// fields only to local root and administrators.
std::string ownerOf(ListedJob* j) { return j->credential ? j->credential->user_name.c_str() : ""; }
}  // namespace

template <class J>
bool QueryJobs::encodeJob(VnStream& mem, J* j) {
  dprintfx(D_FULLDEBUG, "QueryJobs: send job %s\n", j->job_id.c_str());
  // Set anew for each job, since one encoder carries the jobs of many owners and would otherwise
  // keep the choice made for the job before.
  mem.hidePrivate(!mayReadPrivate(ownerOf(j)));
  // Has to live across route_encode, which reads the machines that these locks protect.
  JobMachinesRead machines(j);
  if (Element::route_encode(mem, j)) return true;
  dprintfx(D_ALWAYS, "Cannot send job %s\n", j->job_id.c_str());
  return false;
}

// `walk` receives three callbacks: one per job, one between chunks, and one that says when a chunk
// is full. The first runs under the cache's read lock and so writes only to memory; the network is
// used in the second.
template <class J, class Walk>
bool QueryJobs::sendJobs(VnStream& mem, const Walk& walk) {
  bool ok = true;
  walk(
      [&](J* j) {
        // Every step of every job, or the selected steps by their ids.
        selected_.clear();
        bool any = false;
        // An all-jobs query needs only one non-null step to accept the job and stops there; a
        // selective one goes through all steps to collect their ids. A job with no step to send is
        // left out.
        for (int i = 0; i < j->steps.size() && !(any && all_); ++i) {
          auto* s = j->steps[i];
          if (!s || !(all_ || selectedBy(*this, j, s))) continue;
          any = true;
          if (!all_) selected_.push_back(idOf(s));
        }
        if (!any) return true;
        if (encodeJob(mem, j)) return true;
        ok = false;
        // Returning false ends the walk without the callback between chunks, so a chunk with a
        // half-encoded job is not sent.
        return false;
      },
      [&] {
        // Out of the cache's lock: the chunk goes to the connection, and
        // the next one starts once the peer has taken it.
        if (!appendChunk(*stream, mem)) ok = false;
        return ok;
      },
      [&] { return mem.written().size() >= kChunkBytes; });
  selected_.clear();
  return ok;
}

// Works in two passes: first one fetch per host for all jobs wanted from it, then the encoding in
// the order of `wanted`, which is the cache's id order. Jobs whose daemon could not be read are
// left out and do not make the result false.
bool QueryJobs::encodeFetched(VnStream& mem, const std::vector<Wanted>& wanted, std::set<std::string>& unreachable,
                              int port) {
  std::map<std::string, std::vector<std::string>> by_host;
  // A host that failed in an earlier chunk is not asked again, because the caller keeps the set
  // for the whole query.
  for (const Wanted& w : wanted)
    if (!unreachable.count(w.host)) by_host[w.host].push_back(w.job_id);
  // Each job is let go of once encoded, and a chunk full goes to the peer.
  std::map<std::string, Ref<Job>> got;
  for (const auto& [host, ids] : by_host) {
    std::vector<Job*> jobs;
    std::string why;
    // Without a usable port no fetch is tried; each host is marked on its first turn, so the
    // message appears once per host.
    if (port <= 0 || !fetchJobs(host, port, ids, jobs, why)) {
      if (port <= 0) why = "no job-queue daemon port is configured";
      dprintfx(D_ALWAYS, "QueryJobs: the jobs of the job-queue daemon on %s could not be read: %s\n",
               escapeForLog(host).c_str(), why.c_str());
      unreachable.insert(host);
      // The answer goes on without this host's jobs, and the flag records that something is
      // missing.
      incomplete = true;
      continue;
    }
    // Takes over the fetched reference. If an id comes twice, the first job stays and the
    // temporary Ref releases the other.
    for (Job* j : jobs) got.emplace(j->job_id.c_str(), Ref<Job>::adopt(j, "fetchJobs"));
  }
  bool ok = true;
  for (const Wanted& w : wanted) {
    auto it = got.find(w.job_id);
    if (it == got.end()) continue;  // gone meanwhile, or its daemon unread
    // Moved out of the map so that the job is freed at the end of this turn, rather than all jobs
    // living until the last is encoded.
    Ref<Job> job = std::move(it->second);
    got.erase(it);
    Job* j = job.get();
    // The ids chosen during the walk, for enableRoute. In an all-jobs query the list is empty and
    // not consulted.
    selected_ = w.steps;
    if (!encodeJob(mem, j)) {
      ok = false;
      break;
    }
    // Tested after each job, so a chunk may exceed kChunkBytes by part of one job but does not
    // grow with the number of jobs.
    if (mem.written().size() >= kChunkBytes && !appendChunk(*stream, mem)) {
      ok = false;
      break;
    }
  }
  selected_.clear();
  return ok;
}

bool QueryJobs::sendFetched(VnStream& mem, int port) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  std::vector<Wanted> wanted;
  // Kept outside the callbacks so that it lasts over all chunks.
  std::set<std::string> unreachable;
  size_t steps = 0;  // of the jobs wanted
  bool ok = true;
  d->job_cache.forEachListed(
      kChunk,
      [&](ListedJob* j) {
        // Copies the id and host as text, because the record may be replaced or deleted once the
        // read lock is open, and the fetch happens only then.
        Wanted w{j->job_id.c_str(), j->schedd_host.c_str(), {}};
        bool any = false;
        for (int i = 0; i < j->steps.size() && !(any && all_); ++i) {
          ListedStep* s = j->steps[i];
          if (!s || !(all_ || selectedBy(*this, j, s))) continue;
          any = true;
          if (!all_) w.steps.push_back(s->step_id.c_str());
        }
        if (!any) return true;
        wanted.push_back(std::move(w));
        // What is read back is the whole job: all its steps count.
        steps += static_cast<size_t>(j->steps.size());
        return true;
      },
      [&] {
        // Out of the cache's lock: the chunk's jobs are read back, encoded
        // and sent, and the next chunk starts once the peer has taken them.
        ok = encodeFetched(mem, wanted, unreachable, port) && appendChunk(*stream, mem);
        // Both start afresh with the next chunk; otherwise the same jobs would be fetched and sent
        // again.
        wanted.clear();
        steps = 0;
        return ok;
      },
      [&] { return steps >= kFetchSteps; });
  return ok;
}

void QueryJobs::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_TRACE, "@@@ QueryJobs\n");
  dprintfx(D_FULLDEBUG, "Got Query jobs command\n");
  // The query holds its own reference until it ends, so each way out, the failing one included,
  // has to release it.
  auto* parms = new QueryParms(CmdParms::CMD_FROM_USER);
  parms->get_ref("QueryJobs");
  stream->decode();
  Element* e = parms;
  // Decoding must fill the very object offered, because the lists are read from `parms` below and
  // not from `e`.
  if (!Element::route_decode(*stream, e) || e != parms || !d) {
    dprintfx(D_ALWAYS, "Error found processing Query command\n");
    parms->rel_ref("QueryJobs");
    status = 0;
    return;
  }
  stream->skiprecord();
  // Copied into the command's members, where selects() finds them for each step.
  CmdUserList = parms->user_list;
  CmdHostList = parms->host_list;
  CmdStepList = parms->step_list;
  CmdJobList = parms->job_list;
  CmdClassList = parms->class_list;
  CmdGroupList = parms->group_list;
  CmdT = parms->query_flags;
  check_host = 0;
  all_ = (CmdT & QueryParms::QUERY_ALL) != 0;
  const char* peer = machine ? machine->name.c_str() : "";
  dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", CmdUser.c_str(), peer);
  // Stands before the first look into the cache, so that job lists which arrive during the wait
  // are part of the answer.
  awaitJobLists();
  // A listed or filtered answer to a query with QUERY_MEDIUM goes under
  // its own command number; the all-jobs answer always under 31.
  const bool medium = !all_ && (CmdT & QueryParms::QUERY_MEDIUM) != 0;
  const unsigned word = kToCommand | static_cast<unsigned>(medium ? QueryJobMediumCmd : QueryJobsCmd);
  stream->encode();
  // The client knows only the machines of its own configuration: the
  // answer's lists and sets ask it to make the machines they name rather
  // than find them (a set whose machine cannot be found fails whole).
  datum chunk;
  // Jobs are encoded into memory rather than onto the connection, so a slow client cannot hold the
  // cache lock. The routing flags are therefore set on this encoder and not on the stream.
  VnStream mem(chunk, XDR_ENCODE);
  mem.routeFlag(word);
  mem.routeListLocate(0);
  // A listing's query takes each job's listed record: only what the
  // listings print.
  bool ok;
  // A listing is answered from the cached records alone; any other query uses them only to select,
  // and reads the whole jobs back from their daemons.
  if (CmdT & QueryParms::QUERY_LISTING) {
    mem.wantFields(&joblisting::carries);
    ok = sendJobs<ListedJob>(mem, [&](const auto& fn, const auto& between, const auto& full) {
      d->job_cache.forEachListed(kChunk, fn, between, full);
    });
  } else {
    // Without a cluster configuration the port is 0, and encodeFetched then reports each host as
    // unread.
    ok = sendFetched(mem, d->my_cluster ? d->my_cluster->schedd_stream_port : 0);
  }
  if (ok) dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
  status = ok ? 1 : 0;
  // Sent after a failure as well as after success, once status holds the outcome.
  send_ending_integer();
  stream->clearRouteFlag();
  dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", CmdUser.c_str(), peer);
  parms->rel_ref("QueryJobs");
}

// ---- 231: the job-queue summary query

void QueryJobQueueSummary::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  static const char* fn = "virtual void QueryJobQueueSummary::do_command()";
  dprintfx(D_TRACE, "@@@ QueryJobQueueSummary\n");
  dprintfx(D_FULLDEBUG, "Got Query job summary command\n");
  auto* parms = new QueryParms(CmdParms::CMD_FROM_USER);
  parms->get_ref(fn);
  stream->decode();
  Element* e = parms;
  if (!Element::route_decode(*stream, e) || e != parms || !d) {
    dprintfx(D_ALWAYS, "Error found processing Query command\n");
    parms->rel_ref(fn);
    status = 0;
    return;
  }
  stream->skiprecord();
  CmdT = parms->query_flags;
  awaitJobLists();
  // Collects the counts in memory, so nothing has to be sent between the chunks and the walk gets
  // no callback there.
  queryanswer::JobSummaries summaries(CmdT);
  // If the query asks for no summary, the cache is not walked, yet the answer is still routed
  // below.
  if (summaries.wanted())
    d->job_cache.forEachListed(
        QueryJobs::kChunk,
        [&](ListedJob* j) {
          for (int i = 0; i < j->steps.size(); ++i)
            if (ListedStep* s = j->steps[i]) summaries.count(factsOf(*j, *s), s->state);
          // Never stops early: the totals need each job.
          return true;
        },
        nullptr);
  stream->encode();
  // The flag depends on the total, so it can be set only after the walk has counted.
  stream->routeFlag((summaries.total() ? kToCommand : kToUserInterface) |
                    static_cast<unsigned>(QueryJobQueueSummaryCmd));
  summaries.route(*stream, fn);
  send_ending_integer();
  stream->clearRouteFlag();
  dprintfx(D_ALWAYS, "vnq: by %s from %s: end\n", CmdUser.c_str(), machine ? machine->name.c_str() : "");
  parms->rel_ref(fn);
}

}  // namespace resmgr
