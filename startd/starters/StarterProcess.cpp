// StarterProcess: spawning and waiting for the node daemon's starters (see
// StarterProcess.h).
#include "startd/starters/StarterProcess.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "lib/model/VnCluster.h"
#include "lib/thread/Thread.h"
#include "lib/log/dprintfx.h"
#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/process/TrustedProgram.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"

namespace startd {

namespace {
std::string daemonUserName() {
  VnConfig* c = VnNetProcess::theConfig;
  return c && c->master_config_data ? c->master_config_data->varn_userid : std::string("varn");
}

// This program's environment with `name` set to `value`.
std::vector<std::string> environmentWith(const char* name, const char* value) {
  std::vector<std::string> env;
  const size_t n = std::strlen(name);
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, name, n) != 0 || (*e)[n] != '=') env.emplace_back(*e);
  env.push_back(std::string(name) + "=" + value);
  return env;
}
}  // namespace

namespace {
// The starters a reaper thread waits for (a leaf lock).
std::mutex& waitedForLock() {
  static std::mutex m;
  return m;
}
std::set<StarterProcess*>& waitedFor() {
  static std::set<StarterProcess*> s;
  return s;
}
}  // namespace

StarterProcess::~StarterProcess() {
  stopDelivery();
  {
    std::lock_guard<std::mutex> g(waitedForLock());
    waitedFor().erase(this);
  }
  if (pid > 0 && !tracking_swept && Startd::theStartd) Startd::theStartd->handle_terminated_list(pid);
  if (!event.isPosted()) event.do_post(-1);
}

std::vector<std::string> StarterProcess::commandLine(Kind k, const std::string& id) {
  Startd* sd = Startd::theStartd;
  std::vector<std::string> argv;
  argv.push_back(sd ? sd->Starter : std::string());
  argv.push_back("Varn_starter");
  if (k == RECOVERY) argv.push_back("-r");
  argv.push_back("-p");
  argv.push_back("232");
  if (k != PRESTARTED) {
    argv.push_back("-s");
    argv.push_back(id);
  }
  argv.push_back("-c");
  argv.push_back(sd ? sd->commDirectory().c_str() : "");
  std::string core = sd && sd->my_cluster ? sd->my_cluster->starter_coredump_dir.c_str() : "";
  if (!core.empty()) {
    argv.push_back("-C");
    argv.push_back(core);
  }
  if (sd && !sd->vn_freezer_dir.empty()) {
    argv.push_back("-f");
    argv.push_back(sd->vn_freezer_dir);
  }
  return argv;
}

int StarterProcess::exec_starter(const std::string& id) { return spawnKind(STEP, id); }

int StarterProcess::exec_starter() {
  enable_checkpointing = 1;
  return spawnKind(PRESTARTED, "");
}

int StarterProcess::exec_recover_starter(const std::string& id) { return spawnKind(RECOVERY, id); }

