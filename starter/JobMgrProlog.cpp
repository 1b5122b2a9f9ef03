// JobMgrProlog: the programs the starter runs around a step's tasks (the
// administrator's prolog and epilog, the user environment prolog and
// epilog), the privilege check's answer, the removal of an empty standard
// error file before the epilog, and the mail that tells the user that the
// step has started.
// Input:  the cluster configuration (JOB_PROLOG, JOB_USER_PROLOG,
//         JOB_USER_EPILOG, JOB_EPILOG, JOB_PROLOG_TIME_LIMIT, the
//         administrator VarnUserid), the step, the environment.
// Action: one of these children runs at a time, the first entry of the
//         process list.  The administrator's programs run as the
//         administrator in the administrator's home folder with /dev/null
//         as their standard files; the user's run as the step's owner.  The
//         end of each child is a link of the set-up chain: the prolog's end
//         goes on with continueSetup (or straight to the epilog), the user
//         environment prolog's with prologsComplete (or the way out), the
//         user environment epilog's with the epilog, the epilog's with the
//         step's end.  A prolog or epilog still running at its time limit
//         gets SIGTERM, and SIGKILL kGraceMs later.
// Caveat: everything runs under the starter's dispatch lock; the child-side
//         operations run between fork and exec and write no log.
#include <errno.h>
#include <fcntl.h>
#include <shadow.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/process/LocalMailer.h"
#include "lib/process/NetProcess.h"
#include "lib/process/TrustedProgram.h"
#include "lib/thread/IntervalTimer.h"
#include "starter/ForwardMailer.h"
#include "starter/JobMgr.h"
#include "starter/PrologProcess.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

const char* sid() { return Starter::step_id.c_str(); }

VnCluster* cluster() {
  Starter* st = Starter::theStarter;
  return st ? st->my_cluster : nullptr;
}

std::string configured(string VnCluster::*which) {
  VnCluster* c = cluster();
  return c ? std::string((c->*which).c_str()) : std::string();
}

constexpr int kGraceMs = 10000;

// Whether the administrator's `program` may run: it and its folders belong
// to root, the daemon user or an administrator and only they may write
// them; else `why` names the file.
bool adminProgramTrusted(const std::string& program, std::string& why) {
  std::vector<uid_t> owners;
  const uid_t d = Starter::daemonUid();
  if (d != static_cast<uid_t>(-1)) owners.push_back(d);
  if (VnCluster* c = cluster())
    for (int i = 0; i < c->admin_list.count; ++i) {
      uid_t u = trusted::uidOf(c->admin_list.rep[i].c_str());
      if (u != static_cast<uid_t>(-1)) owners.push_back(u);
    }
  return trusted::programIsTrusted(program, owners, why);
}

}  // namespace

// ---------------------------------------------------------------- time limit

// Ends a prolog or epilog that runs past its time limit: SIGTERM to its
// process group, then SIGKILL every kGraceMs while it is still there.
class PrologTimer : public IntervalTimer {
 public:
  explicit PrologTimer(JobMgr* m) : mgr(m) {}
  ~PrologTimer() override { stop(); }
  void arm(StarterProcess* p, int seconds) {
    target = p;
    limit = seconds;
    fired = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    update_interval(0);
    if (seconds > 0) update_interval(seconds * 1000);
  }
  void cancel() {
    target = nullptr;
    update_interval(0);
  }
  void IntervalAction() override {
    Starter* st = Starter::theStarter;
    std::unique_lock<DispatchLock> g;
    if (st) g = std::unique_lock<DispatchLock>(st->dispatch_lock);
    StarterProcess* p = target;
    if (!p || std::find(mgr->process_list.begin(), mgr->process_list.end(), p) == mgr->process_list.end()) {
      update_interval(0);
      return;
    }
    // A run that was due for an earlier child waits for this one's limit.
    auto now = std::chrono::steady_clock::now();
    if (fired == 0 && now < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      update_interval(static_cast<int>(std::max<long long>(left, 1)));
      return;
    }
    int sig = fired++ == 0 ? SIGTERM : SIGKILL;
    if (sig == SIGTERM)
      dprintfx(D_ALWAYS, "%s The %s process (%d) has run past its time limit of %d seconds and is ended.\n", sid(),
               p->name().c_str(), int(p->pid), limit);
    dprintfx(D_ALWAYS, "%s Sending signal %d to the %s process (%d).\n", sid(), sig, p->name().c_str(), int(p->pid));
    p->signalProcessGroup(sig);
    update_interval(kGraceMs);
  }

