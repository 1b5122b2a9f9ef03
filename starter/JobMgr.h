// JobMgr: the starter's job manager for its one step on this machine, and
// SerialMgr, the manager of a serial step.
// Input:  the step's job (from the node daemon), the cluster configuration
//         (execute directory, the starter's own folder), the password and
//         group databases.
// Action: runJob drives the set-up chain: the owner is checked (never
//         root, known on this machine with the same ids), the step's run
//         directory <execute dir>/<step id> is made (mode 0700, the owner's),
//         the privilege check vncheckpriv proves as the owner that the
//         step's standard files can be opened, the step is reported READY and
//         the master task is started through the shell as the owner; RUNNING
//         is reported.  The child takes its process group, limits, groups,
//         umask, the owner's identity for good, its initial directory and its
//         standard files (opened as the owner) before the program runs; any
//         failure there ends the child with a message that ends the step as
//         REJECTED.  The status manager turns the master task's end into the
//         step's state and message; the way out reports the final status and
//         ends the starter.
// Caveat: every operation runs under the starter's dispatch lock; the
//         child-side operations run between fork and exec and write no log.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/model/Status.h"
#include "lib/process/ProcessIdentity.h"
#include "starter/StatusMgr.h"
#include "starter/LoginLimits.h"
#include "starter/StepEnvironment.h"

class Credential;
class Job;
class Step;
class StepVars;
class Task;
class TaskInstance;
class ProcessLimit;
class VnMachine;
class Mailer;

namespace starter {

class StarterProcess;
class TaskProcess;

class JobMgr : public StatusMgrLink {
 public:
  enum return_code { RC_OK = 0, RC_FAIL = 1 };
  enum trunc_flag { DO_NOT_TRUNC_FILE = 0, TRUNC_FILE = 1, APPEND_FILE = 2 };

  // Takes over the caller's reference on `job`.
  explicit JobMgr(Job* job);
  ~JobMgr() override;
  JobMgr(const JobMgr&) = delete;
  JobMgr& operator=(const JobMgr&) = delete;

  virtual const char* jobType() = 0;
  // The checkpoint variables of the step's environment.
  virtual void setCkptVars() {}

  // ---- the set-up chain (starter side)
  int runJob();
  int continueSetup();
  // The step's host list where a step runs on several machines (its
  // manager writes it down for the tasks); RC_FAIL when the step has been
  // ended.
  virtual int buildHostList() { return RC_OK; }
  // That list once built (null where the step has none).
  virtual const std::vector<std::string>* processorList() const { return nullptr; }
  // The whole job where a machine's part is not enough (the parallel
  // manager's master machine); RC_FAIL when the step has been ended.
  virtual int getFullJob() { return RC_OK; }
  // ---- prologs and epilogs (JobMgrProlog.cpp); 1 when the step has been
  // ended.  The administrator's prolog and epilog run as the administrator,
  // the user environment prolog and epilog as the owner.
  int runProlog();
  int prologExit(StarterProcess* p);
  int runUeProlog();
  // The owner's credentials before the user's programs run: the owner's
  // identity can be taken, the account may run work now, and the
  // credentials the step carries are set.  1 when the step has been ended
  // (the first two); a failure to set credentials only leaves a message.
  int checkUserCredentials();
  // The owner's account may run work now: 0, else 1 with `error` and the
  // extra text.
  int authorized(std::string& error, std::string& extra);
  // Whether an account that expires on day `expire` (days since 1970, -1
  // or 0: never) has expired on day `today`.
  static bool accountExpired(long expire, long today);
  int uePrologExit(StarterProcess* p);
  // Each local task instance with CPUs of its own gets a named CPU set its
  // task joins; the names are kept in the status file for their clean-up.
  void setupTaskProcessAttrs();
  // Frees the CPU sets the status file names (the step's tasks have ended).
  void cleanupTaskProcessAttrs();
  // The CPU set of a task instance, "" when it has none.
  std::string cpuSetOf(const TaskInstance* ti) const;
  void runUeEpilog();
  void ueEpilogExit(StarterProcess* p);
  void runEpilog();
  void epilogExit(StarterProcess* p);
  void initProlog(StarterProcess* p);
  void initUeProlog(StarterProcess* p);
  // Removes the step's standard error file when it is empty (as its owner).
  virtual void cleanupStdErr();
  // The head of the start mail (owned by the caller, not yet sent).
  Mailer* startupMailHeader();
  // The message a privilege check's wait status ends the step with ("" for
  // success): `printed` is what it wrote, `supplemental` the credential's
  // extra text.
  static std::string checkPrivMessage(int wait_status, const std::string& comp, const std::string& printed,
                                      const std::string& supplemental);
  virtual int masterSetup();
  // Fetches the step's spooled executable into the run folder (long_name
  // then names the copy); RC_FAIL when the step has been ended.
  int stageExecutable(const std::string& id);
  // Asks the job-queue daemon for the owner's credential (81), which must
  // name the step's owner `mine`; RC_FAIL when the step has been ended.
  int fetchCredentials(const Credential& mine);
  // Whether the two files hold the same bytes.
  static bool sameContents(const std::string& a, const std::string& b);
  virtual int prologsComplete();
  // The privilege check: vncheckpriv as the owner; its end goes on in
  // checkPrivExit.  1 when the step has been ended.
  int runCheckPriv();
  int checkPrivExit(StarterProcess* p);
  virtual int setupComplete();
  virtual int runMaster();
  // Ends the step with `msg` in `state` (REJECTED becomes VACATED once two
  // or more tasks had started) and terminates its processes.
  void stepError(const std::string& msg, Status::state_code state);
  void terminateStep(int sig);
  // The node daemon's vacate order (SIGTERM to the starter): the step ends
  // VACATED and its processes get SIGTERM.
  void vacateOrder();
  virtual void terminateTasks(int sig);

