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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/model/StepVars.h"
#include "lib/model/Task.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnLimit.h"
#include "lib/model/VnMachine.h"
#include "lib/model/Rusage.h"
#include "lib/model/StatusFile.h"
#include "lib/net/VnSocket.h"
#include "starter/PrologProcess.h"
#include "starter/ScheddRequests.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"
#include "starter/StarterTransactions.h"
#include "starter/TextFormat.h"

namespace starter {

namespace {

using starter_text::fmt;

// The pointer is into Starter::step_id's own storage, so it holds only until that string changes;
// the callers here use it at once as a log argument.
const char* sid() { return Starter::step_id.c_str(); }

// The umask text of a step submitted without one: the conventional mask
// 022.
const char* const kDefaultUmaskText = "----W--W-";

}  // namespace

// Only the job's first step is managed; a null job or one with no steps leaves the_step null,
// which the later methods test before they use it. The destructor gives back one reference on the
// job and none is taken here, so the caller hands over one of its own.
JobMgr::JobMgr(Job* job) : the_job(job), the_step(nullptr) {
  if (the_job && the_job->steps.size() > 0) the_step = the_job->steps[0];
  if (the_step) master_task = Environment::masterTask(*the_step);
  step_umask = stepUmaskFromText(the_step ? std::string(the_step->umask().c_str()) : std::string());
  Starter* st = Starter::theStarter;
  comp_name = st ? st->program_name.c_str() : "Varn_starter";
  host = VnSocket::localHostName();
  if (the_step) {
    // This machine: the one of the step's machines that has this host's
    // name, else the only one the node daemon left in the step.
    UiLink<VnMachine>* c = nullptr;
    // The count matters as much as the match: the fallback below is used only when exactly one
    // machine was seen, so with two or more unmatched names no machine of the step is picked by
    // guess.
    int n = 0;
    VnMachine* only = nullptr;
    for (VnMachine* m = the_step->machine_status.next(c); m; m = the_step->machine_status.next(c)) {
      ++n;
      only = m;
      if (Machine::nameCompare(m->name, string(host.c_str())) == 0) local_machine = m;
    }
    if (!local_machine && n == 1) local_machine = only;
    // With no match, the machine record comes from the host name. The cast gives null if that
    // record is not a VnMachine, so local_machine can still be null after this line.
    if (!local_machine) local_machine = dynamic_cast<VnMachine*>(Machine::add_machine(host.c_str()));
    env.initEnv(*the_step);
    std::string exec_dir = st && st->my_cluster ? st->my_cluster->execute_dir.c_str() : "";
    std::string file = statusFileName(exec_dir, the_step->id().c_str());
    if (!file.empty()) status_file = new StatusFile(file.c_str());
  }
  // Built last because it is handed the local machine, the program name and the environment, which
  // must be settled by then.
  status_mgr = new StatusMgr(the_step, this, local_machine, comp_name, &env);
}

JobMgr::~JobMgr() {
  destroyExitTimer();
  destroyPrologTimer();
  delete ue_prolog;
  delete status_mgr;
  delete status_file;
  if (the_job) the_job->rel_ref("JobMgr::~JobMgr");
}

// Returns zero when the status was queued for the node daemon, and non-zero when it was not,
// including 1 when there is no Starter object.
int JobMgr::sendStatus(Step& step, Status& status) {
  Starter* st = Starter::theStarter;
  if (!st) return 1;
  auto* t = new StarterStatusOutboundTransaction(step.id().c_str(), status);
  // Our own reference keeps the transaction alive across the enqueue call, whatever the queue does
  // with its own.
  t->get_ref("JobMgr::sendStatus");
  int failed = st->enqueueToStartd(t);
  t->rel_ref("JobMgr::sendStatus");
  return failed;
}

// Fills in only entries whose value is empty; one that already has a value passes through
// unchanged. For user u1 with home /home/u1, the entries "USER=" and "HOME=/data" become "USER=u1"
// and "HOME=/data", and "LOGNAME=u1" is added at the end.
std::vector<std::string> JobMgr::loginEnvironment(const std::vector<std::string>& in, const ProcessIdentity& who,
                                                  const std::string& shell) {
  std::vector<std::string> out;
  bool logname = false;
  for (const std::string& e : in) {
    if (e == "USER=")
      out.push_back("USER=" + who.user_name);
    else if (e == "HOME=")
      out.push_back("HOME=" + who.home_dir);
    else if (e == "SHELL=")
      out.push_back("SHELL=" + shell);
    else
      out.push_back(e);
    // A prefix test, so a LOGNAME entry with an empty value also counts as present and is kept as
    // it is.
    if (e.rfind("LOGNAME=", 0) == 0) logname = true;
  }
  if (!logname) out.push_back("LOGNAME=" + who.user_name);
  return out;
}

// The helper is looked for in the starter's own folder: the configured program path decides it,
// else the path of the running executable. "/opt/v/bin/starter" gives "/opt/v/bin/vncheckpriv",
// and a name without a slash gives "./vncheckpriv".
std::string JobMgr::checkPrivPath() {
  Starter* st = Starter::theStarter;
  std::string starter = st && st->my_cluster ? st->my_cluster->starter_program.c_str() : "";
  if (starter.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating null, so the string is built from the returned length; a
    // failed call leaves the path empty and the folder becomes ".".
    if (n > 0) starter.assign(buf, static_cast<size_t>(n));
  }
  size_t slash = starter.rfind('/');
  return (slash == std::string::npos ? std::string(".") : starter.substr(0, slash)) + "/vncheckpriv";
}

// ---------------------------------------------------------------- set-up

int JobMgr::runJob() {
  // First half of the set-up: the job data and the environments are made ready and the credential
  // is checked, then control goes to runProlog. Nothing of the user's own is started before the
  // root and null checks below have passed.
  status_mgr->stepInitialization();
  if (the_step && getFullJob() == RC_FAIL) return RC_FAIL;
  // Having no master task is logged but is no failure: continueSetup then skips masterSetup, and
  // runMaster returns RC_OK without starting anything.
  if (!master_task && the_step) {
    std::string what;
    for (int n = 0; n < the_step->nodes.size(); ++n)
      if (Node* node = the_step->nodes[n])
        for (int t = 0; t < node->tasks.size(); ++t)
          if (Task* task = node->tasks[t])
            what += " " + std::string(task->name.c_str()) + "(type " + std::to_string(int(task->_task_type)) + ")";
    dprintfx(D_ALWAYS, "%s The step runs no master task on this machine; its tasks:%s.\n", sid(), what.c_str());
  }
  if (the_step) {
    Starter* st = Starter::theStarter;
    StepEnvSettings node;
    node.comm_dir = st ? st->comm_directory.c_str() : "";
    node.startd_port = st && st->my_cluster ? st->my_cluster->startd_stream_port : 0;
    node.starter_pid = static_cast<int>(getpid());
    node.release = "1.0.0";
    node.process_tracking = st && st->my_cluster ? st->my_cluster->process_tracking : 0;
    node.preemption_mode = st && st->my_cluster ? st->my_cluster->preemption_mode : 0;
    env.parallel_threads = the_step->rset_req.parallel_threads;
    env.instance_cpus = Environment::instanceCpus(*the_step);
    // The nice value of the step's class stanza.
    if (VnNetProcess::theConfig && the_step->step_vars)
      for (VnClass* k : VnNetProcess::theConfig->classes)
        if (k && k->_name == the_step->step_vars->job_class) node.class_nice = k->nice;
    // Kept in the object because it is applied much later, by setProcessLimits in the task's child
    // process.
    class_nice = node.class_nice;
    // The step's environment records (some twenty) go through one open of
    // the status file; a file that cannot be held open is written record by
    // record as before.
    const bool hold = status_file && !status_file->held() && status_file->fileExists() &&
                      status_file->holdOpen() == StatusFile::STATUS_FILE_OK;
    env.initPrologEnv(*the_step, node, recorder());
    // Released only if it was opened here; a file that was already held on entry stays held for
    // whoever opened it.
    if (hold) status_file->release();
    env.initTaskEnv();
  }
  Credential* c = the_job ? the_job->credential() : nullptr;
  // A root or missing credential skips this work, since the step is rejected a few lines below
  // anyway.
  if (c && c->uid != 0 && the_step) {
    if (buildHostList() == RC_FAIL) return RC_FAIL;
    // The machines of a step that runs on several, one name per task.
    if (const std::vector<std::string>* hosts = processorList(); hosts && !hosts->empty())
      env.initResourceList(*hosts, recorder());
  }
  // This test must stay ahead of the uid test, which reads the credential, and continueSetup
  // relies on it too: it uses the job's credential without a null check.
  if (!c || !the_step) {
    stepError(fmt("%s: Uid cannot be verified on %s.\n", comp_name.c_str(), host.c_str()), Status::STATE_REJECTED);
    return RC_FAIL;
  }
  if (c->uid == 0) {
    stepError(fmt("%s: Cannot run a job for root, uid=%d, gid=%d.\n", comp_name.c_str(), c->uid, c->gid),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  return runProlog();
}

// Second half of the set-up, in an order that matters: the owner's identity is settled first,
// because the run folder, the executable, the socket and the limits all depend on it. The failed
// checks here end the step as STATE_REJECTED through stepError and return RC_FAIL.
int JobMgr::continueSetup() {
  Starter* st = Starter::theStarter;
  setCkptVars();
  if (the_step && the_step->migrating == 1) env.setMigrateState();
  std::string exec_dir = st && st->my_cluster ? st->my_cluster->execute_dir.c_str() : "";
  if (exec_dir.empty() || chdir(exec_dir.c_str()) != 0) {
    // errno is copied before the message is built, as the calls that format it may change it.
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
  // The account is looked up by name on this machine. A negative uid in the credential means there
  // is none to compare, and then the name alone decides.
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
  // Needed besides the check in runJob, which sees only the uid in the credential. A credential
  // with uid -1 passes that one, yet its name may belong to uid 0 on this machine.
  if (owner.uid == 0) {
    stepError(fmt("%s: Cannot run a job for root, uid=%d, gid=%d.\n", comp_name.c_str(), int(owner.uid),
                  int(owner.gid)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  // A negative gid keeps the login group. With login group 100 and groups 100 and 200, a
  // credential gid of 200 is accepted and one of 300 is rejected.
  if (c->gid >= 0 && static_cast<gid_t>(c->gid) != owner.gid) {
    // Another group of the user's own is accepted; any other is not.
    bool member = std::find(owner.groups.begin(), owner.groups.end(), static_cast<gid_t>(c->gid)) !=
                  owner.groups.end();
    // Membership alone is not enough: the group must also have an entry on this machine.
    if (!member || !getgrgid(static_cast<gid_t>(c->gid))) {
      stepError(fmt("%s: Gid cannot be verified on %s.\n", comp_name.c_str(), host.c_str()) + "The user " + user +
                    " is not a member of group " + std::to_string(c->gid) + " on " + host + ".\n",
                Status::STATE_REJECTED);
      return RC_FAIL;
    }
    // From here on the chosen group is the owner's group, so the run folder, the staged executable
    // and the listen socket get it as well.
    owner.gid = static_cast<gid_t>(c->gid);
  }
  // The owner's login limits (a task starts from them); none to be read
  // leaves the tasks unlimited before the step's own limits.
  {
    // getgrgid reuses its result storage, so each name is copied before the next call. Ids without
    // a group entry are left out, and the chosen group may appear twice.
    std::vector<std::string> group_names;
    for (gid_t g : owner.groups)
      if (struct group* gr = getgrgid(g)) group_names.push_back(gr->gr_name);
    if (struct group* gr = getgrgid(owner.gid)) group_names.push_back(gr->gr_name);
    if (!login_limits.read(owner.user_name, group_names))
      dprintfx(D_TREE, "Unlimited process limits will be used as the default  for the user job step.\n");
  }
  // A job the job-queue daemon holds the files of: the owner's credential
  // comes from that daemon too, and must be the one the step came with.
  if (the_job->executable_count > 0 && fetchCredentials(*c) == RC_FAIL) return RC_FAIL;
  // Comes after the identity checks because it creates a folder that is given to the owner.
  if (master_task && the_job->job_type == Job::BATCH && masterSetup() == RC_FAIL) return RC_FAIL;
  // The socket on which the step's own processes reach the starter.
  if (st && the_step) {
    std::string error;
    // The step id given to the starter as an argument takes precedence over the one in the step
    // data.
    std::string id = st->step_id_arg.empty() ? std::string(the_step->id().c_str()) : st->step_id_arg;
    // statusFileName serves here as a test of the id: an empty result refuses it before it can
    // become part of a socket path. In that case no error text has been set, and the EINVAL
    // message below is used.
    if (statusFileName("/", id).empty() || st->childListenSocket(id, owner.uid, owner.gid, error) != 0) {
      if (error.empty())
        error = fmt("%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                    comp_name.c_str(), id.c_str(), EINVAL, std::strerror(EINVAL));
      stepError(error, Status::STATE_REJECTED);
      return RC_FAIL;
    }
  }
  // Each task instance's CPUs: its CPU set and the tasks' environment.
  setupTaskProcessAttrs();
  if (the_step) env.initRSetEnv(*the_step, recorder());
  // Any result other than RC_FAIL is reported as RC_OK, so callers see just these two values.
  return runUeProlog() == RC_FAIL ? RC_FAIL : RC_OK;
}

// Makes or reuses the folder "<execute folder>/<step id>", enters it and, if the job's executable
// was spooled, has it staged there. It needs owner to be filled in, since ownership is both tested
// and set.
int JobMgr::masterSetup() {
  Starter* st = Starter::theStarter;
  std::string exec_dir = st && st->my_cluster ? st->my_cluster->execute_dir.c_str() : "";
  // The step id names a folder of the execute folder: never another one.
  std::string id = the_step->id().c_str();
  // The id must be a single path component. An id such as "a/b" or ".." would lead to a different
  // folder, and 255 bytes is the usual longest file name.
  if (id.empty() || id.size() > 255 || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    stepError(fmt("%s: Cannot create the %s directory, %s, on %s. uid=%d errno=%d [%s]\n", comp_name.c_str(), "run",
                  (exec_dir + "/" + id).c_str(), host.c_str(), int(geteuid()), EINVAL, std::strerror(EINVAL)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  run_dir = exec_dir + "/" + id;
  dprintfx(D_ALWAYS, "%s run_dir = %s\n", sid(), run_dir.c_str());
  // A job whose executable was not spooled (none was sent with it) runs it
  // where the job names it; a spooled one is staged below.
  if (master_task && master_task->task_vars) long_name = master_task->task_vars->executable.c_str();
  // The error number is passed in, not read from errno, so that callers can give one saved earlier
  // or a fixed one such as EEXIST. It returns RC_FAIL so that a caller can report and leave in one
  // statement.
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
    // The folder starts out belonging to the starter and closed to others, and is handed to the
    // owner below. If something has taken the name since the lstat, mkdir fails and so does the
    // step.
    if (::mkdir(run_dir.c_str(), 0700) != 0) return fail("run", errno);
    // Ownership is changed through this descriptor and not by name; with O_NOFOLLOW and
    // O_DIRECTORY the open fails if the name is a link or no directory.
    int fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("run", errno);
    int rc = fchown(fd, owner.uid, owner.gid);
    // Saved before the close, which may change errno.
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
  // When nothing was spooled, long_name keeps the path given by the job and the program runs from
  // there.
  if (the_job->executable_count > 0 && !long_name.empty()) return stageExecutable(id);
  return RC_OK;
}

// Asks the job-queue daemon whose step this is and accepts only the same user name and uid as in
// the step's own credential. The gid is not compared here; continueSetup has already checked it
// against the local groups. No answer counts as a failure.
int JobMgr::fetchCredentials(const Credential& mine) {
  Starter* st = Starter::theStarter;
  std::string id = the_step->id().c_str();
  auto* t = new GetCredentialsOutboundTransaction(id);
  // The credential is read out of the transaction after it has run, so a reference is held until
  // the messages have been built from it.
  t->get_ref("JobMgr::fetchCredentials");
  int failed = runToSchedd(the_job->schedd_host.c_str(), st && st->my_cluster ? st->my_cluster->schedd_stream_port : 0, t);
  std::string why;
  if (!failed && t->credential) {
    const Credential& theirs = *t->credential;
    if (!(theirs.user_name == mine.user_name) || theirs.uid != mine.uid)
      why = fmt("%s: Uid cannot be verified on %s.\n", comp_name.c_str(), host.c_str()) + "The job-queue daemon " +
            "holds the step for " + theirs.user_name.c_str() + " (uid " + std::to_string(theirs.uid) + "), not " +
            mine.user_name.c_str() + " (uid " + std::to_string(mine.uid) + ").\n";
  } else {
    why = fmt("%s: Cannot get user credentials from Schedd.\n", comp_name.c_str());
  }
  t->rel_ref("JobMgr::fetchCredentials");
  if (why.empty()) return RC_OK;
  stepError(why, Status::STATE_REJECTED);
  return RC_FAIL;
}

// Replaces long_name, which runMaster later executes, by the path of a copy in the run folder:
// "/home/u1/bin/prog" with run folder "/exec/s.0" becomes "/exec/s.0/prog". A checkpointable step
// keeps the copy it already has, and the new one serves only to prove that the program is
// unchanged.
int JobMgr::stageExecutable(const std::string& id) {
  Starter* st = Starter::theStarter;
  // The staged copy takes the last part of the job's name for it, in the
  // run folder and nowhere else.
  std::string base = long_name.substr(long_name.rfind('/') + 1);
  // A name ending in a slash gives an empty last part. That and the two dot names denote a folder,
  // not a file that could be written.
  if (base.empty() || base == "." || base == "..") {
    stepError(fmt("%s: Cannot receive executable from Schedd\n", comp_name.c_str()), Status::STATE_REJECTED);
    return RC_FAIL;
  }
  long_name = run_dir + "/" + base;
  // The final path is remembered because long_name may point to a temporary name during the
  // transfer; the message below uses this copy for the same reason.
  const std::string saved = long_name;
  StepVars* sv = the_step->step_vars;
  const bool checkpointable = sv && sv->checkpoint != StepVars::CHECKPOINT_NO;
  auto exists_message = [&] {
    return fmt("%1$s: 6381-939 The staged executable %2$s already exists on %3$s for the checkpointable job step "
               "%4$s.\n",
               comp_name.c_str(), saved.c_str(), host.c_str(), id.c_str());
  };
  bool compare = false;
  struct stat sb;
  // With no earlier copy there is nothing to compare, and even a checkpointable step then receives
  // the file directly under its final name.
  if (checkpointable && ::lstat(long_name.c_str(), &sb) == 0) {
    // A checkpointable step's copy from before must be the same program.
    if (!S_ISREG(sb.st_mode) || sb.st_uid != owner.uid) {
      stepError(exists_message(), Status::STATE_REJECTED);
      return RC_FAIL;
    }
    // Receiving under another name leaves the earlier copy untouched while the two are compared.
    long_name += ".tmp";
    compare = true;
  }
  // Any other file of that name (left by an earlier run of the step) is
  // replaced whole by the new copy.
  std::string message;
  // Error text comes back through message, and nothing is read from the transaction after the run,
  // so no extra reference is taken here as it is in fetchCredentials.
  auto* t = new GetExecutableOutboundTransaction(id, run_dir, long_name, owner.uid, owner.gid, &message);
  int failed = runToSchedd(the_job->schedd_host.c_str(), st && st->my_cluster ? st->my_cluster->schedd_stream_port : 0, t);
  if (failed) {
    if (message.empty()) message = fmt("%s: Cannot receive executable from Schedd\n", comp_name.c_str());
    stepError(message, Status::STATE_REJECTED);
    return RC_FAIL;
  }
  // The received file is removed whatever the result, and long_name goes back to the earlier copy,
  // so a match runs the program that was already there.
  if (compare) {
    const bool same = sameContents(long_name, saved);
    ::unlink(long_name.c_str());
    long_name = saved;
    if (!same) {
      stepError(exists_message(), Status::STATE_REJECTED);
      return RC_FAIL;
    }
  }
  dprintfx(D_DAEMON, "%s The executable is staged as %s.\n", sid(), long_name.c_str());
  return RC_OK;
}

// Compares two files block by block. A file that cannot be opened, a link in either place or a
// read error counts as a difference, so true is returned only when both were read to their ends
// and were equal.
bool JobMgr::sameContents(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  char ba[65536], bb[65536];
  while (same) {
    ssize_t na = ::read(fa, ba, sizeof ba);
    // The second file is asked for just as many bytes as the first gave. At the end of the first,
    // one more byte is requested to find a longer second file: with 3 and 5 bytes, round one
    // matches 3 against 3, round two gets 0 against 1 and the result is false.
    ssize_t nb = na > 0 ? ::read(fb, bb, static_cast<size_t>(na)) : ::read(fb, bb, 1);
    if (na < 0 || nb < 0 || na != nb) same = false;
    else if (na == 0) break;
    else same = std::memcmp(ba, bb, static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Starts the privilege check. The set-up goes on from checkPrivExit, once that child has ended.
int JobMgr::prologsComplete() { return runCheckPriv(); }

// Starts the helper and reads its output here, but gives no verdict: that needs the exit status,
// which reaches checkPrivExit through childEnded. A step restarted from a checkpoint skips the
// check and goes straight to setupComplete.
int JobMgr::runCheckPriv() {
  StepVars* sv = the_step->step_vars;
  if (sv && (sv->step_flags & StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT)) return setupComplete();
  // An unnamed stream is checked as /dev/null, the same file that setStdio opens for it.
  auto name = [](const string& v) { return v.empty() ? std::string("/dev/null") : std::string(v.c_str()); };
  std::string iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
  std::vector<std::string> argv = {"vncheckpriv", iwd, name(sv ? sv->input : string()),
                                   name(sv ? sv->output : string()), name(sv ? sv->error : string())};
  std::string path = checkPrivPath();
  dprintfx(D_DAEMON, "%s Using execv to start vncheckpriv program, \"%s\".\n", sid(), path.c_str());
  auto* p = new StarterProcess(StarterProcess::CHECK_PRIV, this);
  std::vector<char*> av;
  // The pointers refer to the strings in argv, which must stay unchanged until open has been
  // called.
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  int fds[3] = {-1, -1, -1};
  if (p->open(nullptr, fds, path.c_str(), av.data()) < 0) {
    // Saved before the delete, which may change errno.
    int e = errno;
    delete p;
    stepError(fmt("%s: Cannot fork process for %s. errno=%d [%s]\n", comp_name.c_str(), "check privilege program", e,
                  std::strerror(e)),
              Status::STATE_REJECTED);
    return RC_FAIL;
  }
  // childEnded and terminateStep work from this list, so the helper has to be in it before its end
  // is handled.
  process_list.insert(process_list.begin(), p);
  ::close(fds[0]);
  ::close(fds[2]);
  // Its one line of output, read to its end (bounded in time and size).
  message_buffer = Process::readAll(fds[1], 120000);
  ::close(fds[1]);
  // Long output is cut to 4096 bytes before it can become part of a status message; line ends are
  // then stripped.
  if (message_buffer.size() > 4096) message_buffer.resize(4096);
  while (!message_buffer.empty() && (message_buffer.back() == '\n' || message_buffer.back() == '\r'))
    message_buffer.pop_back();
  return RC_OK;
}

// Decides by the helper's exit status and its saved output whether the set-up goes on. childEnded
// has already taken the process off the list, so if no other child is left a rejection here leads
// directly to cleanupJob.
int JobMgr::checkPrivExit(StarterProcess* p) {
  int w = p->exit_status;
  dprintfx(D_DAEMON, "%s vncheckpriv program process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  // Splits a raw wait status: the low seven bits are the signal, bit 128 the core flag and the
  // next byte the exit code, read as signed. 139 gives signal 11 with a core dump, while 0xFF00
  // gives no signal and exit code -1.
  int sig = w & 127, core = (w & 128) ? 1 : 0;
  int code = static_cast<signed char>((w >> 8) & 255);
  dprintfx(D_ALWAYS, "%s vncheckpriv program exited, termsig = %d, coredump = %d, retcode = %d\n", sid(), sig, core,
           code);
  Status* r = status_mgr->statusRec();
  // The step was ended while the helper ran. terminateStep only signals while children are active,
  // so the way out has to be taken from here.
  if (r && r->isTerminated()) {
    cleanupJob();
    return RC_FAIL;
  }
  if (sig != 0) dprintfx(D_ALWAYS, "%s The vncheckpriv program exited with signal %d.\n", sid(), sig);
  std::string msg = checkPrivMessage(w, comp_name, message_buffer, "");
  // An empty text means the check was passed.
  if (msg.empty()) return setupComplete();
  stepError(msg, Status::STATE_REJECTED);
  return RC_FAIL;
}

// For a job type other than BATCH the set-up ends here and no task is started by this method.
int JobMgr::setupComplete() {
  status_mgr->setupComplete();
  if (the_job->job_type != Job::BATCH) return RC_OK;
  return runMaster();
}

// Runs the program as shell text, "exec /exec/s.0/prog -n 4" for example. The exec replaces the
// shell, so the recorded pid becomes that of the program. The arguments are not quoted, so the
// shell splits and expands them.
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

  std::string iwd = sv && !sv->iwd.empty() ? sv->iwd.c_str() : owner.home_dir;
  // Must come before getTaskEnv, so that the working directory is in the environment the task
  // gets.
  env.setPwdVar(iwd);
  // Kept as a member because initMasterTask reads it again in the child to check the command.
  task_env = loginEnvironment(env.getTaskEnv(), owner, shell);
  // Taken just before the start, so that what the prologs and the privilege check used is not
  // charged to the task.
  getrusage(RUSAGE_CHILDREN, &children_before);

  // Logged here: the child writes no log before its program runs.
  if (class_nice != 0) dprintfx(D_FULLDEBUG, "%s: Incrementing nice value by %d\n", comp_name.c_str(), class_nice);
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
  recordTaskProcess(p);
  dprintfx(D_ALWAYS, "%s Main task program started (pid=%d process count=%d).\n", sid(), int(p->pid),
           int(process_list.size()));
  status_mgr->masterRunning(ti);
  return RC_OK;
}

void JobMgr::recordTaskProcess(StarterProcess* p) {
  // Should this starter die, its node daemon finds the task, and what runs
  // in its session, from this record: "<pid> <start time> <session>".
  if (!p || p->pid <= 0) return;
  // An unreadable stat file leaves this empty; the record is still written, with a start time of
  // 0.
  std::string stat;
  {
    std::ifstream in("/proc/" + std::to_string(int(p->pid)) + "/stat");
    std::getline(in, stat);
  }
  unsigned long long start = 0;
  // The program name may itself contain spaces and brackets. In "812 (my (x) job) S 1" only the
  // last bracket ends it, and the first field after it is number 3, the state S.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string f;
    // Field 22 of the line; the name, field 2, ends at the last ')'.
    for (int i = 3; i <= 22 && fields >> f; ++i)
      if (i == 22) start = std::strtoull(f.c_str(), nullptr, 10);
  }
  // Pids are reused, so the start time is stored beside the pid to tell this process from a later
  // one. getsid(0) gives the session of the starter itself.
  saveText(StatusFile::TASK_PROCESS,
           std::to_string(int(p->pid)) + " " + std::to_string(start) + " " + std::to_string(int(getsid(0))));
}

// ---------------------------------------------------------------- ending

void JobMgr::stepError(const std::string& msg, Status::state_code state) {
  dprintfx(D_DAEMON, "%s Jop step is being terminated (process count = %d).\n", sid(), int(process_list.size()));
  // Once the count of started tasks has reached two, a rejection is turned into a vacate; below
  // that it stays a rejection.
  if (state == Status::STATE_REJECTED && status_mgr->tasks_started >= 2) state = Status::STATE_VACATED;
  // The state is recorded before any child is signalled, since checkPrivExit and vacateOrder look
  // at it to learn that the step is already ending.
  status_mgr->stepTerminated(msg, state);
  terminateStep(SIGTERM);
}

// Only the first ending counts: an order that arrives after the step has reached a terminated
// state changes neither its state nor its message and sends no signal.
void JobMgr::vacateOrder() {
  Status* r = status_mgr->statusRec();
  if (r && r->isTerminated()) {
    dprintfx(D_DAEMON, "%s Vacate order is being ignored, step is already in a terminated state (%s).\n", sid(),
             r->stateName());
    return;
  }
  status_mgr->stepTerminated(fmt("%s: Received vacate order, step will be terminated.\n", comp_name.c_str()),
                             Status::STATE_VACATED);
  terminateStep(SIGTERM);
}

// With children still running it only signals them and returns; the handling of their ends then
// leads on to the clean-up. With none left no such event would come, so cleanupJob is called
// directly.
void JobMgr::terminateStep(int sig) {
  if (!process_list.empty()) {
    dprintfx(D_DAEMON, "%s Terminating step with active process count = %d.\n", sid(), int(process_list.size()));
    terminateProcesses(sig);
    return;
  }
  Status* r = status_mgr->statusRec();
  dprintfx(D_DAEMON, "%s Terminating step with no active processes, state is %s.\n", sid(), r ? r->stateName() : "");
  cleanupJob();
}

// Signals whole process groups, so what a child has started in its group is reached too. No child
// type is left out.
void JobMgr::terminateTasks(int sig) {
  for (StarterProcess* p : process_list) p->signalProcessGroup(sig);
}

// The checkpoint file is set only for a checkpointable step; a missing step or missing step
// variables are treated as not checkpointable.
void SerialMgr::setCkptVars() {
  StepVars* sv = the_step ? the_step->step_vars : nullptr;
  if (!sv || sv->checkpoint == StepVars::CHECKPOINT_NO) {
    env.setCkptState("no");
    return;
  }
  env.setCkptFile(*the_step);
  env.setCkptState("yes");
}

// Unlike the JobMgr version, this signals only the first master task in the list and leaves other
// kinds of child alone.
void SerialMgr::terminateTasks(int sig) {
  for (StarterProcess* p : process_list)
    if (p->_type == StarterProcess::MASTER_TASK) {
      dprintfx(D_ALWAYS, "%s Sending signal %d to the serial process (%d).\n", Starter::step_id.c_str(), sig,
               int(p->pid));
      p->signalProcessGroup(sig);
      return;
    }
}

// Every ended child passes through here, and its type selects the next stage of the step. It is
// taken off the list first, because the handlers and terminateStep treat an empty list as no child
// left.
void JobMgr::childEnded(StarterProcess* p) {
  auto it = std::find(process_list.begin(), process_list.end(), p);
  if (it != process_list.end()) process_list.erase(it);
  if (process_list.empty()) cancelExitTimer();
  // The failure was already dealt with when its message arrived, so only the continuation after
  // the exit remains.
  if (p->startup_reported) {
    reportedChildEnded(p);
    return;
  }
  switch (p->_type) {
    // This type has no start-up failure branch: its child reports a failed change of identity by
    // its exit status, which checkPrivExit evaluates.
    case StarterProcess::CHECK_PRIV:
      checkPrivExit(p);
      break;
    case StarterProcess::MASTER_TASK:
      if (p->startup_failed)
        childStartupFailure(p, p->startup_message);
      else
        masterTaskExit(p);
      break;
    case StarterProcess::TASK:
    case StarterProcess::SSHD:
      if (p->startup_failed)
        childStartupFailure(p, p->startup_message);
      else
        taskExit(p);
      break;
    case StarterProcess::PROLOG:
      if (p->startup_failed)
        childStartupFailure(p, p->startup_message);
      else
        prologExit(p);
      break;
    case StarterProcess::UE_PROLOG:
      if (p->startup_failed)
        childStartupFailure(p, p->startup_message);
      else
        uePrologExit(p);
      break;
    // For both epilog types a failed start is recorded and the next stage follows at once: the
    // user epilog leads to runEpilog and the epilog to stepComplete.
    case StarterProcess::UE_EPILOG:
      if (p->startup_failed) {
        // An epilog problem never stops the way out.
        status_mgr->ueEpilogComplete(p->startup_message);
        runEpilog();
      } else {
        ueEpilogExit(p);
      }
      break;
    case StarterProcess::EPILOG:
      if (p->startup_failed) {
        status_mgr->epilogComplete(p->startup_message);
        stepComplete();
      } else {
        epilogExit(p);
      }
      break;
    default:
      if (p->startup_failed) childStartupFailure(p, p->startup_message);
      break;
  }
}

// Handles a failure message that arrives while the child is still listed. The failure is acted on
// now, but the stage that follows waits for the child's actual end in reportedChildEnded.
void JobMgr::childStartupFailure(int pid, const std::string& msg) {
  StarterProcess* p = nullptr;
  for (StarterProcess* c : process_list)
    if (c && int(c->pid) == pid && pid > 0) p = c;
  if (!p) {
    dprintfx(D_ALWAYS, "%s The startup failure message of process %d is ignored: it is no child of this starter.\n",
             sid(), pid);
    return;
  }
  // A repeated message for the same child is dropped, so the step is not ended twice for it.
  if (p->startup_reported) return;
  p->startup_reported = true;
  p->startup_failed = true;
  dprintfx(D_ALWAYS, "%s The %s process (%d) failed to start.\n", sid(), p->name().c_str(), pid);
  switch (p->_type) {
    case StarterProcess::UE_EPILOG:
      // An epilog problem never stops the way out (it goes on at its end).
      status_mgr->ueEpilogComplete(msg);
      break;
    case StarterProcess::EPILOG:
      status_mgr->epilogComplete(msg);
      break;
    default:
      childStartupFailure(p, msg);
      break;
  }
}

// Second part of a reported failure. An epilog that failed still hands over to the next stage,
// while any other child leads to cleanupJob only when it was the last one.
void JobMgr::reportedChildEnded(StarterProcess* p) {
  dprintfx(D_DAEMON, "%s The %s process (%d) that failed to start exited, process_count=%d.\n", sid(),
           p->name().c_str(), int(p->pid), int(process_list.size()));
  switch (p->_type) {
    case StarterProcess::UE_EPILOG:
      cancelPrologTimer();
      runEpilog();
      break;
    case StarterProcess::EPILOG:
      cancelPrologTimer();
      stepComplete();
      break;
    case StarterProcess::PROLOG:
    case StarterProcess::UE_PROLOG:
      cancelPrologTimer();
      // Both prolog types need their timer cancelled, and then share the last-child test with the
      // remaining types.
      [[fallthrough]];
    default:
      // The step was ended when the failure came: the way out follows the
      // last child.
      if (process_list.empty()) cleanupJob();
      break;
  }
}

void JobMgr::childStartupFailure(StarterProcess* p, const std::string& msg) {
  p->startup_failed = true;
  TaskInstance* ti = nullptr;
  // Only a TaskProcess carries a task instance; for any other child the status manager gets null.
  if (auto* tp = dynamic_cast<TaskProcess*>(p)) ti = tp->task_inst;
  // The process type is cast by number, so StarterProcess's types and StatusMgr::child_kind must
  // keep the same values.
  Status::state_code s = status_mgr->processStartupFailed(static_cast<StatusMgr::child_kind>(p->_type), ti, msg);
  // The status manager decides how serious the failure is; with any other state the step is not
  // ended here.
  if (s == Status::STATE_REJECTED || s == Status::STATE_REMOVED) stepError(msg, s);
}

// Fills end for the status manager. The result keeps a pointer to usage, so the caller's Rusage
// must live as long as end is used.
void JobMgr::taskEnd(StarterProcess* p, StatusMgr::ChildEnd& end, Rusage& usage) {
  dprintfx(D_DAEMON, "%s Task process (%d) exited, process_count=%d.\n", sid(), int(p->pid),
           int(process_list.size()));
  end.wait_status = p->exit_status;
  if (auto* tp = dynamic_cast<TaskProcess*>(p)) {
    end.task_inst = tp->task_inst;
    end.command = tp->task_cmd;
  }
  // The task's usage: what the starter's waited-for children used since it
  // started (less what ended tasks took with them).
  childrenUsageSince(usage);
  end.usage = &usage;
}

// The completion is recorded first, then the raw wait status goes into the environment, and only
// then does taskCompletes take the step further.
void JobMgr::masterTaskExit(StarterProcess* p) {
  StatusMgr::ChildEnd end;
  Rusage usage;
  taskEnd(p, end, usage);
  status_mgr->masterTaskCompleted(end);
  env.setMasterExitStatus(p->exit_status, recorder());
  taskCompletes();
}

void JobMgr::childrenUsageSince(Rusage& usage) {
  struct rusage now;
  if (getrusage(RUSAGE_CHILDREN, &now) != 0) return;
  // Starting from a full copy keeps the fields that are not subtracted, such as the peak resident
  // size, which is a maximum and not a sum.
  struct rusage d = now;
  timersub(&now.ru_utime, &children_before.ru_utime, &d.ru_utime);
  timersub(&now.ru_stime, &children_before.ru_stime, &d.ru_stime);
  d.ru_minflt -= children_before.ru_minflt;
  d.ru_majflt -= children_before.ru_majflt;
  d.ru_inblock -= children_before.ru_inblock;
  d.ru_oublock -= children_before.ru_oublock;
  d.ru_nvcsw -= children_before.ru_nvcsw;
  d.ru_nivcsw -= children_before.ru_nivcsw;
  usage.set(d);
  // Moving the base forward keeps the next task from being charged for this one. If getrusage
  // fails, neither the base nor the caller's usage is changed.
  children_before = now;
}

void JobMgr::taskExit(StarterProcess* p) {
  StatusMgr::ChildEnd end;
  Rusage usage;
  taskEnd(p, end, usage);
  status_mgr->taskCompleted(end);
  taskCompletes();
}

// The descriptor belongs to this method once it is passed in, and is closed without being read.
void JobMgr::runPassedConnection(int fd, int command) {
  dprintfx(D_ALWAYS, "%s A passed connection for command %d is closed: this step takes none.\n", sid(), command);
  ::close(fd);
}

// Several endings lead here, so the flag lets the first call through and makes later ones return
// at once. The queueing result is not looked at: a node daemon that cannot be told does not hold
// up the epilogs.
void JobMgr::cleanupJob() {
  if (completing) return;
  completing = true;
  // The node daemon learns that the step's user tasks have ended.
  if (Starter* st = Starter::theStarter) {
    std::string id = st->step_id_arg.empty() && the_step ? std::string(the_step->id().c_str()) : st->step_id_arg;
    auto* t = new UserTasksTerminatedOutboundTransaction(id);
    t->get_ref("JobMgr::cleanupJob");
    st->enqueueToStartd(t);
    t->rel_ref("JobMgr::cleanupJob");
  }
  cleanupTaskProcessAttrs();
  runUeEpilog();
}

// Last stage of the step: the final status is given before the starter is told to exit.
void JobMgr::stepComplete() {
  status_mgr->stepComplete();
  if (Starter* st = Starter::theStarter) st->exit(Starter::EXIT_OK);
}

// ---------------------------------------------------------------- child side

mode_t JobMgr::umaskFromText(const std::string& text) {
  mode_t m = 0;
  // Nine positions stand for owner, group and other in turn, and position i maps to bit 0400 >> i.
  // In "----W--W-" position 4 gives 020 and position 7 gives 002, together 022. A wrong letter, a
  // lower-case one or a missing position leaves its bit clear.
  for (size_t i = 0; i < 9 && i < text.size(); ++i) {
    char want = "RWX"[i % 3];
    if (text[i] == want) m |= static_cast<mode_t>(0400 >> i);
  }
  return m;
}

// Only an empty text takes the default; nine dashes are a valid text and mean a mask of 0.
mode_t JobMgr::stepUmaskFromText(const std::string& text) {
  return umaskFromText(text.empty() ? std::string(kDefaultUmaskText) : text);
}

void JobMgr::setUmask() { ::umask(step_umask); }

// Runs in the child before its program starts. The tracking group is joined first, ahead of the
// type's own set-up, which may give up the starter's identity.
void JobMgr::initializeChild(StarterProcess* p) {
  // With process tracking the child, all its threads and whatever it starts
  // later (a process that leaves its session too) belong to the step's
  // group; the starter stays outside it, so that a frozen step leaves the
  // starter serving.
  Starter* st = Starter::theStarter;
  if (st && !st->vn_freezer_dir.empty()) {
    const std::string procs =
        st->vn_freezer_dir + "/" + st->startd_pid + "/" + st->starter_pid + "/cgroup.procs";
    const std::string me = std::to_string(getpid()) + "\n";
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    // No group at all: the node daemon tracks no processes of this step
    // (a checkpointable one).
    const bool untracked = fd < 0 && errno == ENOENT;
    // Joining means writing the child's own pid in one complete write; a short write or an error
    // on close counts as not joined.
    bool joined = fd >= 0 && ::write(fd, me.data(), me.size()) == static_cast<ssize_t>(me.size());
    int e = errno;
    if (fd >= 0 && ::close(fd) != 0) joined = false;
    if (!joined && !untracked)
      p->reportStartupFailure(fmt("%s: The process cannot join the process tracking group %s. errno=%d [%s]\n",
                                  comp_name.c_str(), procs.c_str(), e, std::strerror(e)));
  }
  switch (p->_type) {
    case StarterProcess::MASTER_TASK:
      initMasterTask(p);
      break;
    case StarterProcess::TASK:
      initTask(p);
      break;
    case StarterProcess::SSHD:
      initSSHD(p);
      break;
    case StarterProcess::CHECK_PRIV:
      initCheckPriv(p);
      break;
    case StarterProcess::PROLOG:
    case StarterProcess::EPILOG:
      initProlog(p);
      break;
    case StarterProcess::UE_PROLOG:
    case StarterProcess::UE_EPILOG:
      initUeProlog(p);
      break;
    default:
      break;
  }
}

// Leaves by _exit so that exit handlers and buffered output inherited from the starter are not run
// in the child. The code 1 is what checkPrivExit then sees.
void JobMgr::initCheckPriv(StarterProcess*) {
  // The check proves what the owner can do: it runs as the owner, for good.
  if (owner.setProcessCredentials() != ProcessIdentity::CRED_OK) _exit(1);
  setUmask();
}

// initTask goes first because it changes to the owner's identity; entering the working directory,
// opening the files and testing the program then happen with the owner's rights.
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
  // The test comes after the chdir, so a relative name is looked up from the step's working
  // directory.
  if (!long_name.empty() && ::access(long_name.c_str(), X_OK) != 0) p->exec_failure(long_name + " ", "");
}

// The order is forced by privilege: limits and supplementary groups are set while the process
// still may, and the change to the owner's identity comes after them.
void JobMgr::initTask(StarterProcess* p) {
  StepVars* sv = the_step->step_vars;
  // A process group of its own lets signalProcessGroup reach the task and its descendants there
  // without hitting the starter.
  setpgid(0, getpid());
  if (sv) setProcessLimits(p, *sv);
  if (owner.setGroups() != ProcessIdentity::CRED_OK) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Unable to set uid for user.\n", comp_name.c_str()) +
                            ProcessIdentity::errorMsg(ProcessIdentity::GROUPS_NOT_SET) + " errno=" +
                            std::to_string(e) + " [" + std::strerror(e) + "]\n");
  }
  setUmask();
  // Records the limits as setProcessLimits left them, for comparison after the identity change.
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
    // Tested with the owner's identity, so a folder that only the starter could enter is reported
    // here.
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
      // For saved values 1024/4096, a reading of 4096/8192 is put back to 1024/4096, while a value
      // that became lower is left alone. RLIM_INFINITY is the largest value, so plain comparison
      // also handles unlimited.
      if (now.rlim_cur > saved[r].rlim_cur) now.rlim_cur = saved[r].rlim_cur, lower = true;
      if (now.rlim_max > saved[r].rlim_max) now.rlim_max = saved[r].rlim_max, lower = true;
      if (lower) setrlimit(static_cast<__rlimit_resource>(r), &now);
    }
  }
}

// Three layers are applied, each able to replace the one before: no limits, the owner's login
// limits, then those of the step.
void JobMgr::setProcessLimits(StarterProcess* p, StepVars& sv) {
  // Raising a hard limit and lowering the nice value need root, so root is taken back first if the
  // child runs under another effective id.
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
        // Raises the soft limit to the hard one already in force, which needs no further
        // privilege.
        cur.rlim_cur = cur.rlim_max;
        setrlimit(RLIMIT_NOFILE, &cur);
      }
    }
  }
  login_limits.apply();
  for (const ProcessLimit* l : {&sv.core_limit(), &sv.cpu_limit(), &sv.data_limit(), &sv.as_limit(), &sv.nproc_limit(),
                                &sv.memlock_limit(), &sv.locks_limit(), &sv.nofile_limit(), &sv.file_limit(),
                                &sv.rss_limit(), &sv.stack_limit()})
    setLimit(p, *l);
  // The class's nice increment, as root still (a negative one raises the
  // priority).  A failure leaves the task at the starter's own priority; the
  // child of this threaded process writes no log line.
  if (class_nice != 0) (void)::nice(class_nice);
}

void JobMgr::setLimit(StarterProcess* p, const ProcessLimit& l) {
  // A limit the step does not set keeps what the login limits left.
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
  // If the current values cannot be read they are taken as unlimited, so a part the step does not
  // give becomes unlimited.
  if (getrlimit(static_cast<__rlimit_resource>(r), &cur) != 0) cur.rlim_cur = cur.rlim_max = RLIM_INFINITY;
  struct rlimit want = cur;
  // A negative value means that part is not given. From 1024/4096, a hard limit of 2048 alone
  // gives 2048/2048, and a soft limit of 8192 alone is cut to 4096, because the kernel refuses a
  // soft limit above the hard one.
  if (l.hard_limit >= 0) want.rlim_max = static_cast<rlim_t>(l.hard_limit);
  if (l.soft_limit >= 0) want.rlim_cur = static_cast<rlim_t>(l.soft_limit);
  else if (l.hard_limit >= 0) want.rlim_cur = want.rlim_max;
  if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
  if (setrlimit(static_cast<__rlimit_resource>(r), &want) != 0) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Unable to set %s limit for user.\n", comp_name.c_str(), l.nameLabel().c_str()) +
                            "setrlimit errno=" + std::to_string(e) + " [" + std::strerror(e) + "]\n");
  }
}

// Replaces the child's three standard streams with the step's files. Unnamed ones go to /dev/null,
// and relative names start from the step's working directory.
void JobMgr::setStdio(StarterProcess* p, StepVars& sv, trunc_flag how) {
  std::string in = sv.input.c_str(), out = sv.output.c_str(), err = sv.error.c_str();
  std::string iwd = !sv.iwd.empty() ? sv.iwd.c_str() : owner.home_dir;
  if (in.empty()) in = "/dev/null";
  if (out.empty()) out = "/dev/null";
  if (err.empty()) err = "/dev/null";
  int flags = O_WRONLY | O_CREAT;
  if (how == TRUNC_FILE) flags |= O_TRUNC;
  if (how == APPEND_FILE) flags |= O_APPEND;
  // Closing all three first makes 0, 1 and 2 the lowest free descriptors, so the opens below
  // normally land on the right number without being moved.
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  openStd(p, 0, iwd, in, O_RDONLY);
  openStd(p, 1, iwd, out, flags);
  // One shared open file means one shared offset, so output and error do not overwrite each other.
  // The names are compared as written, so two spellings of one path are opened separately.
  if (err == out) {
    dup2(1, 2);
  } else {
    openStd(p, 2, iwd, err, flags);
  }
}

void JobMgr::openStd(StarterProcess* p, int fd, const std::string& dir, const std::string& name, int flags) {
  std::string path = !name.empty() && name[0] == '/' ? name : dir + "/" + name;
  // The mode applies only when the file is created and is further reduced by the step's umask.
  // There is no close-on-exec flag because the program must inherit the descriptor.
  int got = ::open(path.c_str(), flags, 0600);
  if (got < 0) {
    int e = errno;
    p->reportStartupFailure(fmt("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", comp_name.c_str(),
                                path.c_str(), unsigned(flags), e, std::strerror(e)));
  }
  // Needed when a lower number was free or the wanted one was still taken; the extra descriptor is
  // closed so that the program does not inherit it.
  if (got != fd) {
    dup2(got, fd);
    ::close(got);
  }
}

}  // namespace starter
