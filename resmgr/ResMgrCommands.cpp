// ResMgrCommands: see ResMgrCommands.h.
#include "resmgr/ResMgrCommands.h"

#include <errno.h>
#include <pwd.h>

#include <ctime>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandTable.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/LockTrace.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueue.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrEnergy.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrReports.h"
#include "resmgr/JobEvents.h"
#include "resmgr/JobFetch.h"
#include "resmgr/ListedJob.h"
#include "lib/model/Ref.h"
#include "resmgr/MachineQueries.h"
#include "resmgr/RegionIntake.h"
#include "lib/trans/CommandRow.h"
#include "lib/process/ProtocolReset.h"

namespace resmgr {


namespace resmgrcmd {

// The rows come from ResMgrCommands.def, where each VN_COMMAND entry expands through the macro
// below into one CommandRow initialiser. A new command therefore needs its row there and its class
// visible to this file through the includes above.
void fillCommandTable(CommandTable& t) {
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
  // Static storage keeps the rows in place for the rest of the process, so the table may go on
  // referring to them after this function returns.
  static const CommandRow rows[] = {
#include "resmgr/ResMgrCommands.def"
  };
#undef VN_COMMAND
  t.fill(rows);
}

void registerEventFactories(ContextFactory* f) { jobevents::registerFactories(f); }

}  // namespace resmgrcmd

namespace {

// Gives null both for a null machine and for one that is not a ResMgrMachine, so callers test the
// result before they lock it or read from it.
ResMgrMachine* asResMgr(Machine* m) { return dynamic_cast<ResMgrMachine*>(m); }

// Whether the user name exists on this host.
bool userExists(const std::string& user) {
  if (user.empty()) return false;
  std::vector<char> buf(16384);
  struct passwd pw {}, *out = nullptr;
  // getpwnam_r returns 0 with a null result when the user is simply absent, so both tests are
  // needed. An error, such as an entry too large for the 16384-byte buffer, also counts as no such
  // user.
  return getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr;
}

}  // namespace

void ResMgrInbound::set_thread_control() { fwork::loseControl(); }
// This class derives from VnUserCommand and not from ResMgrInbound, so it does not inherit the
// override above and needs its own to run without the global control lock.
void RmRegistrationInboundTransaction::set_thread_control() { fwork::loseControl(); }

// ---- 22: a job-queue daemon's reset and its job key range

void ScheddResetCommand::senderRefused() {
  dprintfx(D_ALWAYS, "ScheddReset from %s refused: not the daemon user of a job-queue daemon of the configuration.\n",
           machine ? machine->name.c_str() : "an unknown machine");
}

// Works in a fixed order: check the fence, look up the range, send it, and then mark the daemon as
// up. A failed lookup or send returns before any machine state changes, so a daemon that did not
// get its range is not counted as running on the strength of this request.
void ScheddResetCommand::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  ResMgrMachine* m = asResMgr(machine);
  if (!d || !m) {
    status = 0;
    return;
  }
  const char* host = m->name.c_str();
  dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", host);
  dprintfx(D_TRACE, "@@@ ScheddReset machine %s\n", host);
  {
    // The read hold covers just the fence test and ends with this block, so the machine is not
    // locked during the key lookup or the network send.
    MachineLock hold(m, "virtual void ScheddResetCommand::do_command()", MachineLock::Read);
    if (m->schedd_fenced) {
      dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", host);
      // A fenced daemon is sent no range at all: the transaction ends with status 1 before
      // anything is encoded.
      status = 1;
      return;
    }
  }
  int command = stream->routeCommand();
  JobKeySetManager& keys = d->_job_key_set_manager;
  traced_write_lock(keys._lock, "job_keys", __PRETTY_FUNCTION__, __LINE__);
  JobKeySet* set = keys.getJobKeySet(m->name);
  // The range start is copied while the key lock is held. After the release the set pointer is
  // tested for null and no longer followed, since another thread could change the set by then.
  int start = set ? set->_job_key_range_start : 0;
  traced_release(keys._lock, "job_keys", __PRETTY_FUNCTION__, __LINE__);
  if (!set) {
    dprintfx(D_ALWAYS, "Request for job key range for %s failed.\n", host);
    status = 0;
    return;
  }
  stream->encode();
  status = stream->route(start) && stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "Could not send job key range to job manager daemon on %s, errno=%d.\n", host, errno);
    return;
  }
  // The queue lock is taken before the machine lock and released after it, the same order
  // reconfig() uses. Reversing it here could deadlock the two against each other.
  d->lockQueues("ScheddResetCommand::do_command");
  {
    MachineLock hold(m, "virtual void ScheddResetCommand::do_command()");
    m->schedd_state = scheddRunning;
    // More than one command number can lead here, so the number the stream reports decides:
    // ScheddResetCmd marks the machine connected, while schedd_reset() is given the number in
    // either case.
    if (command == ScheddResetCmd) m->set_connected(1);
    m->schedd_reset(command);
  }
  d->unlockQueues("ScheddResetCommand::do_command");
  // The daemon learns every node daemon that is up, with its version.
  std::vector<ResMgrMachine*> one = {m};
  d->forwardStartdUpdateInfoToSchedd(one, 0);
}