  // ---- job control (JobMgrControl.cpp)
  // The orders that end the step: each sets the step's end state and
  // message once (an order for an ended step is only logged) and ends the
  // step's processes.
  void removeOrder();
  void killOrder();
  void flushOrder();
  void rejectOrder(const std::string& text);
  // The node daemon rejects the step: it ends in `state` with `message`.
  void rejectjobStep(const std::string& message, Status::state_code state);
  void completeOrder();
  void suspendOrder();
  void resumeOrder();
  virtual void initiateExecOrder() {}
  // A signal to every child (that started), or to every child but tasks.
  void signalStep(int sig);
  void signalMaster(int sig);
  // The node daemon's limit orders (JobLimit, 78): a soft limit warns the
  // step (SIGXCPU to its children that are no tasks, or the end of its run
  // when none runs); a hard limit ends it REMOVED.  Types 0/1 task CPU,
  // 2/3 wall clock, 4/5 checkpoint time (even hard, odd soft).
  void softLimitExceeded(int type);
  void hardLimitExceeded(int type);
  virtual int hardLimitSignal() { return 9; }
  // Signals the children that are no tasks, then the tasks; the exit timer
  // is restarted.
  void terminateProcesses(int sig);
  // The exit timer expired: SIGKILL to what is left (again every 120 s).
  void killStep();
  // The set-up of a recovery starter: the step ends VACATED (REJECTED when
  // it was still pending) with the message that its starter ended first.
  int jobRecovery();
  // What the recovery starter reads back before the way out: which
  // epilogs are due and, when one is, the environment and the owner.
  void recoverEpilogs();
  void restartExitTimer();
  void cancelExitTimer();
  void destroyExitTimer();
  static constexpr int kExitTimerMs = 120000;

  // ---- children (starter side, from the process's end)
  void childEnded(StarterProcess* p);
  virtual void masterTaskExit(StarterProcess* p);
  // What an ended task child leaves for the status manager: its wait
  // status, instance, command and usage (into `usage`, which `end` points
  // to).
  void taskEnd(StarterProcess* p, StatusMgr::ChildEnd& end, Rusage& usage);
  void childStartupFailure(StarterProcess* p, const std::string& msg);
  // The StartupFailure report (87) of the child with that pid (one of the
  // process list; any other pid is logged and ignored).
  void childStartupFailure(int pid, const std::string& msg);
  // The end of a child whose failure came over 87: only the way out goes on.
  void reportedChildEnded(StarterProcess* p);
  // The end of a task the launcher had started (a parallel step's).
  virtual void taskExit(StarterProcess* p);
  // A user connection the node daemon passed for `command` (76, 130) on
  // `fd` (owned); a manager that serves none closes it.
  virtual void runPassedConnection(int fd, int command);
  // A request for an SSH daemon of the step (241) on the passed connection
  // `fd` (owned; nothing is read from it): /usr/sbin/sshd runs as root, in
  // the foreground, on the first free configured port with the step's pid
  // file, as a child of kind SSHD for the first READY task instance (it
  // ends as that task does and with the step).  It is started from an
  // argument list, without a shell, with a fixed minimal environment, and
  // lets in the step's owner alone.  The
  // answer, one int in a record of its own: the port once the pid file is
  // there, -7 no task instance READY, -8 no free port or no pid file after
  // ten checks a tenth of a second apart (the daemon keeps running), -9
  // the step has ended.  A failed fork rejects the step, unanswered.
  void runSSHD(int fd);
  // The first configured port (SSHD_PORTS) that no daemon serves here; -8
  // for none.
  int findSSHDportToUse();
  // The first of `ports` that is a port 1-65535 for which `running` gives
  // 0; -8 for none.
  static int firstFreePort(const std::vector<std::string>& ports, const std::function<int(int)>& running);
  // The SSH daemon's pid file for `step_id`, /var/run/sshd.Varn.<id>.pid;
  // "" for an id that is empty, begins with '.' or '-' or holds anything
  // but letters, digits, '.', '-' and '_'.
  static std::string sshdPidFile(const std::string& step_id);
  // The SSH daemon's argument list for `port` and `pid_file`, letting in
  // `user` alone; empty for a user name held to the pid file's rule that
  // fails it.
  static std::vector<std::string> sshdArguments(int port, const std::string& pid_file, const std::string& user);
  // The environment the SSH daemon gets: PATH alone.
  static std::vector<std::string> sshdEnvironment();
  // The first task instance of this machine free for a launcher's start
  // (READY, no process); none where tasks never wait for a launcher.  The
  // dispatch lock is held.
  virtual TaskInstance* readyInstance() { return nullptr; }
  // What the starter's waited-for children used since the last call (or
  // since the master task started); the mark moves on.
  void childrenUsageSince(Rusage& usage);
  virtual void taskCompletes() { cleanupJob(); }
  virtual void cleanupJob();
  void stepComplete();