 private:
  JobMgr* mgr;
  StarterProcess* target = nullptr;
  int limit = 0;
  int fired = 0;
  std::chrono::steady_clock::time_point deadline;
};

void JobMgr::armPrologTimer(StarterProcess* p) {
  VnCluster* c = cluster();
  int seconds = c ? c->job_prolog_time_limit : 0;
  if (seconds <= 0) return;
  if (!prolog_timer) prolog_timer = new PrologTimer(this);
  prolog_timer->arm(p, seconds);
}

void JobMgr::cancelPrologTimer() {
  if (prolog_timer) prolog_timer->cancel();
}

void JobMgr::destroyPrologTimer() {
  delete prolog_timer;
  prolog_timer = nullptr;
}

// ---------------------------------------------------------------- helpers

int JobMgr::adminIdentity() {
  if (admin.known()) return 0;
  std::string name = "varn";
  if (VnNetProcess::theConfig && VnNetProcess::theConfig->master_config_data)
    name = VnNetProcess::theConfig->master_config_data->varn_userid;
  if (admin.getCredentials(name.c_str()) != ProcessIdentity::CRED_OK) {
    dprintfx(D_ALWAYS, "%s The administrator %s is not known on %s.\n", sid(), name.c_str(), host.c_str());
    return -1;
  }
  return 0;
}

std::string JobMgr::ownerShell() const {
  StepVars* sv = the_step ? the_step->step_vars : nullptr;
  return sv && !sv->shell.empty() ? sv->shell.c_str() : "/bin/sh";
}

int JobMgr::startExit(StarterProcess* p, const std::string& program, const std::vector<std::string>& envv,
                      int nfds, const int* fds) {
  std::vector<std::string> argv = {program};
  if (p->setpenv(envv, argv, nfds, fds) != 0) return -1;
  process_list.insert(process_list.begin(), p);
  armPrologTimer(p);
  return 0;
}

// ---------------------------------------------------------------- prolog