// ---- 67: a new central manager

void CMnotifyCommand::do_command() {
  static const char* fn = "virtual void CMnotifyCommand::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  stream->decode();
  status = stream->route(central_manager, 1024);
  // An empty name is treated like a failed read, so that cmChange() is not called with no central
  // manager to switch to.
  if (!status || central_manager.empty()) {
    status = 0;
    dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
    return;
  }
  std::string shown = escapeForLog(central_manager.c_str());
  dprintfx(D_TRACE, "@@@ CMnotifyResd cm %s\n", shown.c_str());
  dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager %s.\n", shown.c_str());
  if (!d) return;
  // The change is made under the configuration lock held for writing: the
  // transaction's read hold is given up first, and taken again after.
  d->config_lock.v(fn);
  // Between giving up the read hold and getting this write hold another thread may change the
  // configuration, so nothing read from it earlier should be relied on here.
  d->config_lock.p(fn);
  d->cmChange(central_manager);
  d->config_lock.v(fn);
  d->config_lock.pr(fn);
  // The new central manager learns the cluster's energy data (and the
  // resource manager learns its version from the connection).
  d->forwardEnergyAwareInfo();
}

// ---- 235: a step's eligibility time

void JobEligibleInboundTransaction::do_command() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  string step_id;
  int when = 0;
  stream->decode();
  if (!stream->route(step_id, 1024)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from schedd.\n");
    status = 0;
    return;
  }
  std::string shown = escapeForLog(step_id.c_str());
  dprintfx(D_TRACE, "@@@ JobEligible %s\n", shown.c_str());
  if (!stream->route(when)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from schedd.\n", shown.c_str());
    status = 0;
    return;
  }
  stream->skiprecord();
  // The message counts as received from here on. A step that the cache does not accept, or a
  // failed fetch below, ends the work without turning the status into a failure.
  status = 1;
  dprintfx(D_FULLDEBUG, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", shown.c_str(), when);
  if (!d || d->job_cache.setEligibleTime(step_id, when) != 0) return;
  // Every registered scheduler hears of the step with its new time: the
  // whole step, read back from the job-queue daemon the cache names for
  // its job.
  std::string host, job_id;
  {
    // The host and job id are copied out as strings so that the hold on the cache entry ends with
    // this block, before the slower fetch over the network.
    Ref<ListedJob> listed = Ref<ListedJob>::adopt(d->job_cache.findListedOfStep(step_id), "JobCache::findListed");
    if (!listed.get()) return;
    host = listed->schedd_host.c_str();
    job_id = listed->job_id.c_str();
  }
  const int port = d->my_cluster ? d->my_cluster->schedd_stream_port : 0;
  std::vector<Job*> jobs;
  std::string why;
  // A port of 0 or less, which includes having no cluster configured, stops the test before
  // fetchJobs() is called; the log line then gives the missing port as the reason in place of the
  // empty `why`.
  if (port <= 0 || !fetchJobs(host, port, {job_id}, jobs, why)) {
    dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot be read from the job-queue daemon on %s: %s\n",
             shown.c_str(), escapeForLog(host).c_str(), port <= 0 ? "no port is configured" : why.c_str());
    return;
  }
  Step* step = nullptr;
  // Searches the fetched jobs for the step by its full id. Once a step is found the inner
  // condition fails at once for the remaining jobs, so the first match is kept.
  for (Job* j : jobs)
    for (int i = 0; j && i < j->steps.size() && !step; ++i)
      if (Step* s = j->steps[i]; s && std::string(s->id().c_str()) == step_id.c_str()) step = s;
  if (step) {
    // The event carries the time from this message, whatever time the fetched copy of the step
    // came with.
    step->eligible_time = when;
    auto* ev = new StepRmEvent();
    ev->step = step;
    // The event's reference to the step is taken before the fetched jobs are released at the end
    // of the method.
    step->get_ref("StepRmEvent");
    d->raiseEvent(ev, "Send VNR_JOB_STEP_UPDATE_EVENT for step %s.\n", shown.c_str());
  }
  for (Job* j : jobs) j->rel_ref("fetchJobs");
}

