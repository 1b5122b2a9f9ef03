// Matcher: see Matcher.h.
#include "platform/negotiator/Matcher.h"

#include <set>

#include <algorithm>

#include "lib/trans/AllCommands.h"
#include <ctime>

#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/net/VnStream.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"

// Keeps the steps and machines known to the central manager and decides which step starts where.
// addJob() turns an announced job into entries, match() gives idle ones machines and returns start
// orders, and stepReport() or startFailed() moves them on, back to idle or out of the list. What a
// step holds is counted on the machines by take() and recorded in the entry's taken list, from
// which free() gives the same amounts back. Entry points lock lock_, a non-recursive mutex;
// helpers such as find(), take(), drop() and choose() expect it held. Each entry holds one
// reference on its job.
Matcher::~Matcher() {
  for (Entry& e : steps_)
    if (e.job) e.job->rel_ref("Matcher");
}

// A processor count of 0 or less leaves the known starters alone, as a negative up leaves the
// availability alone.
void Matcher::machine(const std::string& given, int processors, int up) {
  Said said;
  if (processors > 0) said.starters = processors;
  machineValues(given, said, up);
}

void Matcher::machineValues(const std::string& given, const Said& said, int up) {
  if (given.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  std::string name = given;
  // A machine may be written in more than one way. The name it was first known by stays the key,
  // so one machine does not get two entries with separate counts.
  for (auto& [known, info] : machines_)
    if (Machine::nameCompare(known.c_str(), given.c_str()) == 0) {
      name = known;
      break;
    }
  auto [it, fresh] = machines_.try_emplace(name);
  MachineInfo& m = it->second;
  MachineValues& v = m.values;
  v.name = name;
  int starters_were = v.max_starters;
  // Zero is accepted and stops new matches on the machine; a negative number is ignored. Lowering
  // the value takes nothing from steps already there, so used can stay above it for a while.
  if (said.starters && *said.starters >= 0) v.max_starters = *said.starters;
  if (said.slots) v.slots = *said.slots;
  if (said.memory) v.memory = *said.memory;
  if (said.disk) v.disk = *said.disk;
  if (said.arch) v.arch = *said.arch;
  if (said.opsys) v.opsys = *said.opsys;
  if (said.features) v.features = *said.features;
  bool was = m.up;
  if (up >= 0) m.up = up != 0;
  if (fresh)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Machine %s known with %d starters, %s.\n", name.c_str(), v.max_starters,
             m.up ? "up" : "not available");
  if (!fresh && starters_were != v.max_starters)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Machine %s runs %d starters (%d in use).\n", name.c_str(), v.max_starters,
             m.used);
  if (!fresh && was != m.up)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Machine %s is now %s.\n", name.c_str(), m.up ? "up" : "not available");
}

// Says what each node of the step asks for: how many machines, and how many processors on each.
// Master tasks are not counted, and both numbers are at least 1.
std::vector<Matcher::Need> Matcher::needs(Step* step) {
  std::vector<Need> out;
  if (!step) return out;
  for (int i = 0; i < step->nodes.size(); ++i) {
    Node* n = step->nodes[i];
    if (!n) continue;
    Need need;
    need.machines = std::max(1, n->min_instances);
    int tasks = 0;
    for (int t = 0; t < n->tasks.size(); ++t)
      if (Task* task = n->tasks[t]; task && task->_task_type != Task::MASTER)
        tasks += std::max(0, task->num_tasks);
    // The node's tasks spread evenly over its instances.
    need.processors = std::max(1, (tasks + need.machines - 1) / need.machines);
    out.push_back(need);
  }
  // A step without nodes still gets one default need; with an empty list choose() would succeed
  // without picking a machine.
  if (out.empty()) out.push_back(Need{});
  return out;
}

std::list<Matcher::Entry>::iterator Matcher::find(const std::string& step_id) {
  return std::find_if(steps_.begin(), steps_.end(),
                      [&](const Entry& e) { return e.step_id == step_id; });
}

void Matcher::classLimits(const std::map<std::string, int>& max_jobs) {
  std::lock_guard<std::mutex> g(lock_);
  class_max_jobs_ = max_jobs;
}

bool Matcher::valuesOf(const std::string& name, MachineValues& out) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = machines_.find(name);
  if (it == machines_.end()) return false;
  out = it->second.values;
  return true;
}

// A positive n takes starters and class slots, a negative one gives them back. Both counts stop at
// 0, so giving back 2 where 1 is in use leaves 0. An unknown machine is created by the lookup, and
// a step without a class counts against starters alone.
void Matcher::take(const std::string& machine, const std::string& step_class, int n) {
  MachineInfo& m = machines_[machine];
  m.used = std::max(0, m.used + n);
  if (!step_class.empty()) {
    int& c = m.class_used[step_class];
    c = std::max(0, c + n);
  }
}

// Gives back everything the entry holds. Calling it again changes nothing, because taken is empty
// by then and last is overwritten only by a non-empty list. A resumed step takes its machines
// again from last.
void Matcher::free(Entry& e) {
  for (auto& [name, n] : e.taken)
    if (machines_.count(name)) take(name, e.step_class, -n);
  if (!e.taken.empty()) e.last = e.taken;
  e.taken.clear();
}