  // ---- child side (between fork and exec)
  void initializeChild(StarterProcess* p);
  void initCheckPriv(StarterProcess* p);
  virtual void initMasterTask(StarterProcess* p);
  virtual void initTask(StarterProcess* p);
  // The SSH daemon's child: root, a process group of its own.
  void initSSHD(StarterProcess* p);
  void setProcessLimits(StarterProcess* p, StepVars& sv);
  void setLimit(StarterProcess* p, const ProcessLimit& l);
  virtual void setupIO(StarterProcess* p, StepVars& sv) { setStdio(p, sv, TRUNC_FILE); }
  void setStdio(StarterProcess* p, StepVars& sv, trunc_flag how);
  void openStd(StarterProcess* p, int fd, const std::string& dir, const std::string& name, int flags);
  // The step's umask (the mask its submitter had, else 022), worked out
  // before any child is forked and set in the child.
  void setUmask();
  mode_t stepUmask() const { return step_umask; }
  const std::string& childPwdMessage() const { return pwd_message; }

  // The mask a nine-character umask text gives ("R", "W", "X" in their
  // places set the bits of the mask).
  static mode_t umaskFromText(const std::string& text);
  // The step's umask text ("" none) as the mask set in its children.
  static mode_t stepUmaskFromText(const std::string& text);
  // The environment a task is executed with: the step's environment with
  // the login entries (USER, HOME, SHELL, LOGNAME) filled for `who`.
  static std::vector<std::string> loginEnvironment(const std::vector<std::string>& env,
                                                   const ProcessIdentity& who, const std::string& shell);
  // The privilege check's program: beside the configured starter program,
  // else beside this program.
  static std::string checkPrivPath();

  // ---- the status manager's link
  int sendStatus(Step& step, Status& status) override;
  // ---- the step's status file (JobMgrStatusFile.cpp): the records the
  // starter keeps there (state, message, usages, which epilogs are due,
  // the environment entries) and reads back in a recovery starter.
  void statusChanged(int what, const Status& status) override;
  void saveInt(int id, int value) override;
  // Records a task just started in the status file (pid, start, session).
  void recordTaskProcess(StarterProcess* p);
  void saveText(int id, const std::string& value) override;
  int restoreInt(int id, int& value) override;
  int restoreText(int id, std::string& value) override;
  // What the environment records its entries with (the status file).
  Environment::Recorder recorder();
  // The status file of the step, <execute dir>/job_status.<step id>; null
  // for a step id that names no file of the execute folder.
  static std::string statusFileName(const std::string& execute_dir, const std::string& step_id);

  Job* the_job;
  Step* the_step;
  Task* master_task = nullptr;
  std::vector<StarterProcess*> process_list;
  std::string run_dir;
  std::string long_name;
  std::string comp_name;
  // The nice increment of the step's class, applied in each task's child.
  int class_nice = 0;
  // The owner's login limits, read before the first fork, set in each
  // task's child before the step's own limits.
  LoginLimits login_limits;
  std::string host;
  ProcessIdentity owner;
  std::vector<std::string> task_env;  // built before the fork
  std::string pwd_message;            // child side
  mode_t step_umask = 022;            // set by setUmask in the children
  StatusMgr* status_mgr = nullptr;  // owned
  Environment env;
  VnMachine* local_machine = nullptr;
  std::map<const TaskInstance*, std::string> cpu_sets;  // by setupTaskProcessAttrs
  std::string message_buffer;  // what the privilege check printed
  struct rusage children_before {};
  bool completing = false;
  class ExitTimer* exit_timer = nullptr;  // owned
  class PrologProcess* ue_prolog = nullptr;  // the user environment prolog (lives to the end)
  ProcessIdentity admin;                     // the administrator (looked up before a fork)
  class PrologTimer* prolog_timer = nullptr;  // owned
  class StatusFile* status_file = nullptr;     // owned; null without one

 private:
  // The prologs' and epilogs' time limit (JOB_PROLOG_TIME_LIMIT).
  void armPrologTimer(StarterProcess* p);
  void cancelPrologTimer();
  void destroyPrologTimer();
  int adminIdentity();
  std::string ownerShell() const;
  int startExit(StarterProcess* p, const std::string& program, const std::vector<std::string>& envv, int nfds,
                const int* fds);
};

class SerialMgr : public JobMgr {
 public:
  explicit SerialMgr(Job* job) : JobMgr(job) {}
  const char* jobType() override { return "SERIAL"; }
  void setCkptVars() override;
  void sendStartupMail() override;
  void terminateTasks(int sig) override;
};

}  // namespace starter
