// ParallelMgr: see ParallelMgr.h.
#include "starter/ParallelMgr.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/process/LocalMailer.h"
#include "starter/FullJobRequest.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

// Prepares a parallel step on one machine and starts its tasks on a launcher's request. getFullJob
// fetches the whole job where it is needed, and buildHostList then turns it into the machine file;
// setupComplete reports the machine ready. Afterwards runPassedConnection answers each launcher,
// picks an instance through slaveTaskFor and forks a shell for it, and taskCompletes decides
// whether to make the tasks ready again, wait or clean up. The step's state, process_list and the
// instances are shared between these paths, so the request path looks at them under the dispatch
// lock.
const char* sid() { return Starter::step_id.c_str(); }

// Visits instances in node, task, instance order and skips null entries at every level, so f gets
// a valid reference.
template <class F>
void eachInstance(const Step& step, F f) {
  for (int n = 0; n < step.nodes.size(); ++n)
    if (Node* node = step.nodes[n])
      for (int t = 0; t < node->tasks.size(); ++t)
        if (Task* task = node->tasks[t])
          for (int i = 0; i < task->task_instances.size(); ++i)
            if (TaskInstance* ti = task->task_instances[i]) f(*ti);
}

}  // namespace

// Gives one host per task, indexed by task id; the master's negative id gets no slot. Instances
// with ids -1, 0, 1 and 2 make n 4 and a list of 3. A step with a single instance still gets one
// entry, its own host even when its id is negative.
std::vector<std::string> ParallelMgr::hostList(const Step& step) {
  int n = 0;
  eachInstance(step, [&](TaskInstance&) { ++n; });
  std::vector<std::string> out(size_t(n > 1 ? n - 1 : 1));
  eachInstance(step, [&](TaskInstance& ti) {
    std::string name = ti.machine ? std::string(ti.machine->name.c_str()) : std::string(ti.machine_name.c_str());
    if (ti.task_id < 0) {
      if (n == 1) out[0] = name;
      return;
    }
    // An id beyond the list is skipped, which keeps the write in bounds; a slot that no instance
    // fills stays an empty string.
    if (size_t(ti.task_id) < out.size()) out[size_t(ti.task_id)] = name;
  });
  return out;
}

// Uses statusFileName as the check on the folder and step id: when that yields no name, this
// returns an empty one, and buildHostList then fails instead of opening a file.
std::string ParallelMgr::machineFileName(const std::string& execute_dir, const std::string& step_id) {
  if (statusFileName(execute_dir, step_id).empty()) return "";
  return execute_dir + "/" + step_id + ".machinefile";
}

bool ParallelMgr::runsOn(const Task& task, const std::string& host) {
  for (int i = 0; i < task.task_instances.size(); ++i)
    if (const TaskInstance* ti = task.task_instances[i]) {
      // An instance without any machine name counts as running here, so a match does not prove
      // that the host was named.
      const string& name = ti->machine ? ti->machine->name : ti->machine_name;
      if (name.empty() || Machine::nameCompare(name, string(host.c_str())) == 0) return true;
    }
  return false;
}

// Keeps master_task only on the machine that runs it; the other methods test this pointer to tell
// the master's machine from the rest.
ParallelMgr::ParallelMgr(Job* job) : JobMgr(job) {
  if (master_task && !runsOn(*master_task, localName())) master_task = nullptr;
}

std::string ParallelMgr::localName() const {
  return local_machine ? std::string(local_machine->name.c_str()) : host;
}

// Only a fetched job carries a reference taken here; when full_job is just the_job there is
// nothing to release.
ParallelMgr::~ParallelMgr() {
  if (full_job && full_job != the_job) full_job->rel_ref("ParallelMgr::getFullJob");
}