// Afterwards the iterator and any reference to the entry are dead, and the job may be too if this
// was its last reference. Callers must finish with the entry, its id included, before this call.
void Matcher::drop(std::list<Entry>::iterator it) {
  free(*it);
  if (it->job) it->job->rel_ref("Matcher");
  steps_.erase(it);
}

// Returns how many of the job's steps are known here afterwards as idle, held or under way,
// including one kept because its start order is out. Null steps and steps without an id are passed
// over.
int Matcher::addJob(const std::string& schedd_host, Job* job) {
  if (!job) return 0;
  std::lock_guard<std::mutex> g(lock_);
  int queued = 0;
  for (int i = 0; i < job->steps.size(); ++i) {
    Step* s = job->steps[i];
    if (!s || s->step_id.empty()) continue;
    std::string id = s->step_id.c_str();
    auto old = find(id);
    // The same step announced again: the new announcement holds, but the
    // step keeps its wait, or a job-queue daemon announcing a step that
    // keeps coming back would have it matched at once each time.
    int returns = 0;
    Clock::time_point not_before{};
    bool waiting = false;
    std::string unmet_told;
    std::set<std::string> rejected_by;
    if (old != steps_.end() && old->state == StepState::Starting && s->state == Step::STATE_IDLE) {
      // Its start order is under way: an announcement the daemon made
      // before the order reached it still says idle.  The order's answer
      // and the step's reports decide what becomes of it; a second order
      // would be refused, and the daemon would reset.
      dprintfx(D_ALWAYS,
               "NEGOTIATOR: Step %s announced again as idle while its start order is under way; kept as it is.\n",
               id.c_str());
      ++queued;
      continue;
    }
    // A held step is not matched until it is released.
    const int hold_flags = Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD |
                           Step::FLAG_MODIFY_HOLD;
    if (old != steps_.end()) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s announced again; the new announcement replaces it.\n",
               id.c_str());
      // A hold known here stays: every release comes through here, and an
      // announcement the daemon made before the hold's flags reached it
      // still says the step is free to start.
      if (old->held && old->step && (s->flags & hold_flags) == 0) {
        s->flags |= old->step->flags & hold_flags;
        s->user_hold_time = old->step->user_hold_time;
        s->last_hold_time = old->step->last_hold_time;
        s->last_system_hold_time = old->step->last_system_hold_time;
        dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s stays held (the announcement was made before its hold).\n",
                 id.c_str());
      }
      returns = old->returns;
      not_before = old->not_before;
      waiting = old->waiting;
      unmet_told = old->unmet_told;
      rejected_by = old->rejected_by;
      // The values above are copied first because this erases the entry. It also gives back the
      // old entry's machines, so a step under way can take them again below without being counted
      // twice. If the new state is not one to queue, the step is simply gone from here.
      drop(old);
    }
    bool under_way = s->state == Step::STATE_PENDING || s->state == Step::STATE_STARTING ||
                     s->state == Step::STATE_RUNNING;
    // A job of an external scheduler is that scheduler's to start: a step
    // of it that runs keeps its machines taken, no other is matched.
    const bool external = !(job->scheduler_id.empty() || job->scheduler_id == string("_Varnock_scheduler_ID_"));
    if (external && !under_way) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s belongs to scheduler %s; not queued.\n", id.c_str(),
               job->scheduler_id.c_str());
      continue;
    }
    // A held step is known (its release reaches it) but not matched.
    bool held = s->state == Step::STATE_HOLD || (s->state == Step::STATE_IDLE && (s->flags & hold_flags));
    if (s->state != Step::STATE_IDLE && !under_way && !held) {
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s is %s, not idle; not queued.\n", id.c_str(),
               Step::stateName(s->state));
      continue;
    }
    Entry e;
    e.step_id = id;
    e.schedd_host = schedd_host;
    e.job = job;
    e.step = s;
    e.held = held;
    e.returns = returns;
    e.not_before = not_before;
    e.waiting = waiting;
    e.unmet_told = unmet_told;
    e.rejected_by = rejected_by;
    e.reservation = s->reservation_id().c_str();
    e.soft_binding = s->reservation_binding_method == Step::RESERVATION_BIND_SOFT;
    if (s->step_vars) e.step_class = s->step_vars->job_class.c_str();
    for (int i = 0; i < s->nodes.size(); ++i) {
      Node* node = s->nodes[i];
      std::string text = node ? node->requirements.c_str() : "";
      bool bad = false;
      e.requirements.push_back(machinefit::parseRequirements(text, &bad));
      e.requirement_texts.push_back(text);
      e.requirement_bad.push_back(bad);
    }
    // Steps that ask for the same things share a number. The first kind gets 0, the next new one
    // 1, and a repeated kind gets its old number back, so the numbers can index no_room in
    // match().
    e.kind = kinds_.emplace(kindOf(e), static_cast<int>(kinds_.size())).first->second;
    if (under_way) {
      // A step that runs already holds its machines: each its share of
      // the step's processors, in the order of the step's machines.
      std::vector<int> shares;
      // A node of 2 machines with 3 processors each followed by a node of 1 machine with 1 gives
      // the shares 3, 3, 1. A machine beyond the end of that list counts as 1.
      for (const Need& n : needs(s))
        for (int k = 0; k < n.machines; ++k) shares.push_back(n.processors);
      UiLink<VnMachine>* cursor = nullptr;
      std::string names;
      for (VnMachine* m = s->getFirstMachine(cursor); m; m = s->machine_status.next(cursor)) {
        int share = e.taken.size() < shares.size() ? shares[e.taken.size()] : 1;
        std::string name = m->name.c_str();
        // Creates the machine if nothing has been said of it yet, so that what the step uses there
        // is counted already when its values arrive.
        machines_[name].values.name = name;
        take(name, e.step_class, share);
        e.taken.emplace_back(name, share);
        names += (names.empty() ? "" : " ") + name;
      }
      e.state = StepState::Running;
      // This reference keeps the job, and with it the step pointer in the entry, alive; drop() or
      // the destructor releases it.
      job->get_ref("Matcher");
      steps_.push_back(std::move(e));
      ++queued;
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s of %s is %s on %s.\n", id.c_str(), schedd_host.c_str(),
               Step::stateName(s->state), names.empty() ? "no machine" : names.c_str());
      continue;
    }
    job->get_ref("Matcher");
    steps_.push_back(std::move(e));
    ++queued;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s of %s queued as idle.\n", id.c_str(), schedd_host.c_str());
  }
  return queued;
}

