// RmStartJobStepInboundTransaction and the external scheduler's
// assignment: see RmStartTransactions.h.  (The migration's transaction is
// served with the other migration transactions, ScheddMigrateTransactions.)
#include "schedd/orders/RmStartTransactions.h"

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "schedd/arrival/JobArrivalTransactions.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace rmstart {

namespace {
// Starts a job step on the machines an external scheduler chose. The filter admits a sender by its
// registration or as an administrator. do_command then reads the request, finds and locks the
// step, and tests in turn the fence, the sender's right to this step, the IDLE state and the named
// machines and CPUs. Only after that does assignResources rewrite the step's nodes, tasks,
// networks and machine statuses, and initiateStepStart gives the answer. The checks must stay
// ahead of the assignment, which overwrites the step in place and has no way back.
bool registeredBy(const ScheddSchedulerRegistrations::Registration& r, const std::string& user,
                  const std::string& host) {
  return r.host.length() > 0 && r.user.length() > 0 && strcmpx(r.user.c_str(), user.c_str()) == 0 &&
         Machine::nameCompare(r.host.c_str(), host.c_str()) == 0;
}

// The sender's user when the connection proved it, else none.
std::string provenUser(const PeerIdentity& who) { return who.authenticated ? who.user : std::string(); }
}  // namespace

// No step is known yet when this runs, so recipients() is asked with an empty id instead of a
// scheduler's. The match against the step's own scheduler comes later, in mayScheduleStep.
bool senderAllowed(const std::string& user, const std::string& host, bool administrator) {
  if (administrator) return true;
  // A user the connection did not prove arrives here as an empty string from provenUser, so this
  // line is what turns an unauthenticated sender away.
  if (user.empty() || host.empty()) return false;
  for (const ScheddSchedulerRegistrations::Registration& r :
       ScheddSchedulerRegistrations::instance().recipients(string("")))
    if (registeredBy(r, user, host)) return true;
  return false;
}

// Narrower than senderAllowed. If user u registered scheduler A and another user registered B, u
// passes the filter but is refused here for a step whose job names B.
bool senderMaySchedule(const string& scheduler_id, const std::string& user, const std::string& host,
                       bool administrator) {
  if (administrator) return true;
  // The built-in scheduler's jobs (no scheduler id) are the central
  // manager's to match.
  if (scheduler_id.length() == 0 || user.empty() || host.empty()) return false;
  // The id is not empty here. An empty one would make the same query as senderAllowed and could
  // let a registrant it returns start a step of the built-in scheduler.
  for (const ScheddSchedulerRegistrations::Registration& r :
       ScheddSchedulerRegistrations::instance().recipients(scheduler_id))
    if (registeredBy(r, user, host)) return true;
  return false;
}

bool senderPasses(const PeerIdentity& who) {
  return senderAllowed(provenUser(who), who.host, sender::isAdministrator(who));
}

// A null step, or a step without a job, gives an empty scheduler id, which leaves only an
// administrator able to pass.
bool mayScheduleStep(const PeerIdentity& who, const Step* step, const char* command) {
  const Job* job = step ? step->job() : nullptr;
  if (senderMaySchedule(job ? job->scheduler_id : string(""), provenUser(who), who.host,
                        sender::isAdministrator(who)))
    return true;
  dprintfx(D_ALWAYS, "%s from %s@%s refused: not the registrant of the scheduler of step %s or an administrator.\n",
           command, escapeForLog(who.user.c_str()).c_str(), escapeForLog(who.host.c_str()).c_str(),
           escapeForLog(step ? step->step_id.c_str() : "").c_str());
  return false;
}

// Reports the first problem found and changes nothing in the step. The counts are compared with
// the lists first, because the loops below and the assignment rely on both.
std::string checkResources(const RmStartJobStepParms& parms) {
  if (const char* why = parms.mismatch()) return why;
  if (parms.machine_list.size() == 0) return "no machine";
  for (int i = 0; i < parms.machine_list.size(); ++i) {
    const VnrMachineData* e = parms.machine_list[i];
    // A machine that is found comes with a reference, given back at the end of each round. The
    // reason text copies the name, so it stays valid after the release.
    Machine* m = Machine::find_machine(e->machine_name, 1);
    auto* vm = dynamic_cast<VnMachine*>(m);
    std::string why;
    if (!vm) {
      why = "machine " + escapeForLog(e->machine_name.c_str()) + " is not in the cluster";
    } else if (vm->get_cpus() > 0) {
      // Reached only when the machine's CPU count is known, that is above zero. With 4 CPUs,
      // number 3 is accepted and number 4 gives the refusal. The break leaves only the inner loop,
      // so the test of why in this condition is what ends the outer one.
      for (int t = 0; t < e->task_list.size() && why.empty(); ++t)
        for (int c = 0; c < e->task_list[t]->cpu_list.size(); ++c)
          if (e->task_list[t]->cpu_list[c] >= vm->get_cpus()) {
            why = "CPU " + std::to_string(e->task_list[t]->cpu_list[c]) + " is not a CPU of machine " +
                  vm->name.c_str();
            break;
          }
    }
    if (m) m->rel_ref("rmstart::checkResources");
    if (!why.empty()) return why;
  }
  return std::string();
}

