// MpichMgr: see MpichMgr.h.
#include "starter/MpichMgr.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/NetProcess.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "starter/MpichTransactions.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

const char* sid() { return Starter::step_id.c_str(); }

int termSig(unsigned status) { return int(status & 127); }

}  // namespace

MpichMgr::~MpichMgr() {
  if (local_socket >= 0) ::close(local_socket);
}

int MpichMgr::requestAnswer(bool terminated, bool preempted, bool instance_ready) {
  if (terminated) return MPICH_TERMINATED;
  if (preempted) return MPICH_DROPPED;
  return instance_ready ? MPICH_STARTED : MPICH_NONE_READY;
}

MpichMgr::TaskEnd MpichMgr::taskEnd(const std::string& program, unsigned task_id, unsigned status,
                                    const std::string& from, int soft_limit) {
  TaskEnd e;
  const int sig = termSig(status);
  const char* p = program.c_str();
  const int id = int(task_id);
  if (sig == SIGXCPU) {
    dprintfx(D_DAEMON, "%s: The Task, %d, Limit exceeded.\n", p, id);
    if (soft_limit != 0)
      e.message = fmt("%s: The Task, %d, on node (%s) is terminated due to Limits exceeded.\n", p, id, from.c_str());
    else
      e.counted = true;
  } else if (sig == SIGXFSZ) {
    dprintfx(D_DAEMON, "%s: The Task, %d, Size Limit exceeded.\n", p, id);
    e.counted = true;
  } else if (sig != 0 && (status & 128)) {
    e.message = fmt("%s: The Task, %d,  on node (%s) core dumped.\n", p, id, from.c_str());
  } else if (sig != 0) {
    e.message = fmt("%s: The Task, %d,  on node (%s) is terminated with a signal %d.\n", p, id, from.c_str(), sig);
  } else {
    dprintfx(D_DAEMON, "%s: The Task, %d, completed normally.\n", p, id);
    e.counted = true;
  }
  return e;
}

void MpichMgr::removeOldFile(const std::string& name, const char* what) {
  if (name.empty()) return;
  StepVars* sv = the_step->step_vars;
  std::string iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
  std::string path = name[0] == '/' ? name : iwd + "/" + name;
  if (path == "/dev/null") return;
  static const char* fn = "virtual int MpichMgr::masterSetup(VnMachine*)";
  dprintfx(D_FULLDEBUG, "%s: Remove the %s file (%s).\n", fn, what, path.c_str());
  // Removed as the owner: a name of the job's never removes a file the
  // owner could not remove.
  int rc = -1, e = 0;
  if (NetProcess::setEuid(static_cast<unsigned>(owner.uid)) == 0) {
    rc = ::unlink(path.c_str());
    e = errno;
    NetProcess::unsetEuid();
  }
  if (rc != 0 && e == ENOENT) dprintfx(D_FULLDEBUG, "%s: The %s file (%s) does not exits.\n", fn, what, path.c_str());
}

int MpichMgr::masterSetup() {
  if (JobMgr::masterSetup() == RC_FAIL) return RC_FAIL;
  static const char* fn = "virtual int MpichMgr::masterSetup(VnMachine*)";
  Starter* st = Starter::theStarter;
  int port = st ? st->enableMasterListenSocket() : -1;
  if (port <= 0) {
    stepError(fmt("%s: Cannot setup Master listen Port.\n", comp_name.c_str()), Status::STATE_REJECTED);
    return RC_FAIL;
  }
  master_listen_port = port;
  auto* t = new MpichReadyOutboundTransaction(the_step->id().c_str(), port);
  t->get_ref("MpichMgr::masterSetup");
  int failed;
  {
    fwork::ControlReleased released;
    failed = runToSchedd(the_job->schedd_host.c_str(), st && st->my_cluster ? st->my_cluster->schedd_stream_port : 0,
                         t);
  }
  t->rel_ref("MpichMgr::masterSetup");
  if (failed) {
    stepError(fmt("%s: Cannot send Master listen Port to the schedd.\n", comp_name.c_str()), Status::STATE_REJECTED);
    return RC_FAIL;
  }
  dprintfx(D_DAEMON, "%s: Mpich Master Port is %d.\n", fn, port);
  if (StepVars* sv = the_step->step_vars) {
    removeOldFile(sv->output.c_str(), "output");
    if (sv->error != sv->output) removeOldFile(sv->error.c_str(), "error");
  }
  return RC_OK;
}

