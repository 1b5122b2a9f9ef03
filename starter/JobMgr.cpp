// JobMgr: see JobMgr.h.
#include "starter/JobMgr.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnLimit.h"
#include "lib/net/VnSocket.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"

namespace {

// printf into a std::string.
template <class... A>
std::string fmt(const char* f, A... a) {
  int n = std::snprintf(nullptr, 0, f, a...);
  if (n <= 0) return "";
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), f, a...);
  s.resize(static_cast<size_t>(n));
  return s;
}

const char* sid() { return Starter::step_id.c_str(); }

// The step's umask text: the job model carries none, so the conventional
// mask 022 ("----W--W-") applies.
const char* const kDefaultUmaskText = "----W--W-";

void toRusage(const struct rusage& ru, Rusage& out) {
  out.ru_utime_sec = ru.ru_utime.tv_sec;
  out.ru_utime_usec = ru.ru_utime.tv_usec;
  out.ru_stime_sec = ru.ru_stime.tv_sec;
  out.ru_stime_usec = ru.ru_stime.tv_usec;
  out.ru_maxrss = ru.ru_maxrss;
  out.ru_minflt = ru.ru_minflt;
  out.ru_majflt = ru.ru_majflt;
  out.ru_inblock = ru.ru_inblock;
  out.ru_oublock = ru.ru_oublock;
  out.ru_nvcsw = ru.ru_nvcsw;
  out.ru_nivcsw = ru.ru_nivcsw;
}

}  // namespace

JobMgr::JobMgr(Job* job) : the_job(job), the_step(nullptr) {
  if (the_job && the_job->steps.size() > 0) the_step = the_job->steps[0];
  if (the_step)
    for (int n = 0; n < the_step->nodes.size() && !master_task; ++n)
      if (Node* node = the_step->nodes[n])
        for (int t = 0; t < node->tasks.size(); ++t)
          if (Task* task = node->tasks[t]; task && task->_task_type == Task::MASTER) {
            master_task = task;
            break;
          }
  Starter* st = Starter::theStarter;
  comp_name = st ? st->program_name.c_str() : "Varn_starter";
  host = VnSocket::localHostName();
}

JobMgr::~JobMgr() {
  if (own_status_rec) delete status_rec;
  if (the_job) the_job->rel_ref("JobMgr::~JobMgr");
}

// ---------------------------------------------------------------- status

Status* JobMgr::statusRec() {
  if (status_rec) return status_rec;
  if (the_step) {
    status_rec = the_step->findStatus(string(host.c_str()));
    if (!status_rec) {
      // The node daemon names this machine by the name it was given; one
      // status only is this machine's.
      UiLink<VnMachine>* c = nullptr;
      int n = 0;
      Status* only = nullptr;
      for (VnMachine* m = the_step->machine_status.next(c); m; m = the_step->machine_status.next(c)) {
        ++n;
        only = the_step->machine_status.attribute(c);
      }
      if (n == 1) status_rec = only;
    }
  }
  if (!status_rec) {
    status_rec = new Status();
    status_rec->machine_name = host.c_str();
    own_status_rec = true;
  }
  return status_rec;
}

void JobMgr::changeStepState(Status::state_code s) {
  Status* r = statusRec();
  dprintfx(D_DAEMON, "%s Step status changed from %s to %s.\n", sid(), Status::stateName(r->state),
           Status::stateName(s));
  r->setState(s);
}

int JobMgr::sendStatusStartd() {
  Starter* st = Starter::theStarter;
  if (!st || !the_step) return 1;
  auto* t = new StarterStatusOutboundTransaction(the_step->id().c_str(), *statusRec());
  t->get_ref("JobMgr::sendStatusStartd");
  int failed = st->enqueueToStartd(t);
  t->rel_ref("JobMgr::sendStatusStartd");
  return failed;
}