// Tells whether the machine could run this node of the step at all: up, offering the class,
// meeting the requirements. Free starters and slots are not looked at here; callers that need room
// check it themselves.
bool Matcher::suits(const Entry& e, size_t node, const MachineInfo& m) const {
  if (!m.up || !machinefit::classOffered(e.step_class, m.values)) return false;
  // An unreadable text is stored as a null expression, which meets() would accept as no
  // requirement, so the flag has to be tested first.
  if (node < e.requirement_bad.size() && e.requirement_bad[node]) return false;
  const Expression* r = node < e.requirements.size() ? e.requirements[node].get() : nullptr;
  return machinefit::meets(r, m.values);
}

// A step of class small with one node of 2 machines and 4 processors, requiring Memory > 100,
// gives the lines "small", "2x4" and "=Memory > 100". An unreadable requirement is marked with "!"
// instead of "=".
std::string Matcher::kindOf(const Entry& e) {
  std::string k = e.step_class;
  for (const Need& n : needs(e.step)) k += "\n" + std::to_string(n.machines) + "x" + std::to_string(n.processors);
  for (size_t i = 0; i < e.requirement_texts.size(); ++i)
    k += "\n" + std::string(i < e.requirement_bad.size() && e.requirement_bad[i] ? "!" : "=") + e.requirement_texts[i];
  return k;
}

// A class without a limit, or with a negative one, always has room; a limit of 0 lets nothing
// start. The counts come from class_under_way_, which match() rebuilds at the start of a pass and
// raises with each step it places, so the answer holds within such a pass.
bool Matcher::classRoom(const Entry& e) const {
  if (e.step_class.empty()) return true;
  auto limit = class_max_jobs_.find(e.step_class);
  if (limit == class_max_jobs_.end() || limit->second < 0) return true;
  auto under_way = class_under_way_.find(e.step_class);
  return (under_way == class_under_way_.end() ? 0 : under_way->second) < limit->second;
}

// Looks for a reason that free starters would not cure, so machines that are down or full are
// considered as well. A non-empty unmet_told afterwards makes choose() give up early. The reason
// is logged when it differs from the last one, not on every pass.
void Matcher::tellUnmet(Entry& e) {
  for (size_t k = 0; k < e.requirement_texts.size(); ++k) {
    const std::string& text = e.requirement_texts[k];
    std::vector<const MachineValues*> offered;
    for (auto& [name, m] : machines_)
      if (machinefit::classOffered(e.step_class, m.values)) offered.push_back(&m.values);
    std::string why;
    if (k < e.requirement_bad.size() && e.requirement_bad[k]) {
      why = "its requirements \"" + text + "\" cannot be read";
    } else if (offered.empty() && !e.step_class.empty()) {
      why = "no machine has slots of class \"" + e.step_class + "\"";
    } else if (!text.empty()) {
      std::string part = machinefit::unmetPart(text, offered);
      if (!part.empty()) why = "no machine meets the requirement \"" + part + "\"";
    }
    if (why.empty()) continue;
    if (why != e.unmet_told)
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s waits: %s.\n", escapeForLog(e.step_id).c_str(),
               escapeForLog(why, 1024).c_str());
    e.unmet_told = why;
    return;
  }
  e.unmet_told.clear();
}