// ---- 156: may a job move to another job-queue daemon's spool?

void MoveSpoolJobsInboundTransaction::do_command() {
  // Reads three names, then picks one answer by testing the old daemon, the new daemon and the
  // job, in that order. The first test that fails decides: with an unfenced old daemon and an
  // unknown new host the answer is 4, not 3.
  static const char* fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  const char* from = machine ? machine->name.c_str() : "an unknown machine";
  dprintfx(D_FULLDEBUG, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", from);
  dprintfx(D_TRACE, "@@@ MoveSpoolJobsCmd machine %s\n", from);
  string job_id, orig_schedd_host, schedd_host;
  stream->decode();
  struct Field {
    string& value;
    const char* failure;
  } fields[] = {{job_id, "%s: Error receiving job_id. \n"},
                {orig_schedd_host, "%s: Error receiving orig_schedd_host. \n"},
                {schedd_host, "%s: Error receiving schedd_host. \n"}};
  for (Field& f : fields) {
    status = stream->route(f.value, 1024);
    if (!status) {
      dprintfx(D_ALWAYS, f.failure, fn);
      return;
    }
  }
  stream->skiprecord();
  // Whether the named machine's job-queue daemon is fenced: -1 unknown.
  auto fenced = [](const string& host) {
    Machine* m = Machine::find_machine(host, 1);
    auto* rm = asResMgr(m);
    int v = -1;
    if (rm) {
      MachineLock hold(rm, "virtual void MoveSpoolJobsInboundTransaction::do_command()", MachineLock::Read);
      v = rm->schedd_fenced ? 1 : 0;
    }
    if (m) m->rel_ref("virtual void MoveSpoolJobsInboundTransaction::do_command()");
    return v;
  };
  std::string old_shown = escapeForLog(orig_schedd_host.c_str()), new_shown = escapeForLog(schedd_host.c_str());
  int ack;
  // Just a known, unfenced old daemon is turned down here. An old host that is unknown gives -1
  // and passes, as a fenced one with 1 does, so a job can still move away from a machine that has
  // left the configuration.
  if (fenced(orig_schedd_host) == 0) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn, old_shown.c_str());
    ack = 4;
  } else if (int f = fenced(schedd_host); f < 0) {
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
             new_shown.c_str());
    ack = 3;
  } else if (f == 1) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, new_shown.c_str());
    ack = 5;
  } else {
    // Without a daemon object there is no cache to ask, and the job counts as unknown, which gives
    // answer 2.
    const bool known = d && d->job_cache.hasJob(job_id);
    ack = known ? 1 : 2;
    if (!known)
      dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n",
               escapeForLog(job_id.c_str()).c_str());
  }
  if (ack == 4 || ack == 5) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, ack);
  stream->encode();
  status = stream->route(ack) && stream->endofrecord(1);
}

// ---- 202: register and unregister a scheduler