int StarterProcess::spawnKind(Kind k, const std::string& id) {
  kind = k;
  if (k != PRESTARTED) step_id = id;
  std::vector<std::string> argv = commandLine(k, id);
  std::vector<char*> av;
  for (std::string& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  // The program is checked first: a starter that cannot be executed is a
  // failed spawn here, not a child that ends at once.
  int rc = -1;
  std::string why;
  if (argv[0].empty() || access(argv[0].c_str(), X_OK) != 0) {
    if (errno == 0) errno = ENOENT;
  } else if (!trusted::programIsTrusted(argv[0], {trusted::uidOf(daemonUserName())}, why)) {
    // The starter runs as root: only a program nobody else could change.
    dprintfx(D_ALWAYS, "The starter program %s is not run: %s.\n", argv[0].c_str(), why.c_str());
    errno = EPERM;
  } else {
    // The starter takes its signals on a signal thread: those this daemon
    // sends it (SIGHUP to a prestarted one, SIGTSTP to vacate, SIGINT to
    // remove...) wait until it does, even when sent while it is still
    // starting; SIGTSTP's default action would stop it for good.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGTSTP}) keepBlocked(sig);
    // A root daemon's starter needs nothing of initialize() but its real
    // ids as its effective ones: it is started without a copy of this
    // daemon's memory, whose threads then take no copy-on-write faults.
    spawnWithoutCopy(getuid() == 0);
    if (enable_checkpointing == 1) {
      // Its environment is made here, not in the child: the child of a
      // threaded daemon must not allocate (a lock another thread held at
      // the fork, the allocator's or the environment's, stays held there
      // for good, and the starter would hang before it ever reports).
      std::vector<std::string> env = environmentWith("MP_CHECKPOINT", "yes");
      std::vector<char*> ev;
      for (std::string& e : env) ev.push_back(e.data());
      ev.push_back(nullptr);
      rc = spawnve(&event, -1, nullptr, argv[0].c_str(), av.data(), ev.data());
    } else {
      rc = spawnv(&event, -1, nullptr, argv[0].c_str(), av.data());
    }
  }
  if (rc <= 0) {
    int e = errno;
    if (k == STEP)
      dprintfx(D_ALWAYS, "Can't spawn new Starter Process, Step %s errno %d.\n", id.c_str(), e);
    else if (k == PRESTARTED)
      dprintfx(D_ALWAYS, "Can't spawn new Starter Process,  errno %d.\n", e);
    else
      dprintfx(D_ALWAYS, "Can't spawn new Starter Process in recovery mode, Step %s errno %d.\n", id.c_str(), e);
    return -1;
  }
  Startd* sd = Startd::theStartd;
  if (k != PRESTARTED && sd) {
    sd->Starters.incrShutdownActiveCount();
    counted_for_shutdown = true;
  }
  if (k == STEP && step && !step->checkpointable()) registerTracking();
  int child = pid;
  starterWait();
  return child;
}

void StarterProcess::registerTracking() {
  Startd* sd = Startd::theStartd;
  if (!sd) return;
  int rc = sd->process_tracking_register_job(pid);
  if (rc == 0) return;
  dprintfx(D_ALWAYS,
           "Process tracking failure occured for Step %s, rc=%d, errno=%d. \t\t\t\t\t\t\tStartd no longer "
           "able to track orphan processes as configured. \t\t\t\t\t\t\tAttempting to place Startd into "
           "drained state!\n",
           step_id.c_str(), rc, Startd::cfgErrno());
  sd->Starters.drain(StarterTable::OTHERS);
}

int StarterProcess::initialize() {
  if (seteuid(0) != 0) dprintfx(D_ALWAYS, "Unable to SET_EFFECTIVE_ID(%d)\n", 0);
  return 0;
}

int StarterProcess::assignJobStep(StartdStep* s) {
  step_id = s->stepId();
  step = s;
  kind = STEP;
  if (Startd* sd = Startd::theStartd) {
    sd->Starters.incrShutdownActiveCount();
    counted_for_shutdown = true;
  }
  if (!s->checkpointable()) registerTracking();
  return pid;
}


void StarterProcess::signalAllWaitedFor(int sig) {
  std::lock_guard<std::mutex> g(waitedForLock());
  for (StarterProcess* p : waitedFor())
    if (p->pid > 0) p->kill(sig);
}

void StarterProcess::starterWait() {
  {
    std::lock_guard<std::mutex> g(waitedForLock());
    waitedFor().insert(this);
  }
  int rc = Thread::start(&StarterProcess::reaper, this, UNCONTROLLED_THREAD, "StarterProcess::reaper");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new thread to wait for starter. rc = %d\n", rc);
    if (Startd::theStartd) Startd::theStartd->exit(1);
    ::exit(1);
  }
}

void StarterProcess::deleteStarterUnixPath() {
  Startd* sd = Startd::theStartd;
  if (!sd || pid <= 0) return;
  std::string path = std::string(sd->commDirectory().c_str()) + "/." + std::to_string(pid) + "_startd_sun";
  if (access(path.c_str(), F_OK) == 0) unlink(path.c_str());
}

void StarterProcess::reaper(void* self) {
  auto* p = static_cast<StarterProcess*>(self);
  int status = p->event.wait();
  {
    std::lock_guard<std::mutex> g(waitedForLock());
    waitedFor().erase(p);
  }
  dprintfx(D_DAEMON, "%s: Starter process %d ended, status 0x%x.\n", "StarterProcess::reaper", p->pid, status);
  if (Startd* sd = Startd::theStartd) sd->Starters.starterEnded(p, status);
  delete p;
}

int StarterTable::startStarter(StartdStep* s, bool& prestarted) {
  StarterProcess* sp = getAvailableStarterProcess();
  prestarted = sp != nullptr;
  if (!sp) {
    dprintfx(D_DAEMON, "GETSTARTER: NO Pre Started Starter found.\n");
    sp = new StarterProcess();
    sp->step = s;
    sp->enable_checkpointing = s->checkpointable() ? 1 : 0;
  }
  dprintfx(D_DAEMON, "Step %s: Got the Varn_starter\n", s->stepId().c_str());
  int pid = prestarted ? sp->assignJobStep(s) : sp->exec_starter(s->stepId());
  if (!prestarted && pid <= 0) delete sp;  // never spawned: no reaper owns it
  // The pool is one short now: the monitor fills it again.
  if (prestarted) postPrestarters(POST_UPDATE);
  return pid;
}

}  // namespace startd