// Picks machines without taking them: match() records the choice. On failure out is left empty,
// and on success it holds one pair of machine and processors per instance, in node order.
bool Matcher::choose(Entry& e, std::vector<std::pair<std::string, int>>& out) {
  std::vector<Need> need = needs(e.step);
  int total = 0;
  for (const Need& n : need) total += n.machines;
  // One step never gets the same machine twice, so asking for more machines than are known cannot
  // succeed. Machines that are down count as known here.
  if (total > static_cast<int>(machines_.size())) {
    if (!e.too_big_told)
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s asks for %d machines; the cluster has %d. Not started.\n",
               e.step_id.c_str(), total, static_cast<int>(machines_.size()));
    e.too_big_told = true;  // said once; it fits only when machines join
    return false;
  }
  tellUnmet(e);
  if (!e.unmet_told.empty()) return false;
  if (!classRoom(e)) return false;
  const std::set<std::string>* allowed = nullptr;
  if (!allowedFor(e, allowed)) return false;
  std::set<std::string> used;  // taken for this step so far
  for (size_t node = 0; node < need.size(); ++node) {
    const Need& n = need[node];
    for (int k = 0; k < n.machines; ++k) {
      const std::string* found = nullptr;
      // Machines that did not reject the step first.
      for (int pass = 0; pass < 2 && !found; ++pass) {
        for (auto& [name, m] : machines_) {
          // The first pass skips machines that rejected the step, the second skips all others. A
          // machine that rejected it is therefore used when nothing else fits.
          if (used.count(name) || (pass == 0) == (e.rejected_by.count(name) > 0)) continue;
          if (allowed && !allowed->count(name)) continue;
          if (!suits(e, node, m)) continue;
          // The whole share must fit on the one machine: with 4 starters and 3 in use, a need of 2
          // is passed over. The class slots below are checked the same way.
          if (m.values.max_starters - m.used < n.processors) continue;
          if (!e.step_class.empty() && !m.values.slots.empty()) {
            auto slots = m.values.slots.find(e.step_class);
            auto in_use = m.class_used.find(e.step_class);
            int busy = in_use == m.class_used.end() ? 0 : in_use->second;
            if (slots == m.values.slots.end() || slots->second - busy < n.processors) continue;
          }
          found = &name;
          break;
        }
      }
      if (!found) {
        // Drops the machines picked for earlier instances, so the caller gets either a full set or
        // nothing.
        out.clear();
        return false;
      }
      used.insert(*found);
      out.emplace_back(*found, n.processors);
    }
  }
  return true;
}

// A null allowed with a true result means any machine will do. Otherwise allowed points into
// reserved_, so it may be used only while the lock is held. False comes back for a firm binding to
// a reservation that is not known here.
bool Matcher::allowedFor(Entry& e, const std::set<std::string>*& allowed) {
  allowed = nullptr;
  if (e.reservation.empty()) return true;
  auto r = reserved_.find(e.reservation);
  if (r != reserved_.end()) {
    allowed = &r->second;
    return true;
  }
  if (!e.unbound_told)
    dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s is bound to reservation %s, which is not known here; %s.\n",
             e.step_id.c_str(), escapeForLog(e.reservation).c_str(),
             e.soft_binding ? "its binding is soft: any machine will do" : "it waits");
  e.unbound_told = true;
  return e.soft_binding;
}

void Matcher::reservationMachines(const std::string& id, const std::vector<std::string>& machines) {
  std::lock_guard<std::mutex> g(lock_);
  if (machines.empty()) {
    // Gone: its steps are bound no more.
    reserved_.erase(id);
    for (Entry& e : steps_)
      if (e.reservation == id) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s is no longer bound: reservation %s is gone.\n", e.step_id.c_str(),
                 escapeForLog(id).c_str());
        e.reservation.clear();
      }
    return;
  }
  // The new list replaces the old one as a whole; a machine left out of it no longer belongs to
  // the reservation.
  std::set<std::string>& mine = reserved_[id];
  mine.clear();
  for (const std::string& given : machines) {
    std::string name = given;
    for (auto& [known, info] : machines_)
      if (Machine::nameCompare(known.c_str(), given.c_str()) == 0) {
        // choose() looks machines up in this set by their exact key, so the name is stored the way
        // machines_ spells it.
        name = known;
        break;
      }
    mine.insert(name);
  }
  for (Entry& e : steps_)
    if (e.reservation == id) e.unbound_told = false;
}

// Changes the binding for later matches; machines the step already holds stay with it. An empty id
// removes the binding. Returns false when the step is not known.
bool Matcher::bind(const std::string& step_id, const std::string& id, int method) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = find(step_id);
  if (it == steps_.end()) return false;
  it->reservation = id;
  it->soft_binding = method == Step::RESERVATION_BIND_SOFT;
  it->unbound_told = false;
  return true;
}

std::string Matcher::boundTo(const std::string& step_id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = find(step_id);
  return it == steps_.end() ? "" : it->reservation;
}

// Lists machines that could serve the step, whether or not they have free starters. The list is
// shorter than the step asks for when too few suit it; false means that the step is unknown.
bool Matcher::machinesFor(const std::string& step_id, std::vector<std::string>& out) {
  std::lock_guard<std::mutex> g(lock_);
  out.clear();
  auto it = find(step_id);
  if (it == steps_.end()) return false;
  std::vector<Need> need = needs(it->step);
  std::set<std::string> used;
  for (size_t node = 0; node < need.size(); ++node)
    for (int k = 0; k < need[node].machines; ++k)
      for (auto& [name, m] : machines_) {
        if (used.count(name) || !suits(*it, node, m)) continue;
        used.insert(name);
        out.push_back(name);
        break;
      }
  return true;
}

