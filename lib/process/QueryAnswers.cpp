// QueryAnswers: see QueryAnswers.h.
#include "lib/process/QueryAnswers.h"

#include <strings.h>

#include <algorithm>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Ref.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/VnNetProcess.h"

namespace queryanswer {

namespace {

constexpr unsigned kWordClusters = 0xc8000012u;

// A null list matches nothing, just like an empty one, so callers need not test the pointer first.
bool inList(const Vector<string>* list, const string& v) {
  for (int i = 0; list && i < list->count; ++i)
    if (strcmpx(list->rep[i].c_str(), v.c_str()) == 0) return true;
  return false;
}

// The machines of the table that `view` shows and that belong to `g`.
void considerMembers(VnMachineGroup* g, MachineRouter& router, const MachineView& view) {
  const std::string gname = g->_name.c_str();
  for (Machine* m : Machine::all_machines()) {
    std::string group;
    // The view has to run before the names are compared, because it is what fills `group`. Either
    // record is enough for membership: the view naming this group, or the group listing the
    // machine.
    if (view(m, &group) && (gname == group || g->has_member(m->name))) router.addHost(m->name.c_str());
  }
}

// The machine of a listed host name when the answer shows it: its group in
// `group`.
bool shownHost(const std::string& name, const MachineView& view, std::string* group) {
  Machine* m = Machine::find_machine(name.c_str(), 1);
  const bool shown = m && view(m, group);
  // The reference is dropped for a machine that is not shown as well; the caller gets only the
  // flag and the group name, never the machine.
  if (m) m->rel_ref("Machine::find_machine");
  return shown;
}

// A copy of the cluster object with `host` as its resource manager, or null.
// The cluster object changes only at a reconfiguration, which waits for
// the configuration lock every transaction holds for reading.
VnCluster* answerCopy(VnCluster& c, const std::string& host) {
  // The copy is made by encoding the object into a memory buffer and decoding a new object from
  // it. Both streams get the same flag word, so that the reader expects what the writer put there.
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(kWordClusters);
    out.encode();
    if (!Element::route_encode(out, &c)) return nullptr;
    // Has to come before the decoding stream starts on `buf`, so that the whole encoding is there
    // to read.
    out.xdrbuf_flush();
  }
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(kWordClusters);
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return nullptr;
  // Decoding yields a general Element; one that is not a cluster is discarded here, since the
  // caller would never see it.
  auto* copy = dynamic_cast<VnCluster*>(e);
  if (!copy) {
    Element::discard(e);
    return nullptr;
  }
  copy->resmgr_host_name = host.c_str();
  return copy;
}

}  // namespace

bool hiddenGroup(const std::string& name) { return !name.empty() && name[0] == '+'; }

std::vector<VnMachineGroup*> groupsByName() {
  std::vector<VnMachineGroup*> out;
  VnConfig* cfg = VnNetProcess::theConfig;
  // Without a configuration the list is empty, so findGroup finds nothing and the selections add
  // no group.
  if (!cfg) return out;
  for (VnMachineGroup* g : cfg->machine_groups)
    if (g) out.push_back(g);
  std::sort(out.begin(), out.end(),
            [](VnMachineGroup* a, VnMachineGroup* b) { return strcmpx(a->_name.c_str(), b->_name.c_str()) < 0; });
  return out;
}

// Finds hidden groups too; callers that must not show them test hiddenGroup themselves.
VnMachineGroup* findGroup(const std::string& name) {
  for (VnMachineGroup* g : groupsByName())
    if (name == g->_name.c_str()) return g;
  return nullptr;
}

void selectMachines(const QueryParms& p, MachineRouter& router, const MachineView& view) {
  // QUERY_ALL wins when QUERY_HOST is set as well. The view is not asked here, and groups
  // beginning with '+' are added too, unlike in selectGroups.
  if (p.query_flags & QueryParms::QUERY_ALL) {
    router.setAllMachines(true);
    for (VnMachineGroup* g : groupsByName()) router.addMachineGroup(g);
    return;
  }
  if (!(p.query_flags & QueryParms::QUERY_HOST)) {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    return;
  }
  for (int i = 0; i < p.host_list.count; ++i) {
    const std::string name = p.host_list.rep[i].c_str();
    // Tested before the group names, so a group that is itself called "others" cannot be chosen by
    // name. With groups "+a" and "blue", this word brings in the shown members of "+a" only.
    if (strcasecmp(name.c_str(), "others") == 0) {
      for (VnMachineGroup* g : groupsByName())
        if (hiddenGroup(g->_name.c_str())) considerMembers(g, router, view);
      continue;
    }
    VnMachineGroup* g = findGroup(name);
    if (g && !hiddenGroup(name)) {
      considerMembers(g, router, view);
      continue;
    }
    // The name of a hidden group also ends up here and is tried as a host name, so "+a" adds
    // something only if a shown machine is called that.
    if (shownHost(name, view, nullptr)) router.addHost(name);
  }
}