int MpichMgr::setupComplete() {
  if (ParallelMgr::setupComplete() != RC_OK) return RC_FAIL;
  Starter* st = Starter::theStarter;
  env.addUserVar("VARN_TOTAL_TASKS=" + std::to_string(total_task_count), recorder());
  env.addUserVar(std::string("VARN_COMM_DIR=") + (st && st->my_cluster ? st->my_cluster->comm_dir.c_str() : ""),
                 recorder());
  return RC_OK;
}

void MpichMgr::setMasterHostPort(const std::string& h, int port) {
  master_listen_port = port;
  master_host = h;
  dprintfx(D_DAEMON, "%s: Mpich Master Host Name is %s , master_port number %d.\n",
           "virtual void MpichMgr::setMasterHostPort(String, int)", escapeForLog(h).c_str(), port);
}

void MpichMgr::runPassedConnection(int fd, int command) {
  if (command == SpawnMpichParallelTaskCmd) {
    runSlaveTask(fd);
    return;
  }
  dprintfx(D_ALWAYS, "%s invalid command code is received .\n", sid());
  ::close(fd);
}

void MpichMgr::runSlaveTask(int fd) {
  static const char* fn = "virtual void MpichMgr::runSlaveTask(int, int)";
  Starter* st = Starter::theStarter;
  std::unique_ptr<VnStream> s(VnStream::connected(fd));
  s->setTimeout(kPassedReadSeconds * 1000);
  auto send = [&](int v) {
    s->encode();
    return s->route(v) && s->endofrecord(1);
  };
  bool master = false;
  {
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    Status* r = status_mgr->statusRec();
    int early = requestAnswer(r && r->isTerminated(), r && r->state == Status::STATE_PREEMPTED, true);
    if (early == MPICH_TERMINATED) {
      send(MPICH_TERMINATED);
      return;
    }
    if (early == MPICH_DROPPED) {
      dprintfx(D_FULLDEBUG, "%s state is PREEMPTED, returning\n", fn);
      return;
    }
    master = master_task != nullptr;
  }
  if (!send(master ? 1 : 0)) return;
  s->decode();
  int mpid = -1;
  if (master && !s->routeInt(mpid)) {
    dprintfx(D_ALWAYS, "%s Cannot receive the Manager Pid .\n", sid());
    return;
  }
  std::string cmd;
  if (!s->routeText(cmd, kMaxCommand)) {
    dprintfx(D_ALWAYS, "%s Cannot receive command to start parallel task.\n", sid());
    return;
  }
  int io_flag = 0;
  if (!s->routeInt(io_flag)) {
    dprintfx(D_ALWAYS, "%s Cannot receive IO flag to start parallel task.\n", sid());
    return;
  }
  s->skiprecord();

  TaskInstance* ti = nullptr;
  int result;
  {
    std::lock_guard<DispatchLock> g(st->dispatch_lock);
    if (master) manager_pid = mpid;
    Status* r = status_mgr->statusRec();
    int free_at = slaveTaskFor(-1, ti);
    result = requestAnswer(r && r->isTerminated(), false, free_at == SLAVE_STARTED && ti);
    if (result != MPICH_STARTED) ti = nullptr;
  }
  // Only this thread starts tasks: the instance stays free unless the
  // step ends meanwhile (checked again below).
  if (!send(result) || result != MPICH_STARTED) return;
  std::lock_guard<DispatchLock> g(st->dispatch_lock);
  if (!stillFree(-1, ti, "MPICH")) return;
  std::vector<std::string> argv;
  TaskProcess* p = shellTask(ti, cmd, argv);
  int rc;
  if (io_flag == 0) {
    task_stdio_to_files = true;
    rc = p->setpenv(task_env, argv, -1, nullptr);
    // The master's first such connection stays open to the step's end.
    if (master && local_socket < 0) local_socket = ::dup(s->get_fd());
  } else {
    const int fds[3] = {s->get_fd(), s->get_fd(), s->get_fd()};
    rc = p->setpenv(task_env, argv, 3, fds);
  }
  if (rc != 0) {
    taskForkFailed(p);
    return;
  }
  if (master) dprintfx(D_ALWAYS, "%s Mpich  parallel manager process Id = %d.\n", sid(), manager_pid);
  taskForked(p);
  dprintfx(D_ALWAYS, "%s Mpich  parallel task started, command = %s (pid=%d process count=%d).\n", sid(),
           escapeForLog(cmd).c_str(), int(p->pid), int(process_list.size()));
  status_mgr->mpichTaskStarted(ti);
}