void Matcher::backOff(Entry& e, const char* why) {
  // A step that ran a while before it came back starts its waits anew; one
  // that comes back as it starts (rejected by its starter) waits longer
  // each time.
  if (e.started != Clock::time_point{} && Clock::now() - e.started >= std::chrono::seconds(kSettled)) e.returns = 0;
  // Cleared so that a later rejection before the step runs again is not measured against this run,
  // which would reset the count.
  e.started = Clock::time_point{};
  e.state = StepState::Idle;
  int wait = 1;
  // The wait doubles with each return: 1 s the first time, then 2, 4, 8 and so on. The min() below
  // is needed because doubling can step past kMaxWait when that is not a power of two.
  for (int i = 1; i < e.returns + 1 && wait < kMaxWait; ++i) wait *= 2;
  wait = std::min(wait, kMaxWait);
  ++e.returns;
  e.not_before = Clock::now() + std::chrono::seconds(wait);
  e.waiting = true;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s %s; idle again, its machines are free; matched again in %d s.\n",
           e.step_id.c_str(), why, wait);
}

// Reports each elapsed wait once, since the flag is cleared when it is seen. The result is true
// when at least one of those steps is idle and so could be matched now.
bool Matcher::waitOver() {
  std::lock_guard<std::mutex> g(lock_);
  Clock::time_point now = Clock::now();
  bool due = false;
  for (Entry& e : steps_)
    if (e.waiting && now >= e.not_before) {
      e.waiting = false;
      if (e.state == StepState::Idle) due = true;
    }
  return due;
}

std::vector<Matcher::Start> Matcher::match() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Start> orders;
  Clock::time_point now = Clock::now();
  // Every step needs a free starter of a machine that is up: once none is
  // left, the steps after are not looked at (with many machines and many
  // waiting steps, looking at every step on every event is what a pass
  // would cost; a machine that is down would keep its starters "free").
  auto freeStarters = [&] {
    // Each machine contributes at least 0. One with 2 starters and 4 in use would otherwise count
    // as -2 and hide free starters elsewhere.
    long free = 0;
    for (auto& [name, m] : machines_)
      if (m.up) free += std::max(0, m.values.max_starters - m.used);
    return free;
  };
  long free = freeStarters();
  if (free <= 0) return orders;
  // A higher system priority first; steps of one priority in the order
  // they arrived.
  std::vector<Entry*> order;
  order.reserve(steps_.size());
  auto priority = [](const Entry* e) { return e->step ? e->step->queue_sysprio : 0; };
  bool one_priority = true;
  // The steps of each class under way, counted once for this pass, in the
  // same walk.
  class_under_way_.clear();
  for (Entry& e : steps_) {
    // Comparing each step with the first is enough to notice a difference. When all priorities are
    // equal the list order already is the arrival order, and the sort is skipped.
    one_priority = one_priority && (order.empty() || priority(&e) == priority(order.front()));
    order.push_back(&e);
    if (!e.step_class.empty() && (e.state == StepState::Starting || e.state == StepState::Running))
      ++class_under_way_[e.step_class];
  }
  if (!one_priority)
    std::stable_sort(order.begin(), order.end(),
                     [&](const Entry* a, const Entry* b) { return priority(a) > priority(b); });
  // A pass only takes starters and slots: a step that found no room for
  // its kind (class, nodes, requirements) leaves none for a later step of
  // that kind, which is not looked at again in this pass (with free
  // starters no step of the waiting kind can use, every waiting step would
  // be tried on every machine on every event).
  std::vector<bool> no_room(kinds_.size(), false);
  for (Entry* ep : order) {
    if (free <= 0) break;
    Entry& e = *ep;
    if (e.state != StepState::Idle || e.held) continue;
    // The clock decides here, not the waiting flag, so the result does not depend on whether
    // waitOver() has run.
    if (e.returns > 0 && now < e.not_before) continue;
    // A bound step is limited to its reservation's machines, which its kind does not show. It
    // therefore neither relies on no_room nor sets it: its failure says nothing about unbound
    // steps of the same kind.
    const int kind = e.reservation.empty() ? e.kind : -1;
    if (kind >= 0 && kind < static_cast<int>(no_room.size()) && no_room[size_t(kind)]) continue;
    std::vector<std::pair<std::string, int>> chosen;
    if (!choose(e, chosen)) {
      // Only a want of room: a step told to wait for its requirements or
      // its size says so itself.
      if (kind >= 0 && kind < static_cast<int>(no_room.size()) && e.unmet_told.empty() && !e.too_big_told)
        no_room[size_t(kind)] = true;
      continue;
    }
    // Recorded under the same lock as the choice, so a report or a failed order that comes in
    // later finds the step as Starting with its machines listed.
    e.taken = chosen;
    e.state = StepState::Starting;
    // Keeps the count current within the pass: with a limit of 2 and 1 under way, a second step of
    // the class can start but a third cannot.
    if (!e.step_class.empty()) ++class_under_way_[e.step_class];
    Start s;
    s.step_id = e.step_id;
    s.schedd_host = e.schedd_host;
    s.step = e.step;
    // The reference travels with the start order, and the transaction's destructor releases it
    // under the same name. The step thus outlives its entry if that is dropped while the order is
    // under way.
    e.step->get_ref("Matcher::match");
    std::string names;
    for (auto& [name, n] : chosen) {
      take(name, e.step_class, n);
      free -= n;
      s.machines.push_back(name);
      names += (names.empty() ? "" : " ") + name;
    }
    dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s matched to %s; start order to %s.\n", e.step_id.c_str(),
             names.c_str(), e.schedd_host.c_str());
    orders.push_back(std::move(s));
  }
  return orders;
}