int JobMgr::runProlog() {
  std::string prolog = configured(&VnCluster::job_prolog);
  status_mgr->prologProcessingStarted();
  if (prolog.empty()) {
    dprintfx(D_ALWAYS, "%s Prolog not run, no program was specified.\n", sid());
    return continueSetup() == RC_FAIL ? RC_FAIL : RC_OK;
  }
  auto fail = [&](int e) {
    stepError(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "prolog", e, std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  };
  std::string why;
  if (!adminProgramTrusted(prolog, why)) {
    stepError(fmt("%s: The prolog program %s is not run: %s.\n", comp_name.c_str(), prolog.c_str(), why.c_str()),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  if (adminIdentity() != 0) return fail(ESRCH);
  auto* p = new StarterProcess(StarterProcess::PROLOG, this);
  dprintfx(D_DAEMON, "%s Using execle to start prolog, \"%s\".\n", sid(), prolog.c_str());
  int fds[3] = {-1, -1, -1};
  if (startExit(p, prolog, env.getPrologEnv(), 3, fds) != 0) {
    int e = errno;
    delete p;
    return fail(e);
  }
  dprintfx(D_ALWAYS, "%s Prolog program, %s, started (pid=%d process count=%d).\n", sid(), prolog.c_str(),
           int(p->pid), int(process_list.size()));
  return RC_OK;
}

int JobMgr::prologExit(StarterProcess* p) {
  cancelPrologTimer();
  dprintfx(D_DAEMON, "%s Prolog process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  StatusMgr::ChildEnd end;
  end.wait_status = p->exit_status;
  if (status_mgr->prologComplete(end, configured(&VnCluster::job_prolog)) != 0)
    return continueSetup() == RC_FAIL ? RC_FAIL : RC_OK;
  runEpilog();
  return RC_OK;
}

// ---------------------------------------------------------------- credentials

bool JobMgr::accountExpired(long expire, long today) { return expire > 0 && today >= expire; }

int JobMgr::authorized(std::string& error, std::string& extra) {
  error.clear();
  extra.clear();
  if (!owner.known()) {
    error = "The user " + std::string(owner.user_name) + " is not known on " + host + ".\n";
    return 1;
  }
  // The shadow database says until when the account may be used (only
  // root may read it).
  struct spwd entry;
  struct spwd* found = nullptr;
  char buf[4096];
  bool as_root = NetProcess::setEuid(0) == 0;
  int rc = getspnam_r(owner.user_name.c_str(), &entry, buf, sizeof buf, &found);
  long expire = rc == 0 && found ? found->sp_expire : -1;
  if (as_root) NetProcess::unsetEuid();
  long today = static_cast<long>(time(nullptr) / 86400);
  if (accountExpired(expire, today)) {
    time_t when = static_cast<time_t>(expire) * 86400;
    struct tm t;
    char day[32] = "";
    if (gmtime_r(&when, &t)) strftime(day, sizeof day, "%Y-%m-%d", &t);
    error = "The account of user " + owner.user_name + " expired on " + day + ".\n";
    extra = "Ask the administrator of " + host + " to renew the account.\n";
    return 1;
  }
  return 0;
}

int JobMgr::checkUserCredentials() {
  // The owner's identity can be taken here.
  if (!owner.known() || NetProcess::setEuid(static_cast<unsigned>(owner.uid)) != 0) {
    int e = owner.known() ? errno : ESRCH;
    stepError(fmt("%s: Unable to set uid for user on %s.\n", comp_name.c_str(), host.c_str()) +
                  fmt("seteuid(%d) failed. errno=%d [%s]\n", int(owner.uid), e, std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  NetProcess::unsetEuid();
  // The account may run work now.
  std::string error, extra;
  if (authorized(error, extra) != 0) {
    status_mgr->credential_error = true;
    stepError(fmt("%1$s: 6381-938 User credentials are not authorized.\n", comp_name.c_str()) + error + extra,
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  // The step carries no credentials beyond the owner's identity, which each
  // child takes for itself: nothing more is to be set here.
  dprintfx(D_ALWAYS, "%s The credentials of user %s are checked (uid=%d, gid=%d).\n", sid(), owner.user_name.c_str(),
           int(owner.uid), int(owner.gid));
  return RC_OK;
}

// ---------------------------------------------------------------- user prolog

int JobMgr::runUeProlog() {
  std::string program = configured(&VnCluster::job_user_prolog);
  if (checkUserCredentials() == RC_FAIL) return RC_FAIL;
  if (!(the_step->flags & Step::FLAG_JOB_USER_EXITS_OK)) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run as not configured on schedd\n", sid());
    return prologsComplete() == RC_FAIL ? RC_FAIL : RC_OK;
  }
  status_mgr->uePrologProcessingStarted();
  if (program.empty()) {
    dprintfx(D_ALWAYS, "%s User environment prolog not run, no program was specified.\n", sid());
    return prologsComplete() == RC_FAIL ? RC_FAIL : RC_OK;
  }
  auto* p = new PrologProcess(this, &env);
  ue_prolog = p;
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) {
    int e = errno;
    delete p;
    ue_prolog = nullptr;
    stepError(fmt("%s: Cannot create pipe for %s. errno=%d [%s]\n", comp_name.c_str(), "user environment prolog", e,
                  std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  dprintfx(D_DAEMON, "%s Using setpenv to start user environment prolog, \"%s\", for user %s.\n", sid(),
           program.c_str(), owner.user_name.c_str());
  // Standard input /dev/null; standard output and error the pipe.
  int fds[3] = {-1, pfd[1], pfd[1]};
  int rc = startExit(p, program, loginEnvironment(env.getTaskEnv(), owner, ownerShell()), 3, fds);
  int e = errno;
  ::close(pfd[1]);
  if (rc != 0) {
    ::close(pfd[0]);
    delete p;
    ue_prolog = nullptr;
    stepError(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "user environment prolog", e,
                  std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  p->watchPipe(pfd[0]);
  dprintfx(D_ALWAYS, "%s User environment prolog program, %s, started (pid=%d process count=%d).\n", sid(),
           program.c_str(), int(p->pid), int(process_list.size()));
  return RC_OK;
}

int JobMgr::uePrologExit(StarterProcess* p) {
  cancelPrologTimer();
  dprintfx(D_DAEMON, "%s User environment prolog process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  StatusMgr::ChildEnd end;
  end.wait_status = p->exit_status;
  if (status_mgr->uePrologComplete(end, configured(&VnCluster::job_user_prolog)) == 0) {
    cleanupJob();
    return RC_OK;
  }
  return prologsComplete() == RC_FAIL ? RC_FAIL : RC_OK;
}

// ---------------------------------------------------------------- epilogs

void JobMgr::runUeEpilog() {
  std::string program = configured(&VnCluster::job_user_epilog);
  if (!status_mgr->run_ue_epilog) {
    runEpilog();
    return;
  }
  if (program.empty()) {
    dprintfx(D_ALWAYS, "%s User environment epilog not run, no program was specified.\n", sid());
    status_mgr->ueEpilogComplete(nullptr, program);
    runEpilog();
    return;
  }
  auto* p = new StarterProcess(StarterProcess::UE_EPILOG, this);
  dprintfx(D_DAEMON, "%s Using setpenv to start user environment epilog, \"%s\", for user %s.\n", sid(),
           program.c_str(), owner.user_name.c_str());
  int fds[3] = {-1, -1, -1};
  if (startExit(p, program, loginEnvironment(env.getUeEpilogEnv(), owner, ownerShell()), 3, fds) != 0) {
    int e = errno;
    delete p;
    status_mgr->ueEpilogComplete(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(),
                                     "user environment epilog", e, std::strerror(e)));
    runEpilog();
  }
}

void JobMgr::ueEpilogExit(StarterProcess* p) {
  cancelPrologTimer();
  dprintfx(D_DAEMON, "%s User environment epilog process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  StatusMgr::ChildEnd end;
  end.wait_status = p->exit_status;
  status_mgr->ueEpilogComplete(&end, configured(&VnCluster::job_user_epilog));
  runEpilog();
}

void JobMgr::runEpilog() {
  std::string epilog = configured(&VnCluster::job_epilog);
  cleanupStdErr();
  if (!status_mgr->run_epilog) {
    stepComplete();
    return;
  }
  if (epilog.empty()) {
    dprintfx(D_ALWAYS, "%s Epilog not run, no program was specified.\n", sid());
    status_mgr->epilogComplete(nullptr, epilog);
    stepComplete();
    return;
  }
  std::string why;
  if (!adminProgramTrusted(epilog, why)) {
    status_mgr->epilogComplete(
        fmt("%s: The epilog program %s is not run: %s.\n", comp_name.c_str(), epilog.c_str(), why.c_str()));
    stepComplete();
    return;
  }
  int e = ESRCH;
  if (adminIdentity() == 0) {
    auto* p = new StarterProcess(StarterProcess::EPILOG, this);
    dprintfx(D_DAEMON, "%s Using execle to start epilog, \"%s\".\n", sid(), epilog.c_str());
    int fds[3] = {-1, -1, -1};
    if (startExit(p, epilog, env.getEpilogEnv(), 3, fds) == 0) return;
    e = errno;
    delete p;
  }
  status_mgr->epilogComplete(
      fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "epilog", e, std::strerror(e)));
  stepComplete();
}

void JobMgr::epilogExit(StarterProcess* p) {
  cancelPrologTimer();
  dprintfx(D_DAEMON, "%s Epilog process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  StatusMgr::ChildEnd end;
  end.wait_status = p->exit_status;
  status_mgr->epilogComplete(&end, configured(&VnCluster::job_epilog));
  stepComplete();
}

// ---------------------------------------------------------------- child side

void JobMgr::initProlog(StarterProcess*) {
  // The administrator's identity, its own process group, its home.
  if (geteuid() != 0 && seteuid(0) != 0) _exit(255);
  if (admin.setProcessCredentials() != ProcessIdentity::CRED_OK) _exit(255);
  setpgid(0, getpid());
  if (admin.home_dir.empty() || chdir(admin.home_dir.c_str()) != 0) {
    if (chdir("/") != 0) _exit(255);
  }
}

void JobMgr::initUeProlog(StarterProcess*) {
  setpgid(0, getpid());
  if (geteuid() != 0 && seteuid(0) != 0) _exit(1);
  if (owner.setProcessCredentials() != ProcessIdentity::CRED_OK) _exit(1);
}

// ---------------------------------------------------------------- privilege check

std::string JobMgr::checkPrivMessage(int wait_status, const std::string& comp, const std::string& printed,
                                     const std::string& supplemental) {
  int sig = wait_status & 127;
  int code = static_cast<signed char>((wait_status >> 8) & 255);
  if (sig != 0) return fmt("%s: Unable to validate privileges for stdio.\n", comp.c_str());
  switch (code) {
    case 0:
      return "";
    case 1:
      return fmt("%s: Cannot set user credentials.\n", comp.c_str());
    case 2:
      return fmt("%s: Unable to validate privileges for stdio.\n", comp.c_str());
    case -1:
    case -2:
    case -3: {
      const char* which = code == -1 ? "stdin" : code == -2 ? "stdout" : "stderr";
      return fmt("%s: Cannot open %s file. %s\n", comp.c_str(), which, printed.c_str()) + supplemental;
    }
    default:
      return fmt("%s: Unable to validate privileges for stdio.\n", comp.c_str()) + supplemental;
  }
}

// ---------------------------------------------------------------- stderr

void JobMgr::cleanupStdErr() {
  if (!master_task || !the_step) return;
  StepVars* sv = the_step->step_vars;
  if (!sv || (sv->step_flags & StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT)) return;
  std::string err = sv->error.c_str();
  if (err.empty() || err == "/dev/null") return;
  if (err[0] != '/') {
    std::string iwd = !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
    err = iwd + "/" + err;
  }
  if (!owner.known() || NetProcess::setEuid(static_cast<unsigned>(owner.uid)) != 0) return;
  struct stat sb;
  int rc = ::lstat(err.c_str(), &sb);
  if (rc != 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s cleanupStdErr: cannot stat %s. rc=%d errno=%d [%s]\n", sid(), err.c_str(), rc, e,
             std::strerror(e));
  } else if (S_ISREG(sb.st_mode) && sb.st_size == 0) {
    dprintfx(D_ALWAYS, "%s cleanupStdErr: removing %s.\n", sid(), err.c_str());
    rc = ::unlink(err.c_str());
    if (rc != 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s cleanupStdErr: Error removing %s. rc=%d errno=%d [%s]\n", sid(), err.c_str(), rc, e,
               std::strerror(e));
    }
  }
  NetProcess::unsetEuid();
}

// ---------------------------------------------------------------- start mail

Mailer* JobMgr::startupMailHeader() {
  StepVars* sv = the_step->step_vars;
  Credential* c = the_job->credential();
  std::string subject = the_job->name().c_str();
  // A job that came from another cluster: its owner is a user of the
  // cluster it was submitted in, and the mail goes there.
  const ClusterInfo* ci = the_job->cluster_info;
  Mailer* m = nullptr;
  std::string owner = c ? c->user_name.c_str() : "";
  if (ci && ci->local_outbound_schedds.count > 0 && !ci->submitting_cluster.empty()) {
    m = new ForwardMailer(the_job->schedd_host.c_str(), ci->submitting_cluster.c_str(), the_step->id().c_str());
    owner = ci->submitting_user.c_str();
  } else {
    m = new LocalMailer();
  }
  if (sv && !sv->notify_user.empty())
    m->initialize(sv->notify_user.c_str(), "", subject.c_str());
  else
    m->initialize(owner.c_str(), the_job->api_host.c_str(), subject.c_str());
  m->append_line("%s\n", fmt("\nVarnock Job Step: %s", the_step->id().c_str()).c_str());
  m->append_line("%s\n", fmt("Your job step, \"%s\" has started.\n", the_step->id().c_str()).c_str());
  m->append_line("%s\n", "Starter Information:");
  char when[64] = "";
  time_t t = static_cast<time_t>(the_job->submit_time);
  if (!ctime_r(&t, when)) when[0] = '\0';
  m->append_line("%18s %s", "Submitted:", when);
  return m;
}

void SerialMgr::sendStartupMail() {
  std::unique_ptr<Mailer> m(startupMailHeader());
  std::string exe = master_task && master_task->task_vars ? master_task->task_vars->executable.c_str() : "";
  m->append_line("%18s %s\n", "Executable:", exe.c_str());
  m->append_line("%18s %s\n", "Job Step Type:", "NonParallel");
  m->append_line("%18s %s\n", "Machine Name:", host.c_str());
  // What the machine reports, else what this machine's kernel says.
  std::string arch = local_machine ? local_machine->architecture.c_str() : "";
  std::string os = local_machine ? local_machine->opsys.c_str() : "";
  struct utsname u;
  if ((arch.empty() || os.empty()) && uname(&u) == 0) {
    if (arch.empty()) arch = u.machine;
    if (os.empty()) os = u.sysname;
  }
  m->append_line("%18s %s\n", "Architecture:", arch.c_str());
  m->append_line("%18s %s\n", "Operating System:", os.c_str());
  m->send();
}

}  // namespace starter