void RmRegistrationInboundTransaction::do_command() {
  // There is no early return: success or failure, control reaches the answer, the relay to the
  // job-queue daemons and the two releases at the end. `received` and `allowed` carry the outcome
  // down to the relay.
  static const char* fn = "virtual void RmRegistrationInboundTransaction::do_command()";
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  dprintfx(D_FULLDEBUG, "Got register for events command\n");
  dprintfx(D_TRACE, "@@@ RmRegistrationCmd\n");
  auto* parms = new RmRegistrationParms();
  parms->get_ref(fn);
  auto* reg = new SchedulerRegistration();
  reg->get_ref(fn);
  // Starting at 1 means that a request which could not be read is answered like one from an
  // invalid user.
  int answer = 1;
  bool received = false, allowed = false;
  stream->decode();
  Element* e = parms;
  // The decoder gets the address of the pointer and could replace the object; a pointer that no
  // longer equals parms is treated as a failed receive.
  if (!Element::route_decode(*stream, e) || e != parms || !parms->verify_content()) {
    dprintfx(D_ALWAYS, "Could not receive registration parms, errno=%d.\n", errno);
  } else if (!reg->routeFastPath(*stream)) {
    dprintfx(D_ALWAYS, "Could not receive registration data, errno=%d.\n", errno);
  } else {
    received = true;
    stream->skiprecord();
    std::string claimed = parms->user_name.c_str();
    // The user is the connection's authenticated user, whatever the
    // request says of itself.
    if (!userExists(claimed) || claimed != identity().user) {
      dprintfx(D_ALWAYS, "%s User %s(%d) is not valid on this host.\n", fn, parms->user_name.c_str(), parms->uid);
      answer = 1;
    } else if (!d || !d->isAdministrator(claimed)) {
      dprintfx(D_ALWAYS, "%s User %s(%d) is not a Varnock administrator.\n", fn, parms->user_name.c_str(),
               parms->uid);
      answer = 2;
    } else if (parms->op == RmRegistrationParms::UNREGISTER) {
      // Set before the removal is tried, so an unregister for an unknown id answers 3 and is still
      // relayed to the connected daemons with action 2.
      allowed = true;
      traced_write_lock(d->_scheduler_registrations._lock, "scheduler_registrations", fn, __LINE__);
      bool removed = d->_scheduler_registrations.removeSchedulerRegistration(reg->scheduler_id);
      traced_release(d->_scheduler_registrations._lock, "scheduler_registrations", fn, __LINE__);
      if (!removed) {
        dprintfx(D_ALWAYS, "%s Request to unregister scheduler failed. Scheduler ID \"%s\" is not registered.\n",
                 fn, reg->scheduler_id.c_str());
        answer = 3;
      } else {
        answer = 0;
      }
    } else {
      // The time, the queue flag and the registrant are set after decoding, so these values
      // replace whatever the request carried in those fields.
      reg->registration_time = static_cast<int>(std::time(nullptr));
      reg->event_queue_enabled = 1;
      reg->registrant = identity().user.c_str();
      dprintfx(D_FULLDEBUG, "Registering scheduler id=%s, hostname=%s, port=%d, registration_time=%d\n",
               reg->scheduler_id.c_str(), reg->hostname.c_str(), reg->port, reg->registration_time);
      traced_write_lock(d->_scheduler_registrations._lock, "scheduler_registrations", fn, __LINE__);
      bool stored = d->_scheduler_registrations.addSchedulerRegistration(reg);
      traced_release(d->_scheduler_registrations._lock, "scheduler_registrations", fn, __LINE__);
      if (!stored) {
        // Not on disk, so not registered: said so, and announced to nobody.
        dprintfx(D_ALWAYS, "%s The registration of scheduler \"%s\" could not be stored.\n", fn,
                 reg->scheduler_id.c_str());
        answer = kNotStored;
      } else {
        allowed = true;
        answer = 0;
        // A newly registered scheduler needs a starting picture, so the event names all machines
        // in the table and carries the scheduler's id as its text.
        auto* ev = new AllMachinesRmEvent();
        ev->text = reg->scheduler_id;
        for (Machine* mm : Machine::all_machines()) ev->machines.insert(mm->name);
        d->raiseEvent(ev, "%s Send VNR_ALL_MACHINES_EVENT.\n", fn);
      }
    }
  }
  stream->encode();
  // The answer goes out before the relay, so the caller does not wait for the queues. A failed
  // send is logged but does not stop the relay, because the registration change has already been
  // made.
  status = stream->route(answer) && stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "Could not send ack after receiving registration data, errno=%d.\n", errno);
  if (received && allowed && d) {
    int action = parms->op == RmRegistrationParms::REGISTER ? 1 : 2;
    for (Machine* mm : Machine::all_machines()) {
      ResMgrMachine* m = asResMgr(mm);
      if (!m) continue;
      MachineLock hold(m, fn, MachineLock::Read);
      // Machines that left the configuration or have no connected job-queue daemon are passed
      // over. ScheddResetCommand is where a daemon that connects later is marked connected.
      if (!m->isCurrent() || !m->hasBits(RM_CONNECTED)) continue;
      // A fresh transaction is made for each machine because each queue runs and retries its own.
      auto* t = new SchedulerRegistrationOutboundTransaction();
      t->addSchedulerRegistration(reg);
      t->_scheduler_registration_action = action;
      MachineQueue* q = m->schedd_queue();
      if (!q || !q->enqueue(t)) {
        // No queue took the transaction, so it must be disposed of here. Its destructor is
        // protected, which rules out a plain delete; taking and dropping a reference lets the
        // count end it.
        t->get_ref(fn);
        t->rel_ref(fn);
      }
    }
  }
  // Released last, since the loop above still hands out reg and reads the operation from parms.
  reg->rel_ref(fn);
  parms->rel_ref(fn);
}