// Moves a step along by what its job-queue daemon reports. A step that is not known here is logged
// and ignored, and other commands change nothing.
void Matcher::stepReport(int command, const std::string& step_id, const std::string& rejected_by) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = find(step_id);
  if (it == steps_.end()) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Report %d for step %s, which is not known here.\n", command,
             step_id.c_str());
    return;
  }
  Entry& e = *it;
  switch (command) {
    case JobStartingCmd:
    case JobStartedCmd:
      e.state = StepState::Running;
      // A daemon that starts the step has evidently let go of the hold, so a later refusal must
      // not be blamed on a release still on its way.
      e.release_on_way = false;
      // Set when the step really runs, not while it is starting, because backOff() measures from
      // here whether the step ran long enough to start its waits anew.
      if (command == JobStartedCmd) e.started = Clock::now();
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s is %s.\n", step_id.c_str(),
               command == JobStartedCmd ? "running" : "starting");
      break;
    case JobResumedCmd: {
      // A resumed step holds again what it held before its preemption.
      if (e.taken.empty()) {
        // Done when nothing is held, so a repeated report does not count the machines twice. Room
        // is not checked: other steps may have moved in meanwhile, and used can then exceed the
        // starters.
        e.taken = e.last;
        for (auto& [name, n] : e.taken) take(name, e.step_class, n);
      }
      e.state = StepState::Running;
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s resumed.\n", step_id.c_str());
      break;
    }
    case JobPreemptedCmd:
      free(e);
      // match() passes over a Waiting step. It stays so until a report, a new announcement or a
      // hold moves it on.
      e.state = StepState::Waiting;
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s preempted; its machines are free.\n", step_id.c_str());
      break;
    case JobRejectedCmd:
    case JobVacatedCmd:
      // Idle again; it waits before its next match, so that a daemon that
      // keeps refusing, or machines that do not answer, do not get the
      // same order in a loop.  The machines that rejected it are tried
      // last.
      if (command == JobRejectedCmd) {
        std::string by;
        if (!rejected_by.empty()) {
          std::string name = rejected_by;
          for (auto& [known, info] : machines_)
            if (Machine::nameCompare(known.c_str(), rejected_by.c_str()) == 0) name = known;
          e.rejected_by.insert(name);
          by = name;
        } else {
          // Without a named machine, all the machines the step holds are marked, or those it held
          // last if they have already been given back.
          for (auto& [name, n] : e.taken.empty() ? e.last : e.taken) {
            e.rejected_by.insert(name);
            by += (by.empty() ? "" : " ") + name;
          }
        }
        if (!by.empty())
          dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s was rejected by %s; other machines are tried first.\n",
                   escapeForLog(step_id).c_str(), escapeForLog(by, 1024).c_str());
      }
      free(e);
      backOff(e, command == JobRejectedCmd ? "rejected" : "vacated");
      break;
    case JobRemovedCmd:
    case JobCompletedCmd:
      dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s %s; its machines are free.\n", step_id.c_str(),
               command == JobCompletedCmd ? "completed" : "removed");
      // The entry is destroyed here, which is why the message above comes first and nothing uses e
      // afterwards.
      drop(it);
      break;
    default:
      break;
  }
}

// Ends a start order that did not lead to a start. An rc of -1 is the daemon's refusal; 0 is what
// the transaction passes when it gives up or is cancelled without an answer, and like any other
// value it leads to another try after a wait.
void Matcher::startFailed(const std::string& step_id, int rc) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = find(step_id);
  // A report may have overtaken the failure, or the failure may be told twice. Once the step has
  // left Starting, its machines must not be taken away here.
  if (it == steps_.end() || it->state != StepState::Starting) return;
  free(*it);
  const bool release_on_way = it->release_on_way;
  it->release_on_way = false;
  if (rc == -1 && !it->held && release_on_way) {
    // Refused as still held: the release had not reached the daemon yet.
    backOff(*it, "refused before its release reached its job-queue daemon");
  } else if (rc == -1 && it->held) {
    // Held meanwhile: the daemon refuses the order of a held step.  It
    // waits for its release, as any held step.
    it->state = StepState::Idle;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Start order for step %s refused (%d); the step is held, its machines are free.\n",
             step_id.c_str(), rc);
  } else if (rc == -1) {
    // The daemon refused: it reports what became of the step (removed,
    // rejected) or resets; until then the step is not matched.
    it->state = StepState::Waiting;
    dprintfx(D_ALWAYS, "NEGOTIATOR: Start order for step %s refused (%d); its machines are free.\n",
             step_id.c_str(), rc);
  } else {
    dprintfx(D_ALWAYS, "NEGOTIATOR: Start order for step %s not carried out (%d).\n", step_id.c_str(), rc);
    backOff(*it, "not started");
  }
}