void MpichMgr::initTask(StarterProcess* p) {
  ParallelMgr::initTask(p);
  if (p->_type != StarterProcess::TASK || !task_stdio_to_files) return;
  if (StepVars* sv = the_step->step_vars) setStdio(p, *sv, APPEND_FILE);
}

void MpichMgr::taskExit(StarterProcess* p) {
  static const char* fn = "virtual void MpichMgr::taskExit(StarterProcess*)";
  auto* tp = dynamic_cast<TaskProcess*>(p);
  const int task_id = tp && tp->task_inst ? tp->task_inst->task_id : -1;
  const unsigned status = unsigned(p->exit_status);
  // childEnded took it out of the process list; the process object is
  // not this manager's to free.
  dprintfx(D_DAEMON, "%s: %s Task process (%d) exited, process_count=%d, task id=%d.\n", fn, sid(), int(p->pid),
           int(process_list.size()), task_id);
  StatusMgr::ChildEnd end;
  end.wait_status = p->exit_status;
  end.task_inst = tp ? tp->task_inst : nullptr;
  if (tp) end.command = tp->task_cmd;
  Rusage usage;
  childrenUsageSince(usage);
  end.usage = &usage;
  status_mgr->taskCompleted(end);
  Status* r = status_mgr->statusRec();
  const bool terminated = r && r->isTerminated();
  const int soft = status_mgr->soft_limit_exceeded ? 1 : 0;
  if (master_task) {
    if (!terminated) {
      dprintfx(D_FULLDEBUG, "%s: Calling processTaskStatus() for tasks exit on Master.\n", sid());
      processTaskStatus(unsigned(task_id), status, host, soft);
    }
  } else if (terminated) {
    dprintfx(D_FULLDEBUG, "%s: NOT sending completion status to master because step was terminated.\n", sid());
  } else if (master_host.empty() || master_listen_port <= 0) {
    dprintfx(D_ALWAYS, "%s: NOT sending completion status to master. The master machine is not set.\n", sid());
  } else {
    auto* t = new SendTaskStatusOutboundTransaction(sid(), task_id, int(status), soft);
    t->get_ref("MpichMgr::taskExit");
    int failed;
    {
      fwork::ControlReleased released;
      failed = runToSchedd(master_host, master_listen_port, t, "the master starter");
    }
    t->rel_ref("MpichMgr::taskExit");
    // The master cannot count this end: this machine's part is removed.
    if (failed) removeOrder();
  }
  taskCompletes();
}

void MpichMgr::masterTaskExit(StarterProcess* p) {
  // The master task ended by the signal that ended the manager here.
  if (step_completed && WIFSIGNALED(p->exit_status)) p->exit_status = 0;
  ParallelMgr::masterTaskExit(p);
}

bool MpichMgr::stepMachine(const std::string& from) const {
  if (from.empty()) return false;
  for (const std::string& h : host_list)
    if (Machine::nameCompare(string(h.c_str()), string(from.c_str())) == 0) return true;
  return Machine::nameCompare(string(host.c_str()), string(from.c_str())) == 0;
}

void MpichMgr::processTaskStatus(unsigned task_id, unsigned status, const std::string& from, int soft_limit) {
  Starter* st = Starter::theStarter;
  const std::string program = st ? st->program_name.c_str() : "Varn_starter";
  const std::string shown = escapeForLog(from);
  dprintfx(D_DAEMON, "%s: %s Task (%d) exited on (%s), termsig = %d, coredump = %d, retcode = %d\n",
           "virtual void MpichMgr::processTaskStatus(unsigned int, unsigned int, String, int)", sid(), int(task_id),
           shown.c_str(), int(status & 127), int(status & 128), int((status >> 8) & 255));
  TaskEnd e = taskEnd(program, task_id, status, shown, soft_limit);
  if (!e.message.empty()) removeStep(e.message);
  if (!e.counted) return;
  if (!counted_tasks.insert(task_id).second) {
    dprintfx(D_ALWAYS, "%s The end of task %d was counted already.\n", sid(), int(task_id));
    return;
  }
  ++completed_task_count;
  if (completed_task_count >= total_task_count) completeMpichStep();
}