void selectGroups(const QueryParms& p, MachineRouter& router, const MachineView& view) {
  if (p.query_flags & QueryParms::QUERY_ALL) {
    for (VnMachineGroup* g : groupsByName())
      if (!hiddenGroup(g->_name.c_str())) router.addMachineGroup(g);
    return;
  }
  if (!(p.query_flags & QueryParms::QUERY_HOST)) {
    dprintfx(D_ALWAYS, "Unknown query machine group command type\n");
    return;
  }
  for (int i = 0; i < p.host_list.count; ++i) {
    const std::string name = p.host_list.rep[i].c_str();
    // A name that matches a group is finished here even when the group is hidden; it is not tried
    // as a host name afterwards.
    if (VnMachineGroup* g = findGroup(name)) {
      if (!hiddenGroup(name)) router.addMachineGroup(g);
      continue;
    }
    // The host's group: the one its machine names, or the one that lists it.
    std::string group;
    if (!shownHost(name, view, &group)) continue;
    // The loop does not stop at the first match: a host whose machine names one group while
    // another group lists it adds both.
    for (VnMachineGroup* g : groupsByName())
      if (!hiddenGroup(g->_name.c_str()) && (group == g->_name.c_str() || g->has_member(name.c_str())))
        router.addMachineGroup(g);
  }
}

bool routeClusterAnswer(VnStream& s, int flags, VnCluster* c, const std::string& resmgr_host) {
  if (flags & QueryParms::QUERY_ALL) {
    if (!c) return false;
    // The cluster object is shared (other queries write it to their streams
    // at the same time), so the name goes into a copy of it.
    Ref<VnCluster> answer(answerCopy(*c, resmgr_host), "QueryClusters::answer");
    if (!answer.get() || !Element::route_encode(s, answer.get())) {
      dprintfx(D_ALWAYS, "Cannot send cluster\n");
      return false;
    }
  } else if (flags & QueryParms::QUERY_ENERGY) {
    // The energy coefficients while energy awareness is on; else nothing
    // before the ending integer.
    if (c && c->energy_enabled && !c->route_energy_coeffs(s))
      dprintfx(D_ALWAYS, "Cannot send cluster energy coefficients status.\n");
  } else {
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }
  return true;
}

StepSelection StepSelection::of(const QueryParms& p) {
  // The selection points into `p` instead of copying its lists, so the parameters must outlive it.
  // The values are matched by position with the fields of StepSelection.
  return StepSelection{p.query_flags, &p.job_list,  &p.step_list,  &p.host_list,
                       &p.user_list,  &p.class_list, &p.group_list};
}

StepFacts StepFacts::of(Job* j, Step* s) {
  StepFacts f;
  // With no step, the facts stay empty and known() is false, so no selection takes them and no
  // summary counts them.
  if (!s) return f;
  f.step_id = &s->id();
  if (j) {
    f.job_id = &j->job_id;
    f.schedd_host = &j->schedd_host;
    if (Credential* c = j->credential()) f.owner = &c->user_name;
  }
  if (StepVars* v = s->step_vars) {
    f.job_class = &v->job_class;
    f.group = &v->group;
  }
  f.flags = s->flags;
  return f;
}

bool StepSelection::selects(Step* s) const { return selects(StepFacts::of(s ? s->job() : nullptr, s)); }