// ---- 210: the registrations to a job-queue daemon

SchedulerRegistrationOutboundTransaction::SchedulerRegistrationOutboundTransaction()
    : OutboundTransAction(SchedulerRegistrationCmd, SockStream) {
  origin = VN_XactResd;
  destination = VN_XactSchedd;
  // Retries come on top of the first attempt: with kMaxTries at 3 this allows 2 retries, so 3
  // attempts in all.
  retry_max = kMaxTries - 1;
  _scheduler_registrations.notOwner();
  _scheduler_registrations.donotLocate();
}

SchedulerRegistrationOutboundTransaction::~SchedulerRegistrationOutboundTransaction() {
  _scheduler_registrations.clearList();
}

void SchedulerRegistrationOutboundTransaction::addSchedulerRegistration(SchedulerRegistration* r) {
  UiLink<SchedulerRegistration>* c = nullptr;
  _scheduler_registrations.insert_last(r, c);
}

void SchedulerRegistrationOutboundTransaction::set_thread_control() { fwork::loseControl(); }

// The receiver must read in this order: the list, the action, the registrants, the end of the
// record. A failure returns at once with a zero status and leaves the record unfinished.
void SchedulerRegistrationOutboundTransaction::do_command() {
  static const char* fn = "virtual void SchedulerRegistrationOutboundTransaction::do_command()";
  stream->encode();
  status = _scheduler_registrations.routeFastPath(*stream);
  if (!status) {
    dprintfx(D_FULLDEBUG, "%s: unable to send the list of SchedulerRegistration objects\n", fn);
    return;
  }
  status = stream->route(_scheduler_registration_action);
  if (!status) {
    dprintfx(D_FULLDEBUG, "%s: unable to send _scheduler_registration_action\n", fn);
    return;
  }
  status = routeRegistrants(*stream, _scheduler_registrations);
  if (!status) {
    dprintfx(D_FULLDEBUG, "%s: unable to send the registrants\n", fn);
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", fn);
}

// Counting from zero, the first two failures raise retry_count to 1 and 2 and return RETRY. The
// third makes it 3, above retry_max, so the transaction leaves the queue and the log reports 3
// attempts. The attempt argument is not used.
int SchedulerRegistrationOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "The scheduler registrations for %s are given up after %d attempts.\n",
           getQueueMachineName().c_str(), retry_count);
  return DEQUEUE;
}

}  // namespace resmgr