namespace {

// Unlike checkResources this goes through add_machine, so a wrong name is not reported here. The
// result is null when the entry is not a VnMachine.
VnMachine* machineOf(const string& name) { return dynamic_cast<VnMachine*>(Machine::add_machine(name.c_str())); }

// One instance of `task` on `machine` with task id `id` and the CPUs listed.
void addInstance(Task* task, const string& machine, int id, const Vector<int>* cpus) {
  auto* ti = new TaskInstance();
  ti->task_id = id;
  ti->machine_name = machine;
  // Taken before the instance is added, so the first instance of a task has index 0 and the next
  // one 1.
  ti->index = task->task_instances.size();
  // A null list leaves the instance without CPU numbers. That is the case for the master task and
  // for entries that carry no task list.
  if (cpus) {
    std::vector<int> list;
    for (int c = 0; c < cpus->size(); ++c) list.push_back((*cpus)[c]);
    ti->setProcIds(list);
  }
  task->task_instances.add(ti);
}

// Gives null for a null node or one that holds only master tasks. taskLike accepts that null and
// then builds a task without name, variables or requirements.
Task* firstNonMaster(Node* n) {
  for (int t = 0; n && t < n->tasks.size(); ++t)
    if (n->tasks[t] && n->tasks[t]->_task_type != Task::MASTER) return n->tasks[t];
  return nullptr;
}

// A new task like `tmpl` (its name, program and resource requirements).
Task* taskLike(const Task* tmpl, Task::task_type type, int num_tasks) {
  auto* t = new Task();
  t->_task_type = type;
  t->num_tasks = num_tasks;
  if (tmpl) {
    t->name = tmpl->name;
    // The variables are shared by pointer, not copied, so the new task takes its own reference. It
    // keeps them alive when assignParallel clears the old nodes that held the template. The
    // resource requirements are copied instead.
    t->task_vars = tmpl->task_vars;
    if (t->task_vars) t->task_vars->get_ref("rmstart::taskLike");
    if (tmpl->resource_reqs().size() > 0) t->resource_reqs_w().copyFrom(tmpl->resource_reqs());
  }
  return t;
}

void addMachineOnce(Step* step, const string& name) {
  // A machine named by two entries gets one status. This depends on assignResources having emptied
  // the status list first, or a status of an earlier assignment would be kept.
  if (step->findStatus(name)) return;
  if (VnMachine* vm = machineOf(name)) step->addMachineStatus(*vm, new Status());
}

void addNodeMachine(Node* n, const string& name) { n->machines_w().insert(name); }

void assignSerial(Step* step, const RmStartJobStepParms& parms) {
  const VnrMachineData* e = parms.machine_list[0];
  if (!e) return;
  // A node made here has no tasks, so the task part below is skipped and only the machine is
  // recorded.
  if (step->nodes.size() == 0) step->nodes.add(new Node());
  // The step's node, with one instance, its first task the master.
  Node* node = step->nodes[0];
  node->min_instances = node->max_instances = 1;
  node->machines_w().clear();
  addNodeMachine(node, e->machine_name);
  // The instances of every task go, not just the first one's, so none is left pointing to a
  // machine of an earlier assignment.
  for (int t = 0; t < node->tasks.size(); ++t)
    if (node->tasks[t]) node->tasks[t]->task_instances.clearList();
  Task* task = node->tasks.size() > 0 ? node->tasks[0] : nullptr;
  if (task) {
    task->_task_type = Task::MASTER;
    task->num_tasks = 1;
    // Only the first task of the entry counts, and it becomes an instance only if it lists CPUs.
    // An entry whose first task has no CPUs leaves the task without an instance, though the
    // machine is still recorded.
    const VnrTaskData* first = e->has_task_list && e->task_count > 0 ? e->task_list[0] : nullptr;
    if (first && first->cpu_count > 0) addInstance(task, e->machine_name, first->task_id, &first->cpu_list);
  }
  addMachineOnce(step, e->machine_name);
}

// Entries A with 4 tasks, B with 4 and C with 2 give two nodes. A makes the first, B finds its
// task of 4 and adds one instance to that node, and C makes the second. Without task lists the ids
// are 0 to 3 on A, 4 to 7 on B and 8 to 9 on C.
void assignParallel(Step* step, const RmStartJobStepParms& parms, bool interactive) {
  // The templates of new nodes: the step's first node, its first task that
  // is not the master, and the step's master task.
  Node* tmpl_node = step->nodes.size() > 0 ? step->nodes[0] : nullptr;
  // This template and the master's point into the step's present nodes, so those nodes must stay
  // until all new ones are built.
  Task* tmpl_task = firstNonMaster(tmpl_node);
  Task* tmpl_master = nullptr;
  for (int n = 0; n < step->nodes.size() && !tmpl_master; ++n)
    for (int t = 0; step->nodes[n] && t < step->nodes[n]->tasks.size(); ++t)
      if (step->nodes[n]->tasks[t] && step->nodes[n]->tasks[t]->_task_type == Task::MASTER) {
        tmpl_master = step->nodes[n]->tasks[t];
        break;
      }
  std::vector<Node*> built;  // one reference each
  // Runs on across all entries, so tasks the scheduler did not number get different ids on
  // different machines.
  int next_id = 0;
  for (int i = 0; i < parms.machine_list.size(); ++i) {
    const VnrMachineData* e = parms.machine_list[i];
    Node* node = nullptr;
    Task* task = nullptr;
    for (size_t n = 0; n < built.size() && !node; ++n)
      for (int t = 0; t < built[n]->tasks.size(); ++t) {
        Task* k = built[n]->tasks[t];
        // The master is passed over because its num_tasks is 1. An entry with a single task would
        // otherwise match it and put its instances into the master task.
        if (k && k->_task_type != Task::MASTER && k->num_tasks == e->task_count) {
          node = built[n];
          task = k;
          break;
        }
      }
    if (node) {
      // One more instance of a node of that task count.
      ++node->min_instances;
      ++node->max_instances;
    } else {
      node = new Node();
      if (tmpl_node) {
        node->name = tmpl_node->name;
        node->requirements = tmpl_node->requirements;
        if (tmpl_node->resource_reqs().size() > 0) node->resource_reqs_w().copyFrom(tmpl_node->resource_reqs());
      }
      task = taskLike(tmpl_task, Task::PARALLEL, e->task_count);
      node->tasks.add(task);
      // Keeps the node alive while only the local list knows it. The reference is given back once
      // the node has been added to the step.
      node->get_ref("rmstart::assignParallel");
      built.push_back(node);
      // The size is 1 only right after the first node was pushed, so later nodes get no master. An
      // interactive job gets none at all.
      if (!interactive && built.size() == 1) {
        // The step's only node runs its master task on its first machine.
        Task* master = taskLike(tmpl_master ? tmpl_master : tmpl_task, Task::MASTER, 1);
        // A master template without variables, or no template at all, would leave the master bare,
        // so it shares those of the parallel task under a reference of its own.
        if (!master->task_vars && task->task_vars) {
          master->task_vars = task->task_vars;
          master->task_vars->get_ref("rmstart::taskLike");
        }
        // The id -1 keeps the master outside the numbering of the parallel tasks, which starts at
        // 0.
        addInstance(master, e->machine_name, -1, nullptr);
        node->tasks.add(master);
      }
    }
    addNodeMachine(node, e->machine_name);
    if (e->has_task_list) {
      for (int t = 0; t < e->task_list.size(); ++t)
        addInstance(task, e->machine_name, e->task_list[t]->task_id, &e->task_list[t]->cpu_list);
    } else {
      for (int t = 0; t < e->task_count; ++t) addInstance(task, e->machine_name, next_id++, nullptr);
    }
  }
  // The old nodes may go only now, as the templates read above belong to them.
  step->nodes.clearList();
  for (Node* n : built) {
    step->nodes.add(n);
    n->rel_ref("rmstart::assignParallel");
  }
  // The networks the scheduler names replace the step's.
  step->network_usages.clearList();
  for (int i = 0; i < parms.network_usage_list.size(); ++i) {
    const VnrNetworkUsageData* d = parms.network_usage_list[i];
    auto* u = new VnNetworkUsage();
    u->network_id = d->network_id;
    u->instances = d->instances;
    u->protocol = d->protocol;
    u->subsystem = d->mode == VnrNetworkUsageData::VNR_US_MODE ? 0 : 1;
    // The values 0 and 2 are kept and all others become 1, so a 5 from the scheduler is stored as
    // 1.
    u->network_type = d->network_type == 0 || d->network_type == 2 ? d->network_type : 1;
    u->collective_groups = d->collective_groups;
    u->imm_send_buffers = d->imm_send_buffers;
    step->network_usages.add(u);
  }
  // The count is stored apart from the list and has to be set again whenever the list is replaced.
  step->network_usage_count = step->network_usages.size();
  for (int i = 0; i < parms.machine_list.size(); ++i) addMachineOnce(step, parms.machine_list[i]->machine_name);
}

}  // namespace