bool StepSelection::selects(const StepFacts& f) const {
  if (!f.known()) return false;
  // Listed jobs or steps settle the answer alone, and the filters below are not looked at. With
  // job A listed and QUERY_USER for bob, a step of job A owned by ann is still selected.
  if ((jobs && jobs->count) || (steps && steps->count)) return inList(jobs, *f.job_id) || inList(steps, *f.step_id);
  // From here each flag that is set must match, so QUERY_USER with QUERY_CLASS needs both the
  // owner and the class. With none of these flags set, any known step is selected.
  if ((flags & QueryParms::QUERY_HOST) && !inList(hosts, *f.schedd_host)) return false;
  static const string kNoOwner;
  if ((flags & QueryParms::QUERY_USER) && !inList(users, f.owner ? *f.owner : kNoOwner)) return false;
  if ((flags & QueryParms::QUERY_CLASS) && !(f.job_class && inList(classes, *f.job_class))) return false;
  if ((flags & QueryParms::QUERY_GROUP) && !(f.group && inList(groups, *f.group))) return false;
  return true;
}

std::string ownerOf(Job* j) {
  Credential* c = j ? j->credential() : nullptr;
  return c ? c->user_name.c_str() : "";
}

JobSummaries::JobSummaries(int flags)
    : flags_(flags),
      total_((flags & QueryParms::QUERY_ALL) != 0),
      grouped_((flags & (QueryParms::QUERY_USER | QueryParms::QUERY_CLASS | QueryParms::QUERY_GROUP)) != 0) {
  // The total has its summary from the start, so it is written even when no step was counted;
  // grouped summaries appear with their first step.
  if (total_) {
    summaries_.push_back(new JobSummary(""));
    summaries_.back()->get_ref("JobSummaries");
  }
}

JobSummaries::~JobSummaries() {
  // Releases the one reference taken for each summary when it was created. The map holds the same
  // pointers without a reference of its own, so releasing through it too would be once too often.
  for (JobSummary* s : summaries_) s->rel_ref("JobSummaries");
}

void JobSummaries::count(Step* s, int state) {
  if (s) count(StepFacts::of(s->job(), s), state);
}

void JobSummaries::count(const StepFacts& f, int state) {
  if (!f.step_id || !wanted()) return;
  JobSummary* sum = nullptr;
  if (total_) {
    sum = summaries_[0];
  } else {
    std::string key;
    // Only one grouping applies, user before class before group: QUERY_USER with QUERY_CLASS
    // counts per user. Steps lacking the value share the summary with the empty name.
    if (flags_ & QueryParms::QUERY_USER)
      key = f.owner ? f.owner->c_str() : "";
    else if (flags_ & QueryParms::QUERY_CLASS)
      key = f.job_class ? f.job_class->c_str() : "";
    else
      key = f.group ? f.group->c_str() : "";
    // A new key gets a null pointer in the map; holding it by reference lets the summary created
    // below be stored in the map directly.
    JobSummary*& slot = by_key_[key];
    if (!slot) {
      slot = new JobSummary(key.c_str());
      slot->get_ref("JobSummaries");
      summaries_.push_back(slot);
    }
    sum = slot;
  }
  // A state not listed here changes no count, but the grouped summary made for its key above
  // remains and is written.
  switch (state) {
    case Step::STATE_RUNNING: ++sum->running_count; break;
    case Step::STATE_PENDING:
    case Step::STATE_STARTING:
    case Step::STATE_PREEMPT_PENDING:
    case Step::STATE_RESUME_PENDING: ++sum->pending_count; break;
    case Step::STATE_IDLE:
    case Step::STATE_UNEXPANDED:
      // A step on any hold counts as held.
      if (f.flags & (Step::FLAG_USER_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_MODIFY_HOLD))
        ++sum->held_count;
      else
        ++sum->waiting_count;
      break;
    case Step::STATE_HOLD:
    case Step::STATE_DEFERRED:
    case Step::STATE_NOTQUEUED: ++sum->held_count; break;
    case Step::STATE_PREEMPTED: ++sum->preempted_count; break;
    default: break;
  }
}

bool JobSummaries::route(VnStream& s, const char* fn) {
  bool ok = true;
  // Summaries go out in the order their keys were first counted, not in key order. A failed one
  // makes the answer false but does not stop the rest.
  for (JobSummary* sum : summaries_) {
    if (!Element::route_encode(s, sum)) {
      dprintfx(D_ALWAYS, "Cannot send job summary %s\n", sum->name.c_str());
      ok = false;
    } else if (total_) {
      dprintfx(D_ALWAYS, "%s: job summary sent\n", fn);
    }
  }
  return ok;
}

}  // namespace queryanswer