TaskEnd JobMgr::taskEnd(int w, const std::string& program, bool soft_exceeded, long long soft_cpu,
                        long long hard_cpu, long long soft_file, long long hard_file) {
  TaskEnd e;
  const char* cn = dprintf_command();
  int sig = w & 127, code = (w >> 8) & 255;
  switch (sig) {
    case 0:
      if (code != 0) {
        e.message = fmt("%s: The program, %s, exited normally and returned an exit code of %d.\n", cn,
                        program.c_str(), code);
        e.level = Status::MSG_INFO;
      }
      break;
    case SIGKILL:
    case SIGUSR1:
      break;
    case SIGXCPU:
      if (soft_exceeded) {
        e.task = TaskEnd::STATE_REMOVED;
      } else {
        e.message = fmt("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", cn, "cpu", soft_cpu,
                        hard_cpu);
        e.level = Status::MSG_ERROR;
      }
      break;
    case SIGXFSZ:
      e.message =
          fmt("%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n", cn, "file", soft_file, hard_file);
      e.level = Status::MSG_ERROR;
      break;
    default:
      e.message = fmt("%s: The program, %s, terminated with a signal %d.\n", cn, program.c_str(), sig);
      e.level = Status::MSG_ERROR;
      break;
  }
  return e;
}

void JobMgr::masterRunning() {
  ++tasks_started;
  dprintfx(D_FULLDEBUG, "%s taskStarted: number of started tasks = %d.\n", sid(), tasks_started);
  Status* r = statusRec();
  if (r->state == Status::STATE_RUNNING) return;
  r->start_time = static_cast<int>(time(nullptr));
  changeStepState(Status::STATE_RUNNING);
  sendStatusStartd();
}

void JobMgr::masterTaskCompleted(StarterProcess* p) {
  --tasks_started;
  int w = p->exit_status;
  Status* r = statusRec();
  r->completion_code = w;
  struct rusage ru;
  if (getrusage(RUSAGE_CHILDREN, &ru) == 0) toRusage(ru, r->step_rusage);
  dprintfx(D_ALWAYS, "%s Task exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), w & 127,
           (w & 128) ? 1 : 0, (w >> 8) & 255);
  if (master_terminated) return;
  master_terminated = true;
  StepVars* sv = the_step ? the_step->step_vars : nullptr;
  std::string program = master_task && master_task->task_vars ? master_task->task_vars->executable.c_str() : "";
  TaskEnd e = taskEnd(w, program, soft_limit_exceeded, sv ? sv->cpu_limit.soft_limit : -1,
                      sv ? sv->cpu_limit.hard_limit : -1, sv ? sv->file_limit.soft_limit : -1,
                      sv ? sv->file_limit.hard_limit : -1);
  if (!e.message.empty()) {
    r->setMessage(string(e.message.c_str()), e.level);
    dprintfx(D_ALWAYS, "%s %s", sid(), e.message.c_str());
  }
  Status::state_code next =
      e.task == TaskEnd::STATE_REMOVED ? Status::STATE_REMOVED : Status::STATE_COMPLETED;
  if (!r->isTerminated() && r->state != next) changeStepState(next);
}

// ---------------------------------------------------------------- set-up