void MpichMgr::removeStep(const std::string& message) {
  if (step_term_sent_to_schedd) return;
  step_term_sent_to_schedd = true;
  Starter* st = Starter::theStarter;
  auto* t = new MpichTerminateStepOutboundTransaction(sid(), message);
  t->get_ref("MpichMgr::removeStep");
  {
    fwork::ControlReleased released;
    runToSchedd(the_job->schedd_host.c_str(), st && st->my_cluster ? st->my_cluster->schedd_stream_port : 0, t);
  }
  t->rel_ref("MpichMgr::removeStep");
}

bool MpichMgr::descendantOf(int pid, int ancestor) {
  if (pid <= 1 || ancestor <= 0) return false;
  for (int at = pid, hops = 0; at > 1 && hops < 4096; ++hops) {
    std::ifstream f("/proc/" + std::to_string(at) + "/stat");
    std::string text;
    if (!std::getline(f, text)) return false;
    // "pid (comm) state ppid ...": the name may hold blanks and ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = -1;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
    if (ppid == ancestor) return true;
    at = ppid;
  }
  return false;
}

bool MpichMgr::stepProcess(int pid, int ancestor, const std::vector<int>& tracked) {
  if (pid <= 1) return false;
  for (int t : tracked)
    if (t == pid) return true;
  return descendantOf(pid, ancestor);
}

void MpichMgr::completeMpichStep() {
  if (local_socket > 0) {
    ::close(local_socket);
    local_socket = -1;
  }
  if (task_stdio_to_files && manager_pid >= 1) {
    // The pid is the launcher's word: only a process of this step is
    // signalled, and as the owner.
    if (!stepProcess(manager_pid, int(getpid()), StarterProcess::trackedPids())) {
      dprintfx(D_ALWAYS, "%s The MPICH manager pid %d is not a process of this step: it is not signalled.\n", sid(),
               manager_pid);
    } else if (::syscall(SYS_setresuid, owner.uid, owner.uid, 0) == 0) {
      // This thread alone becomes the owner (real and effective), so the
      // kernel lets through only what the owner may signal.
      const bool leader = getpgid(manager_pid) == manager_pid;
      const int target = leader ? -manager_pid : manager_pid;
      ::kill(target, SIGCONT);
      ::kill(target, SIGTERM);
      if (::syscall(SYS_setresuid, 0, 0, 0) != 0)
        dprintfx(D_ALWAYS, "%s Cannot take back root after signalling the MPICH manager, errno=%d.\n", sid(), errno);
      dprintfx(D_FULLDEBUG, "%s The MPICH manager %s %d got SIGCONT and SIGTERM.\n", sid(),
               leader ? "group" : "process", manager_pid);
    }
  }
  task_stdio_to_files = false;
  completed_task_count = 0;
  counted_tasks.clear();
  step_completed = true;
}

void MpichMgr::readyTasks() { status_mgr->readyMpichTasks(); }

void MpichMgr::cleanupJob() {
  if (!machine_file_name.empty())
    dprintfx(D_FULLDEBUG, "%s: Removing machine file file: %s\n", "virtual void MpichMgr::cleanupJob()",
             machine_file_name.c_str());
  if (local_socket >= 0) {
    ::close(local_socket);
    local_socket = -1;
  }
  ParallelMgr::cleanupJob();
}

void MpichMgr::sendStartupMail() {
  std::unique_ptr<Mailer> m(startupMailHeader());
  std::string exe = master_task && master_task->task_vars ? master_task->task_vars->executable.c_str() : "";
  m->append_line("%18s %s\n", "Executable:", exe.c_str());
  m->append_line("%18s %s\n", "Job Step Type:", "MPICH Parallel");
  m->append_line("%18s %d\n", "Number of Tasks:", int(host_list.size()));
  m->append_line("%-30.30s\n", "Host Name:");
  m->append_line("%-30.30s\n", "------------------------------");
  for (const std::string& h : host_list) m->append_line("%-30s\n", h.c_str());
  m->send();
}

}  // namespace starter