// Leaves full_job set on success: to the_job on a machine that neither runs the master nor has
// hierarchical level 0, else to the job fetched from the schedd. It must run before buildHostList,
// which otherwise falls back on the local step.
int ParallelMgr::getFullJob() {
  auto* ss = dynamic_cast<StarterStep*>(the_step);
  if (!master_task && (!ss || ss->hierarchical_level != 0)) {
    full_job = the_job;
    return RC_OK;
  }
  Starter* st = Starter::theStarter;
  std::string id = the_step->id().c_str();
  auto* t = new GetFullJobOutboundTransaction(id);
  // Our own reference keeps the transaction alive after runToSchedd, since its job is read
  // afterwards.
  t->get_ref("ParallelMgr::getFullJob");
  int failed = runToSchedd(the_job->schedd_host.c_str(), st && st->my_cluster ? st->my_cluster->schedd_stream_port : 0,
                           t);
  if (!failed && t->job) {
    full_job = t->job;
    // Taken before the transaction is released, so the job does not depend on the transaction's
    // lifetime.
    full_job->get_ref("ParallelMgr::getFullJob");
  }
  t->rel_ref("ParallelMgr::getFullJob");
  if (!full_job) {
    stepError(fmt("%s: Cannot receive job data from schedd on %s.\n", comp_name.c_str(),
                  the_job->schedd_host.c_str()),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  Step* whole = full_job->steps.size() > 0 ? full_job->steps[0] : nullptr;
  // The top of the node tree runs the master task only when its instance
  // is this machine's.
  if (!master_task && whole)
    if (Task* m = Environment::masterTask(*whole); m && runsOn(*m, localName())) master_task = m;
  return RC_OK;
}

// A step without variables is treated like one with checkpointing off: the state is "no" and no
// checkpoint file is set.
void ParallelMgr::setCkptVars() {
  StepVars* sv = the_step ? the_step->step_vars : nullptr;
  if (!sv || sv->checkpoint == StepVars::CHECKPOINT_NO) {
    env.setCkptState("no");
    return;
  }
  env.setCkptFile(*the_step);
  env.setCkptState("yes");
}

int ParallelMgr::buildHostList() {
  // Only where the whole job is at hand: the others hold their own part.
  auto* ss = dynamic_cast<StarterStep*>(the_step);
  if (!master_task && (!ss || ss->hierarchical_level != 0)) return RC_OK;
  dprintfx(D_FULLDEBUG, "ParallelMgr::buildHostList: Enter\n");
  Starter* st = Starter::theStarter;
  std::string exec_dir = st && st->my_cluster ? st->my_cluster->execute_dir.c_str() : "";
  Step* whole = full_job && full_job->steps.size() > 0 ? full_job->steps[0] : the_step;
  host_list = hostList(*whole);
  machine_file_name = machineFileName(exec_dir, the_step->id().c_str());
  // Written by root into the execute folder: never through a link, and a
  // longer file of that name left from an earlier run loses its tail.
  int fd = machine_file_name.empty()
               ? -1
               : ::open(machine_file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // With no file name nothing was opened and errno says nothing, so EINVAL is reported together
    // with the path that would have been used.
    int e = machine_file_name.empty() ? EINVAL : errno;
    std::string path = machine_file_name.empty() ? exec_dir + "/" + the_step->id().c_str() + ".machinefile"
                                                 : machine_file_name;
    // Cleared so that cleanupJob does not unlink a file this run did not open.
    machine_file_name.clear();
    stepError(fmt("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", comp_name.c_str(), path.c_str(), 0, e,
                  std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  std::string text;
  for (const std::string& h : host_list) text += h + "\n";
  bool written = true;
  // write may take only part of the text, so the loop goes on from the offset reached; an
  // interrupted call is simply repeated.
  for (size_t at = 0; at < text.size();) {
    ssize_t w = ::write(fd, text.data() + at, text.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      written = false;
      break;
    }
    at += size_t(w);
  }
  // Saved now because fchmod and close can overwrite errno before the error text is built.
  int e = errno;
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again for the tasks' user to read.
  fchmod(fd, 0644);
  ::close(fd);
  if (!written) {
    // The name stays set on this path, so cleanupJob can still remove the partly written file.
    stepError(fmt("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", comp_name.c_str(),
                  machine_file_name.c_str(), 0, e, std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  // Counts the list's entries, so the master is left out when the step has other tasks: 4
  // instances give 3.
  total_task_count = int(host_list.size());
  dprintfx(D_FULLDEBUG, "%s : TotalTaskCount: %d\n", "virtual void ParallelMgr::buildHostList()", total_task_count);
  env.addUserVar("VARN_HOSTFILE=" + machine_file_name, recorder());
  dprintfx(D_FULLDEBUG, "ParallelMgr::buildHostList: Exiting\n");
  return RC_OK;
}

// The master's machine goes through runCheckPriv first; elsewhere no master program is started and
// set-up ends directly.
int ParallelMgr::prologsComplete() {
  if (master_task) return runCheckPriv();
  return setupComplete();
}

// The socket is enabled before READY is reported, so a launcher can connect as soon as the step
// may start. Either failure rejects the step.
int ParallelMgr::setupComplete() {
  Starter* st = Starter::theStarter;
  std::string why;
  if (st && st->enableBaseUnixSocket(why) != 0) {
    stepError(why, Status::STATE_REJECTED);
    return RC_FAIL;
  }
  // A snapshot of the usage of children reaped so far, taken before the step can start its tasks.
  getrusage(RUSAGE_CHILDREN, &children_before);
  if (status_mgr->setupComplete() != 0) {
    stepError(fmt("%s: Cannot send READY status to the startd, the job step will be rejected.\n", comp_name.c_str()),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  return RC_OK;
}

// Starts the master only from READY and with no process left, so a repeated or late start order is
// logged and ignored instead of starting a second master.
void ParallelMgr::initiateExecOrder() {
  Status* r = status_mgr->statusRec();
  if (!r || r->state != Status::STATE_READY) {
    dprintfx(D_ALWAYS,
             "%s Ignoring request to start executable because step is not in a READY state (state = %s).\n", sid(),
             r ? r->stateName() : "");
    return;
  }
  if (!process_list.empty()) {
    dprintfx(D_ALWAYS,
             "%s Ignoring request to start executable because active process count is not zero (process count = "
             "%d).\n",
             sid(), int(process_list.size()));
    return;
  }
  runMaster();
}

// Called again as processes end. While the master runs, the tasks are made ready again for the
// launcher's next round. If the master ends with two tasks left, the first call sends SIGTERM, the
// next waits, and the one that finds the list empty cleans up.
void ParallelMgr::taskCompletes() {
  Status* r = status_mgr->statusRec();
  bool terminated = r && r->isTerminated();
  if (master_task) {
    bool master_runs = false;
    for (StarterProcess* p : process_list)
      if (p && p->_type == StarterProcess::MASTER_TASK) master_runs = true;
    if (master_runs) {
      dprintfx(D_FULLDEBUG,
               "%s taskCompletes: master task has not completed, resetting task state (process count = %d).\n", sid(),
               int(process_list.size()));
      readyTasks();
      return;
    }
    if (!process_list.empty()) {
      // The flag makes SIGTERM go out once, not again for each task that ends afterwards.
      if (!master_ended_terminate) {
        master_ended_terminate = true;
        terminateProcesses(SIGTERM);
      }
      dprintfx(D_FULLDEBUG,
               "%s taskCompletes: master task completed, waiting for all other tasks to terminate (process count = "
               "%d).\n",
               sid(), int(process_list.size()));
      return;
    }
    dprintfx(D_FULLDEBUG, "%s taskCompletes: master task and all other tasks have completed.\n", sid());
    cleanupJob();
    return;
  }
  // Without the master here, an empty process list does not mean the step is over; only a
  // terminated state allows the clean-up. When it is terminated but processes remain, nothing is
  // done until a later call.
  if (!terminated) {
    dprintfx(D_FULLDEBUG,
             "%s taskCompletes: master task not running on this node, resetting task state (process count = %d).\n",
             sid(), int(process_list.size()));
    readyTasks();
  } else if (process_list.empty()) {
    cleanupJob();
  }
}

// An instance with no machine name is taken as local. Both the host name and the local machine's
// configured name are tried, as they can differ.
std::vector<TaskInstance*> ParallelMgr::localInstances() const {
  std::vector<TaskInstance*> out;
  if (!the_step) return out;
  // The node daemon gave this machine its own instances only; an instance
  // of another machine is not taken should one be left.
  const std::string me = host;
  eachInstance(*the_step, [&](TaskInstance& ti) {
    if (ti.machine_name.empty() || Machine::nameCompare(ti.machine_name, string(me.c_str())) == 0 ||
        (local_machine && Machine::nameCompare(ti.machine_name, local_machine->name) == 0))
      out.push_back(&ti);
  });
  return out;
}

// Picks the instance for a request and leaves ti set only with SLAVE_STARTED. An ended or
// preempted step is answered before any lookup. Id -1 means the first READY instance with no
// process; another negative id is not found. It reserves nothing, so the choice holds only while
// the dispatch lock is kept.
int ParallelMgr::slaveTaskFor(int task_id, TaskInstance*& ti) {
  ti = nullptr;
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) return SLAVE_TERMINATED;
  if (r && r->state == Status::STATE_PREEMPTED) return SLAVE_PREEMPTED;
  // An instance may still be marked READY while a process for it exists, so the process list is
  // checked as well as the state.
  auto running = [&](TaskInstance* t) {
    for (StarterProcess* p : process_list)
      if (auto* tp = dynamic_cast<TaskProcess*>(p); tp && tp->task_inst == t) return true;
    return false;
  };
  std::vector<TaskInstance*> mine = localInstances();
  if (task_id == -1) {
    for (TaskInstance* t : mine)
      if (t->task_id >= 0 && t->state == TaskInstance::STATE_READY && !running(t)) {
        ti = t;
        return SLAVE_STARTED;
      }
    dprintfx(D_ALWAYS, "%s Request to start all tasks failed, no tasks are in ready state.\n", sid());
    return SLAVE_NOT_READY;
  }
  for (TaskInstance* t : mine)
    if (t->task_id == task_id && task_id >= 0) ti = t;
  if (!ti) {
    dprintfx(D_ALWAYS, "%s Request to start task %d failed, task id not found.\n", sid(), task_id);
    return SLAVE_NO_SUCH_TASK;
  }
  if (running(ti) || ti->state != TaskInstance::STATE_READY) {
    dprintfx(D_ALWAYS, "%s Request to start task %d failed, process is already running for this task.\n", sid(),
             task_id);
    ti = nullptr;
    return SLAVE_NOT_READY;
  }
  return SLAVE_STARTED;
}

TaskInstance* ParallelMgr::readyInstance() {
  TaskInstance* ti = nullptr;
  return slaveTaskFor(-1, ti) == SLAVE_STARTED ? ti : nullptr;
}

void ParallelMgr::readyTasks() { status_mgr->readyTasks(); }

// Repeats the lookup under the lock after the answer was sent. For id -1 it must find the very
// same instance, else the environment and status would belong to another task.
bool ParallelMgr::stillFree(int task_id, const TaskInstance* ti, const char* what) {
  TaskInstance* again = nullptr;
  if (slaveTaskFor(task_id, again) == SLAVE_STARTED && again == ti) return true;
  dprintfx(D_ALWAYS, "%s The %s task is not started: the step changed while the launcher was answered.\n", sid(),
           what);
  return false;
}

// Builds the process object without forking. The caller then passes it to taskForked on success or
// to taskForkFailed, which deletes it. PWD is set before the task environment is taken, so that
// the copy contains it.
TaskProcess* ParallelMgr::shellTask(TaskInstance* ti, const std::string& cmd, std::vector<std::string>& argv) {
  auto* p = new TaskProcess(StarterProcess::TASK, this, ti);
  p->task_cmd = cmd;
  p->command = cmd;
  argv = {"/bin/sh", "-c", cmd};
  StepVars* sv = the_step->step_vars;
  std::string iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
  env.setPwdVar(iwd);
  task_env = loginEnvironment(env.getTaskEnv(), owner, "/bin/sh");
  return p;
}

// Must follow the failed call directly: errno is read first, as the delete could change it.
void ParallelMgr::taskForkFailed(TaskProcess* p) {
  int e = errno;
  delete p;
  stepError(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "parallel task", e,
                std::strerror(e)),
            Status::STATE_REJECTED);
}

// From here process_list holds the process, so slaveTaskFor sees its instance as busy.
void ParallelMgr::taskForked(TaskProcess* p) {
  process_list.insert(process_list.begin(), p);
  recordTaskProcess(p);
}

// Runs in two locked stages with the network traffic between them, so a slow launcher cannot block
// dispatching. The first looks at the step's state before anything is read; the last checks the
// chosen instance again and keeps the lock until the task is forked and recorded.
void ParallelMgr::runPassedConnection(int fd, int command) {
  Starter* st = Starter::theStarter;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  // Set before the first read or write, so a silent launcher cannot hold this thread without end.
  s->setTimeout(kPassedReadSeconds * 1000);
  auto reply = [&](int v) {
    s->encode();
    return s->route(v) && s->endofrecord(1);
  };
  int early = SLAVE_STARTED;
  {
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    Status* r = status_mgr->statusRec();
    if (r && r->isTerminated())
      early = SLAVE_TERMINATED;
    else if (r && r->state == Status::STATE_PREEMPTED)
      early = SLAVE_PREEMPTED;
  }
  if (early == SLAVE_TERMINATED) {
    // The request is not read: the step has ended.
    reply(SLAVE_TERMINATED);
    return;
  }
  if (early == SLAVE_PREEMPTED) {
    dprintfx(D_ALWAYS, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning ready_ack (-13).\n");
    reply(SLAVE_PREEMPTED);
    return;
  }
  // Stays -1 for SpawnParallelTaskManagerCmd, which makes slaveTaskFor take the first READY
  // instance; PassOpenSocketCmd overwrites it with the id sent.
  int task_id = -1;
  if (command == SpawnParallelTaskManagerCmd) {
    dprintfx(D_FULLDEBUG, "%s The SpawnParallelTaskManagerCmd is received, No Need to receive task Id.\n", sid());
    // This launcher gets a 0 before it sends its command, and a second answer with the result
    // later.
    if (!reply(0)) return;
  }
  // reply leaves the stream in encode mode, so it is switched back before reading.
  s->decode();
  if (command == PassOpenSocketCmd && !s->routeInt(task_id)) {
    dprintfx(D_ALWAYS, "%s Cannot receive task id to start parallel task.\n", sid());
    return;
  }
  std::string cmd;
  if (!s->routeText(cmd, kMaxCommand)) {
    dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
    return;
  }
  s->skiprecord();

  TaskInstance* ti = nullptr;
  int result;
  {
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    result = slaveTaskFor(task_id, ti);
  }
  // The answer goes with no lock held; only this thread starts tasks, so
  // the instance is still free unless the step has ended meanwhile.
  if (!reply(result) || result != SLAVE_STARTED || !ti) return;
  std::lock_guard<DispatchLock> g(st->dispatch_lock);
  if (!stillFree(task_id, ti, "parallel")) return;

  std::vector<std::string> argv;
  TaskProcess* p = shellTask(ti, cmd, argv);
  // The launcher's connection goes in slot 0, the place of standard input; the other two carry no
  // descriptor.
  const int fds[3] = {s->get_fd(), -1, -1};
  if (p->setpenv(task_env, argv, 3, fds) != 0) {
    taskForkFailed(p);
    return;
  }
  taskForked(p);
  // The command is the launcher's text: the shell gets it unchanged, the log an escaped form.
  const std::string shown = escapeForLog(cmd);
  if (task_id == -1) {
    dprintfx(D_ALWAYS, "%s All parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
             shown.c_str(), int(p->pid), int(process_list.size()));
    status_mgr->allTasksStarted();
  } else {
    dprintfx(D_ALWAYS, "%s Parallel task started, task id = %d, command = %s (pid=%d process count=%d).\n", sid(),
             task_id, shown.c_str(), int(p->pid), int(process_list.size()));
    status_mgr->taskStarted(ti);
  }
}

void ParallelMgr::initTask(StarterProcess* p) {
  JobMgr::initTask(p);
  if (p->_type != StarterProcess::TASK) return;
  // A launcher's task starts in the step's initial folder (checked above).
  StepVars* sv = the_step->step_vars;
  const char* iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir.c_str();
  if (chdir(iwd) != 0) {
    // Left where it is: the check above reported a folder it cannot use.
  }
}

// Pairs pids with instances by position, leaving out negative ids: for ids -1, 0 and 1 the count
// must be 2, and pids[0] goes to task 0. The checks come before the clear, so a refused update
// keeps the old list.
bool ParallelMgr::updateTaskPids(const std::vector<int>& pids, int count) {
  std::vector<TaskInstance*> mine = localInstances();
  std::vector<TaskInstance*> tasks;
  for (TaskInstance* t : mine)
    if (t->task_id >= 0) tasks.push_back(t);
  if (count < 0 || size_t(count) != tasks.size() || pids.size() != size_t(count)) {
    dprintfx(D_ALWAYS, "%s The task pid update is refused: it names %d pids for %d task instances.\n", sid(), count,
             int(tasks.size()));
    return false;
  }
  task_pids.clear();
  for (size_t i = 0; i < tasks.size(); ++i) {
    task_pids.emplace_back(tasks[i]->task_id, pids[i]);
    dprintfx(D_FULLDEBUG, "%s Task %d has pid %d.\n", sid(), tasks[i]->task_id, pids[i]);
  }
  dprintfx(D_ALWAYS, "%s Received the pids of %d tasks.\n", sid(), count);
  return true;
}

// Removes the machine file before the base class clean-up; the name is empty where none was
// written.
void ParallelMgr::cleanupJob() {
  if (!machine_file_name.empty()) {
    dprintfx(D_FULLDEBUG, "%s: Removing machine file file: %s\n", "virtual void ParallelMgr::cleanupJob()",
             machine_file_name.c_str());
    ::unlink(machine_file_name.c_str());
  }
  JobMgr::cleanupJob();
}

void ParallelMgr::sendStartupMail() {
  std::unique_ptr<Mailer> m(startupMailHeader());
  std::string exe = master_task && master_task->task_vars ? master_task->task_vars->executable.c_str() : "";
  // The first instance of the master task names the master node; without one the line is left
  // blank.
  TaskInstance* ti = master_task && master_task->task_instances.size() > 0 ? master_task->task_instances[0] : nullptr;
  std::string master_host = ti ? (ti->machine ? ti->machine->name.c_str() : ti->machine_name.c_str()) : "";
  m->append_line("%18s %s\n", "Executable:", exe.c_str());
  m->append_line("%18s %s\n", "Job Step Type:", "Parallel");
  m->append_line("%18s %s\n", "Master node:", master_host.c_str());
  m->append_line("%18s %d\n", "Number of Nodes:", int(the_step ? the_step->nodes.size() : 0));
  // Taken from host_list, so it shows 0 unless buildHostList has filled the list on this machine.
  m->append_line("%18s %d\n", "Number of Tasks:", int(host_list.size()));
  m->send();
}

}  // namespace starter