int JobMgr::runJob() {
  statusRec();
  if (!master_task && the_step) {
    std::string what;
    for (int n = 0; n < the_step->nodes.size(); ++n)
      if (Node* node = the_step->nodes[n])
        for (int t = 0; t < node->tasks.size(); ++t)
          if (Task* task = node->tasks[t])
            what += " " + std::string(task->name.c_str()) + "(type " + std::to_string(int(task->_task_type)) + ")";
    dprintfx(D_ALWAYS, "%s The step runs no master task on this machine; its tasks:%s.\n", sid(), what.c_str());
  }
  Credential* c = the_job ? the_job->credential() : nullptr;
  if (!c || !the_step) {
    stepError(fmt("%s: Uid cannot be verified on %s.\n", comp_name.c_str(), host.c_str()), Status::STATE_REJECTED);
    return RC_FAIL;
  }
  if (c->uid == 0) {
    stepError(fmt("%s: Cannot run a job for root, uid=%d, gid=%d.\n", comp_name.c_str(), c->uid, c->gid),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  return continueSetup();
}

int JobMgr::continueSetup() {
  Starter* st = Starter::theStarter;
  std::string exec_dir = st && st->my_cluster ? st->my_cluster->execute_dir.c_str() : "";
  if (exec_dir.empty() || chdir(exec_dir.c_str()) != 0) {
    int e = errno;
    stepError(fmt("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", comp_name.c_str(),
                  "execute", exec_dir.c_str(), host.c_str(), int(geteuid()), e, std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  Credential* c = the_job->credential();
  std::string user = c->user_name.c_str();
  // The owner must be known here under the same name and ids.
  std::string why;
  if (owner.getCredentials(user.c_str()) != ProcessIdentity::CRED_OK)
    why = "The user " + user + " is not known on " + host + ".\n";
  else if (c->uid >= 0 && owner.uid != static_cast<uid_t>(c->uid))
    why = "The user " + user + " has uid " + std::to_string(owner.uid) + " on " + host + ", not " +
          std::to_string(c->uid) + ".\n";
  if (!why.empty()) {
    stepError(fmt("%s: Uid cannot be verified on %s.\n", comp_name.c_str(), host.c_str()) + why,
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  if (owner.uid == 0) {
    stepError(fmt("%s: Cannot run a job for root, uid=%d, gid=%d.\n", comp_name.c_str(), int(owner.uid),
                  int(owner.gid)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  if (c->gid >= 0 && static_cast<gid_t>(c->gid) != owner.gid) {
    // Another group of the user's own is accepted; any other is not.
    bool member = std::find(owner.groups.begin(), owner.groups.end(), static_cast<gid_t>(c->gid)) !=
                  owner.groups.end();
    if (!member || !getgrgid(static_cast<gid_t>(c->gid))) {
      stepError(fmt("%s: Gid cannot be verified on %s.\n", comp_name.c_str(), host.c_str()) + "The user " + user +
                    " is not a member of group " + std::to_string(c->gid) + " on " + host + ".\n",
                Status::STATE_REJECTED);
      return RC_FAIL;
    }
    owner.gid = static_cast<gid_t>(c->gid);
  }
  if (master_task && the_job->job_type == Job::BATCH && masterSetup() == RC_FAIL) return RC_FAIL;
  // No user environment prolog in this system: the prologs are complete.
  return prologsComplete() == RC_FAIL ? RC_FAIL : RC_OK;
}

int JobMgr::masterSetup() {
  Starter* st = Starter::theStarter;
  std::string exec_dir = st && st->my_cluster ? st->my_cluster->execute_dir.c_str() : "";
  run_dir = exec_dir + "/" + the_step->id().c_str();
  dprintfx(D_ALWAYS, "%s run_dir = %s\n", sid(), run_dir.c_str());
  // The job-queue daemon of this system keeps no executable to hand out:
  // the master task runs its executable where the job names it.
  if (master_task && master_task->task_vars) long_name = master_task->task_vars->executable.c_str();
  auto fail = [&](const char* what, int e) {
    stepError(fmt("%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", comp_name.c_str(), what,
                  run_dir.c_str(), host.c_str(), int(geteuid()), e, std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  };
  struct stat sb;
  if (::lstat(run_dir.c_str(), &sb) == 0) {
    // Only a directory of the owner's, never a link, is reused.
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != owner.uid) return fail("run", EEXIST);
    dprintfx(D_ALWAYS, "%s The execute directory %s\n\talready exists from a previous run.\n", sid(),
             run_dir.c_str());
    dprintfx(D_ALWAYS, "\tReusing the directory\n");
  } else {
    if (::mkdir(run_dir.c_str(), 0700) != 0) return fail("run", errno);
    int fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("run", errno);
    int rc = fchown(fd, owner.uid, owner.gid);
    int e = errno;
    ::close(fd);
    if (rc != 0) return fail("run", e);
  }
  if (chdir(run_dir.c_str()) != 0) {
    int e = errno;
    stepError(fmt("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n", comp_name.c_str(), "run",
                  run_dir.c_str(), host.c_str(), int(geteuid()), e, std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  return RC_OK;
}

int JobMgr::prologsComplete() { return setupComplete(); }

int JobMgr::setupComplete() {
  changeStepState(Status::STATE_READY);
  sendStatusStartd();
  if (the_job->job_type != Job::BATCH) return RC_OK;
  return runMaster();
}

int JobMgr::runMaster() {
  if (!master_task) return RC_OK;
  TaskInstance* ti = master_task->task_instances.size() > 0 ? master_task->task_instances[0] : nullptr;
  auto* p = new TaskProcess(StarterProcess::MASTER_TASK, this, ti);
  StepVars* sv = the_step->step_vars;
  std::string shell = sv && !sv->shell.empty() ? sv->shell.c_str() : "/bin/sh";
  std::string args = master_task->task_vars ? master_task->task_vars->exec_args.c_str() : "";
  std::string text = "exec " + long_name + " " + args;
  p->task_cmd = long_name;
  std::vector<std::string> argv = {shell, "-c", text};

  // The task's environment: the login entries, the step's own entries, the
  // step's variables and its working directory.
  task_env.clear();
  std::string iwd = sv ? sv->iwd.c_str() : "";
  if (iwd.empty()) iwd = owner.home_dir;
  auto put = [&](const std::string& name, const std::string& value) {
    std::string key = name + "=";
    for (std::string& e : task_env)
      if (e.rfind(key, 0) == 0) {
        e = key + value;
        return;
      }
    task_env.push_back(key + value);
  };
  put("USER", owner.user_name);
  put("LOGNAME", owner.user_name);
  put("HOME", owner.home_dir);
  put("PATH", "/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11");
  put("SHELL", shell);
  if (sv)
    for (int i = 0; i < sv->environment.count; ++i) {
      std::string e = sv->environment.rep[i].c_str();
      size_t eq = e.find('=');
      if (eq != std::string::npos && eq > 0) put(e.substr(0, eq), e.substr(eq + 1));
    }
  put("VARN_STEP_ID", the_step->id().c_str());
  put("VARN_JOB_ID", the_job->job_id.c_str());
  put("PWD", iwd);

  dprintfx(D_DAEMON, "%s Using setpenv to start task, \"%s %s %s\", for user %s.\n", sid(), argv[0].c_str(),
           argv[1].c_str(), argv[2].c_str(), owner.user_name.c_str());
  if (p->setpenv(task_env, argv) != 0) {
    int e = errno;
    delete p;
    stepError(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "main task", e,
                  std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  process_list.insert(process_list.begin(), p);
  dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", sid(), int(p->pid),
           int(process_list.size()));
  masterRunning();
  return RC_OK;
}

// ---------------------------------------------------------------- ending

void JobMgr::stepError(const std::string& msg, Status::state_code state) {
  dprintfx(D_DAEMON, "%s Jop step is being terminated (process count = %d).\n", sid(), int(process_list.size()));
  if (state == Status::STATE_REJECTED && tasks_started >= 2) state = Status::STATE_VACATED;
  Status* r = statusRec();
  changeStepState(state);
  if (!msg.empty()) {
    r->setMessage(string(msg.c_str()), Status::MSG_ERROR);
    dprintfx(D_ALWAYS, "%s %s", sid(), msg.c_str());
  }
  master_terminated = true;
  terminateStep(SIGTERM);
}

void JobMgr::vacateOrder() {
  Status* r = statusRec();
  if (r->isTerminated()) {
    dprintfx(D_DAEMON, "%s Vacate order is being ignored, step is already in a terminated state (%s).\n", sid(),
             r->stateName());
    return;
  }
  std::string msg = fmt("%s: Received vacate order, step will be terminated.\n", comp_name.c_str());
  changeStepState(Status::STATE_VACATED);
  r->setMessage(string(msg.c_str()), Status::MSG_ERROR);
  dprintfx(D_ALWAYS, "%s %s", sid(), msg.c_str());
  master_terminated = true;
  terminateStep(SIGTERM);
}

void JobMgr::terminateStep(int sig) {
  if (!process_list.empty()) {
    terminateTasks(sig);
    return;
  }
  cleanupJob();
}

void JobMgr::terminateTasks(int sig) {
  for (StarterProcess* p : process_list) p->signalProcessGroup(sig);
}

void SerialMgr::terminateTasks(int sig) {
  for (StarterProcess* p : process_list)
    if (p->_type == StarterProcess::MASTER_TASK) {
      dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id.c_str(), sig,
               int(p->pid));
      p->signalProcessGroup(sig);
      return;
    }
}

void JobMgr::childEnded(StarterProcess* p) {
  auto it = std::find(process_list.begin(), process_list.end(), p);
  if (it != process_list.end()) process_list.erase(it);
  if (p->startup_failed) childStartupFailure(p, p->startup_message);
  if (p->_type == StarterProcess::MASTER_TASK) masterTaskExit(p);
}

void JobMgr::childStartupFailure(StarterProcess* p, const std::string& msg) {
  // A task that could not start: rejected while it was the only one.
  Status::state_code s = tasks_started >= 2 ? Status::STATE_REMOVED : Status::STATE_REJECTED;
  if (p->_type != StarterProcess::MASTER_TASK && p->_type != StarterProcess::TASK &&
      p->_type != StarterProcess::SSHD)
    s = Status::STATE_REJECTED;
  --tasks_started;
  stepError(msg, s);
}

void JobMgr::masterTaskExit(StarterProcess* p) {
  dprintfx(D_DAEMON, "%s Task process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  masterTaskCompleted(p);
  taskCompletes();
}

void JobMgr::cleanupJob() {
  if (completing) return;
  completing = true;
  // No user environment epilog and no epilog in this system: the step is
  // complete.
  stepComplete();
}

void JobMgr::stepComplete() {
  Status* r = statusRec();
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) == 0) toRusage(ru, r->starter_rusage);
  if (!r->isTerminated()) changeStepState(Status::STATE_COMPLETED);
  int failed = sendStatusStartd();
  if (failed) dprintfx(D_ALWAYS, "%s The final status %s could not be sent to the Startd.\n", sid(), r->stateName());
  if (Starter* st = Starter::theStarter) st->exit(Starter::EXIT_OK);
}

// ---------------------------------------------------------------- child side

mode_t JobMgr::umaskFromText(const std::string& text) {
  mode_t m = 0;
  for (size_t i = 0; i < 9 && i < text.size(); ++i) {
    char want = "RWX"[i % 3];
    if (text[i] == want) m |= static_cast<mode_t>(0400 >> i);
  }
  return m;
}

void JobMgr::setUmask() { ::umask(umaskFromText(kDefaultUmaskText)); }

void JobMgr::initializeChild(StarterProcess* p) {
  switch (p->_type) {
    case StarterProcess::MASTER_TASK:
      initMasterTask(p);
      break;
    case StarterProcess::TASK:
      initTask(p);
      break;
    default:
      break;
  }
}

void JobMgr::initMasterTask(StarterProcess* p) {
  StepVars* sv = the_step->step_vars;
  initTask(p);
  std::string iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
  if (chdir(iwd.c_str()) != 0) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                comp_name.c_str(), "initial working", iwd.c_str(), host.c_str(), int(geteuid()), e,
                                std::strerror(e)));
  }
  if (sv) setupIO(p, *sv);
  // The command must be there for its owner to run.
  std::string cmd = p->command;
  if (StarterProcess::pwd_check(task_env, cmd, pwd_message) == 1) p->exec_failure(cmd, pwd_message);
  if (!long_name.empty() && ::access(long_name.c_str(), X_OK) != 0) p->exec_failure(long_name + " ", "");
}

void JobMgr::initTask(StarterProcess* p) {
  StepVars* sv = the_step->step_vars;
  setpgid(0, getpid());
  if (sv) setProcessLimits(p, *sv);
  if (owner.setGroups() != ProcessIdentity::CRED_OK) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Unable to set uid for user.\n", comp_name.c_str()) +
                            ProcessIdentity::errorMsg(ProcessIdentity::GROUPS_NOT_SET) + " errno=" +
                            std::to_string(e) + " [" + std::strerror(e) + "]\n");
  }
  setUmask();
  struct rlimit saved[RLIM_NLIMITS];
  bool all_saved = true;
  for (int r = 0; r < RLIM_NLIMITS; ++r)
    if (getrlimit(static_cast<__rlimit_resource>(r), &saved[r]) != 0) all_saved = false;
  int rc = owner.setProcessCredentials();
  if (rc != ProcessIdentity::CRED_OK) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Unable to set uid for user.\n", comp_name.c_str()) +
                            ProcessIdentity::errorMsg(rc) + " errno=" + std::to_string(e) + " [" +
                            std::strerror(e) + "]\n");
  }
  if (all_saved) {
    std::string iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
    if (::access(iwd.c_str(), R_OK | X_OK) != 0) {
      int e = errno;
      p->reportStartupFailure(fmt("%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                                  comp_name.c_str(), "initial working", iwd.c_str(), host.c_str(), int(geteuid()),
                                  e, std::strerror(e)));
    }
    // The change of identity never widens a limit.
    for (int r = 0; r < RLIM_NLIMITS; ++r) {
      struct rlimit now;
      if (getrlimit(static_cast<__rlimit_resource>(r), &now) != 0) continue;
      bool lower = false;
      if (now.rlim_cur > saved[r].rlim_cur) now.rlim_cur = saved[r].rlim_cur, lower = true;
      if (now.rlim_max > saved[r].rlim_max) now.rlim_max = saved[r].rlim_max, lower = true;
      if (lower) setrlimit(static_cast<__rlimit_resource>(r), &now);
    }
  }
}

void JobMgr::setProcessLimits(StarterProcess* p, StepVars& sv) {
  if (geteuid() != 0) setreuid(0, 0);
  // Everything unlimited first, then the step's own limits.
  const int all[] = {RLIMIT_CPU,     RLIMIT_CORE,   RLIMIT_AS,    RLIMIT_DATA, RLIMIT_FSIZE, RLIMIT_LOCKS,
                     RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC, RLIMIT_RSS,  RLIMIT_STACK};
  for (int r : all) {
    struct rlimit inf = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(static_cast<__rlimit_resource>(r), &inf) != 0 && r == RLIMIT_NOFILE) {
      // The kernel caps open files: take the highest it allows.
      struct rlimit cur;
      if (getrlimit(RLIMIT_NOFILE, &cur) == 0) {
        cur.rlim_cur = cur.rlim_max;
        setrlimit(RLIMIT_NOFILE, &cur);
      }
    }
  }
  for (const ProcessLimit* l : {&sv.core_limit, &sv.cpu_limit, &sv.data_limit, &sv.as_limit, &sv.nproc_limit,
                                &sv.memlock_limit, &sv.locks_limit, &sv.nofile_limit, &sv.file_limit,
                                &sv.rss_limit, &sv.stack_limit})
    setLimit(p, *l);
}

void JobMgr::setLimit(StarterProcess* p, const ProcessLimit& l) {
  if (!l.isSet()) return;
  int r = -1;
  switch (l.kind) {
    case VnLimit::LIMIT_CPU: r = RLIMIT_CPU; break;
    case VnLimit::LIMIT_FILE: r = RLIMIT_FSIZE; break;
    case VnLimit::LIMIT_DATA: r = RLIMIT_DATA; break;
    case VnLimit::LIMIT_STACK: r = RLIMIT_STACK; break;
    case VnLimit::LIMIT_CORE: r = RLIMIT_CORE; break;
    case VnLimit::LIMIT_RSS: r = RLIMIT_RSS; break;
    case VnLimit::LIMIT_AS: r = RLIMIT_AS; break;
    case VnLimit::LIMIT_NPROC: r = RLIMIT_NPROC; break;
    case VnLimit::LIMIT_MEMLOCK: r = RLIMIT_MEMLOCK; break;
    case VnLimit::LIMIT_LOCKS: r = RLIMIT_LOCKS; break;
    case VnLimit::LIMIT_NOFILE: r = RLIMIT_NOFILE; break;
    default: return;
  }
  struct rlimit cur;
  if (getrlimit(static_cast<__rlimit_resource>(r), &cur) != 0) cur.rlim_cur = cur.rlim_max = RLIM_INFINITY;
  struct rlimit want = cur;
  if (l.hard_limit >= 0) want.rlim_max = static_cast<rlim_t>(l.hard_limit);
  if (l.soft_limit >= 0) want.rlim_cur = static_cast<rlim_t>(l.soft_limit);
  else if (l.hard_limit >= 0) want.rlim_cur = want.rlim_max;
  if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
  if (setrlimit(static_cast<__rlimit_resource>(r), &want) != 0) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Unable to set %s limit for user.\n", comp_name.c_str(), l.name_label.c_str()) +
                            "setrlimit errno=" + std::to_string(e) + " [" + std::strerror(e) + "]\n");
  }
}

void JobMgr::setStdio(StarterProcess* p, StepVars& sv, trunc_flag how) {
  std::string in = sv.input.c_str(), out = sv.output.c_str(), err = sv.error.c_str();
  std::string iwd = !sv.iwd.empty() ? sv.iwd.c_str() : owner.home_dir;
  if (in.empty()) in = "/dev/null";
  if (out.empty()) out = "/dev/null";
  if (err.empty()) err = "/dev/null";
  int flags = O_WRONLY | O_CREAT;
  if (how == TRUNC_FILE) flags |= O_TRUNC;
  if (how == APPEND_FILE) flags |= O_APPEND;
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  openStd(p, 0, iwd, in, O_RDONLY);
  openStd(p, 1, iwd, out, flags);
  if (err == out) {
    dup2(1, 2);
  } else {
    openStd(p, 2, iwd, err, flags);
  }
}

void JobMgr::openStd(StarterProcess* p, int fd, const std::string& dir, const std::string& name, int flags) {
  std::string path = !name.empty() && name[0] == '/' ? name : dir + "/" + name;
  int got = ::open(path.c_str(), flags, 0600);
  if (got < 0) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", comp_name.c_str(),
                                path.c_str(), unsigned(flags), e, std::strerror(e)));
  }
  if (got != fd) {
    dup2(got, fd);
    ::close(got);
  }
}