// Needs a request that passed checkResources, since the serial case reads the first machine entry
// without testing the size. The statuses are emptied first so that each assigned machine starts
// with a new one.
void assignResources(Step* step, const RmStartJobStepParms& parms, bool interactive) {
  step->machine_status.clearList();
  switch (step->parallel_type) {
    case Step::SERIAL:
    case Step::STRATALON:
      assignSerial(step, parms);
      break;
    case Step::PARALLEL:
    case Step::MPICH:
      assignParallel(step, parms, interactive);
      break;
    default:
      break;  // no machine or network is assigned
  }
}

}  // namespace rmstart

// A result of 0 lets the command through and 1 refuses it. The step is not known at this point, so
// this is only the coarse test.
int RmStartJobStepInboundTransaction::commandFilter() {
  const PeerIdentity& who = identity();
  if (rmstart::senderPasses(who)) return 0;
  dprintfx(D_ALWAYS, "RmJobStepStartCmd from %s@%s refused: not a registered scheduler's host or an administrator.\n",
           escapeForLog(who.user.c_str()).c_str(), escapeForLog(who.host.c_str()).c_str());
  return 1;
}

void RmStartJobStepInboundTransaction::do_command() {
  static const char* fn = "virtual void RmStartJobStepInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  dprintfx(D_DAEMON, "Got start Job Step command\n");
  auto* parms = new RmStartJobStepParms();
  parms->get_ref(fn);
  stream->decode();
  Element* e = parms;
  // The decoder gets the pointer by reference and may leave another object in it. The request
  // counts as received only if the object made here was filled, and a different one is discarded.
  const bool decoded = Element::route_decode(*stream, e) && e == parms;
  if (e && e != parms) Element::discard(e);
  stream->skiprecord();
  if (!decoded || !d) {
    dprintfx(D_ALWAYS, "Could not receive start job step parms, errno=%d.\n", errno);
    parms->rel_ref(fn);
    status = 0;
    return;
  }
  int reply = -2;
  bool refused = false;  // answered as the filter's refusals are: not at all
  ScheddStep* ss = nullptr;
  // The fence is tested before the step is looked up, so a fenced daemon answers -5 whichever step
  // was named. A daemon without a machine object of its own counts as not fenced.
  if (Machine* me = Machine::find_machine(d->my_hostname, 1)) {
    auto* vm = dynamic_cast<VnMachine*>(me);
    const bool fenced = vm && vm->schedd_fenced != 0;
    me->rel_ref(fn);
    if (fenced) {
      dprintfx(D_ALWAYS, "JOB_START: Could not start the job, the schedd is currently fenced.\n");
      reply = -5;
    }
  }
  const std::string shown = escapeForLog(parms->step_id.c_str());
  if (reply != -5) {
    dprintfx(D_ALWAYS, "@@@ RmStartJobStep: Step id %s received from Resource Manager Api Process.\n", shown.c_str());
    ss = d->findStep(parms->step_id, "RmStartJobStepCommand->findStep");
    // The lock is taken only if there is a step, and the release at the end tests the same
    // condition. The reference from findStep is given back in either case.
    if (ss && ss->step) ss->Lock(fn);
    if (!ss || !ss->step) {
      dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", shown.c_str());
      reply = -2;
    } else if (!rmstart::mayScheduleStep(identity(), ss->step, "RmJobStepStartCmd")) {
      // The right to the step is tested before its state and resources, so a refused sender gets
      // no -3 or -6 that would describe them.
      refused = true;
    } else if (ss->step->state != Step::STATE_IDLE) {
      dprintfx(D_ALWAYS, "Resource Manager JOB_START:  Step  %s whose state is %s  cannot be started.\n",
               shown.c_str(), Step::stateName(ss->step->state));
      reply = -3;
    } else if (std::string why = rmstart::checkResources(*parms); !why.empty()) {
      dprintfx(D_ALWAYS, "Resource Manager JOB_START: Step %s is not started: %s.\n", shown.c_str(), why.c_str());
      reply = rmstart::kBadResources;
    } else {
      VxStep* step = ss->step;
      Job* job = step->job();
      rmstart::assignResources(step, *parms, job && job->job_type == Job::INTERACTIVE);
      // Set before the start. sendJobCmdToAll later passes this time along with the commands it
      // sends for the step.
      step->dispatch_time = static_cast<int>(time(nullptr));
      reply = d->initiateStepStart(ss, step);
    }
  }
  if (refused) {
    status = 0;
  } else {
    stream->encode();
    if (!stream->route(reply) || !stream->endofrecord(1))
      dprintfx(D_ALWAYS, "Could not send ack after receiving start job step parms, errno=%d.\n", errno);
  }
  if (ss) {
    if (ss->step) ss->UnLock(fn);
    ss->rel_stepRef(fn);
  }
  parms->freeResource();
  parms->rel_ref(fn);
}

}  // namespace schedd