int Matcher::forgetSchedd(const std::string& schedd_host) {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (auto it = steps_.begin(); it != steps_.end();) {
    // Fetched before drop() erases the element and makes it unusable.
    auto next = std::next(it);
    if (it->schedd_host == schedd_host) {
      drop(it);
      ++n;
    }
    it = next;
  }
  return n;
}

int Matcher::moveJob(const std::string& job_id, const std::string& schedd_host) {
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  // The dot keeps other jobs out: for job "a.1" the prefix "a.1." matches "a.1.0" but not
  // "a.10.0".
  const std::string prefix = job_id + ".";
  for (Entry& e : steps_) {
    if (e.step_id.compare(0, prefix.size(), prefix) != 0) continue;
    e.schedd_host = schedd_host;
    ++n;
  }
  return n;
}

int Matcher::machineCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(machines_.size());
}

int Matcher::stepCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(steps_.size());
}

// Writes each job once, however many of its steps are known, as soon as one of them is selected;
// an empty selects takes all. Returns the number written, or -1 at the first job that cannot be
// sent. The lock is held throughout, so selects must not call the matcher.
int Matcher::routeKnownJobs(VnStream& out, const std::function<bool(Step*)>& selects) {
  std::lock_guard<std::mutex> g(lock_);
  std::set<Job*> seen;
  int n = 0;
  for (Entry& e : steps_) {
    if (!e.job || (selects && !selects(e.step)) || !seen.insert(e.job).second) continue;
    if (!Element::route_encode(out, e.job)) return -1;
    ++n;
  }
  return n;
}

// The callback runs under the lock: it must not call back into the matcher, which would lock the
// same mutex again. The state passed is the matcher's own view and may differ from the one stored
// in the step.
void Matcher::forEachKnownStep(const std::function<void(Step*, int state)>& each) {
  std::lock_guard<std::mutex> g(lock_);
  for (Entry& e : steps_) {
    if (!e.step) continue;
    int state = Step::STATE_IDLE;  // held or not: its flags say
    switch (e.state) {
      case StepState::Idle: break;
      case StepState::Starting: state = Step::STATE_STARTING; break;
      case StepState::Running: state = Step::STATE_RUNNING; break;
      // Preempted, or refused by its daemon: not matched until the daemon
      // reports.
      case StepState::Waiting: state = Step::STATE_PENDING; break;
    }
    each(e.step, state);
  }
}

std::map<std::string, Matcher::ClassSlots> Matcher::classSlots() {
  std::lock_guard<std::mutex> g(lock_);
  std::map<std::string, ClassSlots> out;
  for (const auto& [name, m] : machines_) {
    if (!m.up) continue;
    for (const auto& [cls, n] : m.values.slots) {
      auto used = m.class_used.find(cls);
      ClassSlots& c = out[cls];
      c.max += n;
      // Clamped per machine: one with 4 slots and 1 in use and another with 2 slots and 3 in use
      // give max 6 and free 3 + 0 = 3.
      c.free += std::max(0, n - (used == m.class_used.end() ? 0 : used->second));
    }
  }
  for (auto& [cls, c] : out) {
    auto limit = class_max_jobs_.find(cls);
    if (limit != class_max_jobs_.end()) c.max_jobs = limit->second;
  }
  return out;
}

// Accepts a step's id or a job's id. "a.1" finds "a.1.0" and "a.1.1", but neither "a.10.0" nor
// "a.1.0.2", because exactly one more part may follow. The results are copies, usable without the
// lock.
std::vector<Matcher::Known> Matcher::lookup(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Known> out;
  for (Entry& e : steps_) {
    bool of_job = e.step_id.size() > id.size() && e.step_id.compare(0, id.size(), id) == 0 &&
                  e.step_id[id.size()] == '.' && e.step_id.find('.', id.size() + 1) == std::string::npos;
    if (e.step_id != id && !of_job) continue;
    Known k;
    k.step_id = e.step_id;
    k.schedd_host = e.schedd_host;
    Credential* c = e.job ? e.job->credential() : nullptr;
    k.owner = c ? c->user_name.c_str() : "";
    k.under_way = e.state == StepState::Starting || e.state == StepState::Running;
    k.held = e.held;
    if (e.step) {
      k.flags = e.step->flags;
      k.user_hold_time = e.step->user_hold_time;
      k.last_hold_time = e.step->last_hold_time;
      k.last_system_hold_time = e.step->last_system_hold_time;
    }
    out.push_back(k);
  }
  return out;
}

// Sets or clears the given hold flags and fills now with the outcome; now is untouched when false
// is returned. A step under both a user and a system hold stays held when just one of them is
// released.
bool Matcher::setHeld(const std::string& step_id, bool held, Known& now, int bits) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = find(step_id);
  if (it == steps_.end() || !it->step) return false;
  Entry& e = *it;
  int when = static_cast<int>(std::time(nullptr));
  if (held) {
    // A step whose start order was refused waits for its daemon's word:
    // the hold is that word (a release lets it be matched).
    if (e.state == StepState::Waiting) e.state = StepState::Idle;
    e.step->flags |= bits;
    if (bits & Step::FLAG_USER_HOLD) e.step->user_hold_time = when;
    if (bits & Step::FLAG_SYSTEM_HOLD) e.step->last_system_hold_time = when;
    e.step->last_hold_time = when;
  } else {
    e.step->flags &= ~bits;
  }
  const int hold_flags =
      Step::FLAG_MOVE_JOB_HOLD | Step::FLAG_SYSTEM_HOLD | Step::FLAG_USER_HOLD | Step::FLAG_MODIFY_HOLD;
  const bool was_held = e.held;
  e.held = (e.step->flags & hold_flags) != 0;
  // True when this call removed the last hold. If a start order is then refused with -1,
  // startFailed() tries again after a wait instead of leaving the step Waiting for its daemon's
  // word.
  e.release_on_way = was_held && !e.held;
  now.step_id = e.step_id;
  now.schedd_host = e.schedd_host;
  now.held = e.held;
  now.flags = e.step->flags;
  now.user_hold_time = e.step->user_hold_time;
  now.last_hold_time = e.step->last_hold_time;
  now.last_system_hold_time = e.step->last_system_hold_time;
  dprintfx(D_ALWAYS, "NEGOTIATOR: Step %s %s.\n", step_id.c_str(),
           held ? "held" : e.held ? "released from that hold; still held" : "released");
  return true;
}

// Finds a destination for each of the step's machines named in from, or for all of them when from
// is empty. Either every one gets a destination or nothing stays taken. On success pairs holds
// (from, to) names, and the caller must end the migration with migrationEnded() to settle the
// counts.
bool Matcher::placeMigration(const std::string& step_id, const std::vector<std::string>& from,
                             const std::vector<std::string>& to,
                             std::vector<std::pair<std::string, std::string>>& pairs, std::string& why) {
  std::lock_guard<std::mutex> g(lock_);
  pairs.clear();
  auto it = find(step_id);
  if (it == steps_.end() || it->state != StepState::Running) {
    why = "the step is not running here";
    return false;
  }
  if (migrations_.count(step_id)) {
    why = "a migration of the step is under way";
    return false;
  }
  Entry& e = *it;
  std::set<std::string> used;
  // Starts with the machines the step already runs on, so none of them is chosen as a destination;
  // each destination is added as it is picked.
  for (const auto& [name, n] : e.taken) used.insert(name);
  std::vector<MigrationPair> placed;
  auto giveBack = [&] {
    for (const MigrationPair& p : placed) take(p.to, e.step_class, -p.processors);
  };
  for (const auto& [name, n] : e.taken) {
    if (!from.empty() && std::find(from.begin(), from.end(), name) == from.end()) continue;
    std::string chosen;
    auto fits = [&](const std::string& candidate) {
      auto m = machines_.find(candidate);
      // The whole share n must fit beside what is in use there: with 4 starters and 2 in use, a
      // share of 2 fits and 3 does not.
      return m != machines_.end() && !used.count(candidate) && suits(e, 0, m->second) &&
             m->second.used + n <= std::max(1, m->second.values.max_starters);
    };
    if (!to.empty()) {
      for (const std::string& t : to)
        if (fits(t)) {
          chosen = t;
          break;
        }
    } else {
      for (const auto& [candidate, info] : machines_)
        if (fits(candidate)) {
          chosen = candidate;
          break;
        }
    }
    if (chosen.empty()) {
      giveBack();
      why = "no free machine for the tasks on " + name;
      return false;
    }
    used.insert(chosen);
    // Taken at once, so that match() cannot give the room away while the migration runs. Until it
    // ends, the step counts on both the old and the new machine.
    take(chosen, e.step_class, n);
    placed.push_back({name, chosen, n});
  }
  if (placed.empty()) {
    why = "none of the machines to migrate from runs the step";
    return false;
  }
  for (const MigrationPair& p : placed) pairs.emplace_back(p.from, p.to);
  // The entry's taken list still names the old machines; it changes when the move is confirmed.
  // The record here also blocks a second migration of the same step.
  migrations_[step_id] = placed;
  return true;
}

// Settles what placeMigration() took. A step that is gone has given its old machines back through
// drop(), so just the destination is released. A failed move releases the destination; a
// successful one releases the source and puts the destination's name in taken. Without a recorded
// migration nothing happens.
void Matcher::migrationEnded(const std::string& step_id, bool moved) {
  std::lock_guard<std::mutex> g(lock_);
  auto m = migrations_.find(step_id);
  if (m == migrations_.end()) return;
  auto it = find(step_id);
  for (const MigrationPair& p : m->second) {
    if (it == steps_.end()) {
      take(p.to, "", -p.processors);
      continue;
    }
    if (!moved) {
      take(p.to, it->step_class, -p.processors);
      continue;
    }
    take(p.from, it->step_class, -p.processors);
    for (auto& t : it->taken)
      if (t.first == p.from) t.first = p.to;
  }
  migrations_.erase(m);
}
