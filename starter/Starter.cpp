// Starter: the starter program's start-up, its requests to the node daemon,
// its signals and its end (see Starter.h).
#include "starter/Starter.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/VnCluster.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/LocalMailer.h"
#include "lib/thread/ControlReleased.h"
#include "lib/thread/Thread.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/log/Printer.h"
#include "starter/CoreDump.h"
#include "starter/DispatchTurn.h"
#include "starter/JobMgr.h"
#include "starter/MpichMgr.h"
#include "starter/MpichTransactions.h"
#include "starter/ParallelMgr.h"
#include "starter/UserEnvQuery.h"
#include "starter/StarterTransactions.h"
#include "starter/StartupFailure.h"

namespace starter {

Starter* Starter::theStarter = nullptr;
std::string Starter::step_id = "<Uninitialized Job>";

namespace {
const char* const kVersionText = "1.0.0";
const char* const kBuildLevel = "varnock";
const char* const kBuildDate = __DATE__;
const char* const kPlatform = "Linux";
}  // namespace

OrphanTimer::~OrphanTimer() { update_interval(0); }

void OrphanTimer::IntervalAction() {
  if (starter) starter->check_orphan();
}

Starter::Starter() : VnNetProcess(2) { theStarter = this; }

Starter::~Starter() {
  orphan_timer.update_interval(0);
  if (job) job->rel_ref("Starter::~Starter");
}

void Starter::usage() {
  dprintfx(D_ALWAYS, "Usage: %s [-p int] [-v] [-c <directory>]\n", program_name.c_str());
  ::exit(EXIT_USAGE);
}

int Starter::initialize(int argc, char** argv) {
  NetProcess::initialize(argc, argv);
  if (argc > 0 && argv[0]) {
    std::string a0 = argv[0];
    program_name = a0.substr(a0.rfind('/') + 1).c_str();
  }
  setsid();
  // What the starter makes is writable by its owner only; its sockets get
  // their own modes, and the step's processes the step's umask.
  umask(022);
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-') continue;
    if (std::strlen(a) > 2) usage();
    bool has_value = i + 1 < argc;
    switch (a[1]) {
      case 'p':
        if (has_value) {
          passed_protocol = argv[++i];
          protocol_given = true;
        }
        break;
      case 'c':
        if (has_value) comm_directory = argv[++i];
        break;
      case 'C':
        if (has_value) core_dir = argv[++i];
        break;
      case 'f':
        if (has_value) vn_freezer_dir = argv[++i];
        break;
      case 's':
        if (has_value) step_id_arg = argv[++i];
        break;
      case 'r':
        _mode = RECOVERY;
        break;
      case 'v':
        std::printf("%-16s %s  %s  %s  %s  %d\n", "Varn_starter", kVersionText, kBuildLevel, kBuildDate, kPlatform,
                    231);
        std::fflush(stdout);
        ::exit(EXIT_VERSION_ONLY);
      default:
        usage();
    }
  }
#define VN_COMMAND(command, name, cls, rule, lock) VN_COMMAND_ROW(command, name, cls, rule, lock)
#define VN_COMMAND_NAMED(command, name) VN_COMMAND_ROW_NAMED(command, name)
  static const CommandRow rows[] = {
#include "starter/StarterCommands.def"
  };
#undef VN_COMMAND_NAMED
#undef VN_COMMAND
  command_table->fill(rows);
  return 0;
}

void Starter::init_printer(int level) {
  // The starter's standard error is no terminal of anybody's.
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    dup2(fd, 2);
    if (fd != 2) ::close(fd);
  }
  VnNetProcess::init_printer(level);
}

void Starter::form_logfilename(string& name) {
  if (log_name.empty() && my_cluster && !my_cluster->starter_log.empty())
    log_name = std::string(my_cluster->starter_log.c_str()) + "." + std::to_string(getpid());
  name = log_name.c_str();
}

const char* Starter::get_debugflags() { return my_cluster ? my_cluster->starter_debug.c_str() : ""; }

int Starter::config() {
  Step::_allocFcn = &StarterStep::createStarterStep;
  if (!theConfig) theConfig = allocateConfig();
  if (init_params() != 0 || !my_cluster) {
    std::fprintf(stderr, "%s: The configuration could not be read. Exiting\n", program_name.c_str());
    ::exit(EXIT_NO_JOB);
  }
  init_printer(0);
  setCoreDumpHandlers();
  init_userid();
  if (!protocol_given) {
    dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
    ::exit(EXIT_NO_PROTOCOL);
  }
  dprintfx(D_DAEMON, "Startd protocol version \"%s\" passed.\n", passed_protocol.c_str());
  char* end = nullptr;
  long v = std::strtol(passed_protocol.c_str(), &end, 10);
  if (passed_protocol.empty() || !end || *end != '\0') {
    dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n", passed_protocol.c_str());
    ::exit(EXIT_INVALID_PROTOCOL);
  }
  if (v != kStartdProtocol) {
    dprintfx(D_ALWAYS, "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n",
             passed_protocol.c_str(), kStartdProtocol);
    ::exit(EXIT_INCORRECT_PROTOCOL);
  }
  std::string configured = my_cluster->comm_dir.c_str();
  if (!comm_directory.empty()) {
    dprintfx(D_DAEMON, "Startd communication directory \"%s\" passed.\n", comm_directory.c_str());
    if (std::string(comm_directory.c_str()) != configured) {
      reportCommDirError(comm_directory.c_str(), configured);
      dprintfx(D_ALWAYS, "Starter exiting\n");
      ::exit(EXIT_INCORRECT_COMM_DIR);
    }
  } else {
    comm_directory = configured.c_str();
  }
  if (step_id_arg.empty()) enableOrphanTimer();
  dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id.c_str());
  return 0;
}

void Starter::reportCommDirError(const std::string& given, const std::string& configured) {
  RootScope root;  // the mail goes out as the daemons' mail does
  dprintfx(D_DAEMON, "Reporting communication directory inconsistency to administrators.\n");
  std::string to;
  for (int i = 0; i < my_cluster->admin_list.count; ++i) {
    if (!to.empty()) to += " ";
    to += my_cluster->admin_list.rep[i].c_str();
  }
  std::string host = VnSocket::localHostName();
  LocalMailer m;
  m.initialize(to.c_str(), "", "Varnock Problem\n");
  const char* l1 =
      "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the communication "
      "directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n";
  const char* l2 = "Starter processes cannot run on %s with this inconsistency.\n";
  const char* l3 = "Either the \"COMM\" keyword in the configuration file must be changed, or Varnock must be "
                   "recycled on %s\n";
  dprintfx(D_ALWAYS, l1, given.c_str(), host.c_str(), configured.c_str());
  m.append_line(l1, given.c_str(), host.c_str(), configured.c_str());
  dprintfx(D_ALWAYS, l2, host.c_str());
  m.append_line(l2, host.c_str());
  dprintfx(D_ALWAYS, l3, host.c_str());
  m.append_line(l3, host.c_str());
  m.send();
}

void Starter::set_sigs() {
  VnNetProcess::set_sigs();
  registerSignal(SIGCONT);
  registerSignal(SIGTSTP);
  registerSignal(SIGUSR1);
}

void Starter::setCoreDumpHandlers() {
  std::string daemon_user = "varn";
  if (theConfig && theConfig->master_config_data) daemon_user = theConfig->master_config_data->varn_userid;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (::getpwnam_r(daemon_user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
    uid = found->pw_uid;
    gid = found->pw_gid;
  }
  Printer* p = Printer::defPrinter();
  coredump::install(core_dir.c_str(), p ? p->logPath() : std::string(), uid, gid);
}

int Starter::init_userid() {
  std::string daemon_user = "varn";
  if (theConfig && theConfig->master_config_data) daemon_user = theConfig->master_config_data->varn_userid;
  admin_uid_name = daemon_user;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(daemon_user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) {
    admin_uid = found->pw_uid;
    admin_gid = found->pw_gid;
    admin_home = found->pw_dir ? found->pw_dir : "";
    struct group gr;
    struct group* g = nullptr;
    char gbuf[4096];
    if (::getgrgid_r(admin_gid, &gr, gbuf, sizeof gbuf, &g) == 0 && g) admin_gid_name = g->gr_name;
  }
  setMyEffectiveUid(static_cast<unsigned>(admin_uid));
  if (::setegid(admin_gid) != 0)
    dprintfx(D_CATALOG | D_ALWAYS, 30, 72,
             "%1$s: 6317-442 Attention: Cannot set groupid to %2$d(%3$s). Attempting to continue...\n",
             dprintf_command(), static_cast<int>(admin_gid), admin_gid_name.c_str());
  if (::seteuid(admin_uid) != 0)
    dprintfx(D_CATALOG | D_ALWAYS, 30, 71,
             "%1$s: 6317-441 Attention: Cannot set userid to %2$d(%3$s). Attempting to continue...\n",
             dprintf_command(), static_cast<int>(admin_uid), admin_uid_name.c_str());
  return 0;
}

uid_t Starter::daemonUid() {
  std::string daemon_user = "varn";
  if (theConfig && theConfig->master_config_data) daemon_user = theConfig->master_config_data->varn_userid;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(daemon_user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_uid;
  return static_cast<uid_t>(-1);
}

bool Starter::ownerOrDaemon(const PeerIdentity& who) {
  if (VnNetProcess::isClusterDaemonUser(who)) return true;
  Starter* st = theStarter;
  Job* job = st ? st->job : nullptr;
  Credential* c = job ? job->credential() : nullptr;
  return who.authenticated && c && c->uid >= 0 && who.uid == static_cast<unsigned>(c->uid);
}

bool Starter::nodeDaemonUid(uid_t uid) {
  if (uid == 0) return true;
  const uid_t d = daemonUid();
  return d != static_cast<uid_t>(-1) && uid == d;
}

int Starter::startThreads() {
  startd_pid = std::to_string(getppid());
  starter_pid = std::to_string(getpid());
  startd_unix_path = std::string(comm_directory.c_str()) + "/." + starter_pid + "_startd_sun";
  // The node daemon's orders come in here: the socket is the daemon user's
  // (root passes in any case), and nobody else may connect.
  const uid_t d = daemonUid();
  {
    // The socket is made and given away as root (its listener thread runs
    // inside this scope).
    RootScope root;
    listen_info.setPath(startd_unix_path.c_str(), d != static_cast<uid_t>(-1) && geteuid() == 0 ? d : geteuid(),
                        static_cast<gid_t>(-1));
    listen_info.mode = 0600;
    listen_info.peer_allowed = [](uid_t uid, gid_t, pid_t) { return nodeDaemonUid(uid); };
    startUnixConnectionThread(listen_info);
    synchronizeListeners(30000);
  }
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (!step_id_arg.empty()) {
    auto* t = new SendJobStepOutboundTransaction(step_id_arg);
    t->get_ref("Starter::startThreads");
    int failed = enqueueToStartd(t);
    Job* received = t->job;
    t->job = nullptr;
    t->rel_ref("Starter::startThreads");
    if (failed || !received) {
      if (received) received->rel_ref("Starter::startThreads");
      dprintfx(D_ALWAYS, "Cannot receive job data from Startd. Exiting\n");
      exit(EXIT_NO_JOB);
    }
    job = received;
    processJob();
  } else {
    auto* t = new AvailableStarterOutboundTransaction();
    t->get_ref("Starter::startThreads");
    int failed = enqueueToStartd(t);
    t->rel_ref("Starter::startThreads");
    if (failed) {
      dprintfx(D_ALWAYS, "Cannot send starter available to Startd. Exiting\n");
      exit(EXIT_TRANSACTION_ERROR);
    }
  }
  return 0;
}

int Starter::childListenSocket(const std::string& id, uid_t uid, gid_t gid, std::string& error) {
  std::string path = std::string(comm_directory.c_str()) + "/." + id + "_child_sun";
  // The step's own processes (its owner) and the daemons reach the starter
  // here, nobody else.
  RootScope root;
  child_listen_info.setPath(path.c_str(), uid, gid);
  child_listen_info.mode = 0600;
  child_listen_info.peer_allowed = [uid](uid_t peer, gid_t, pid_t) { return peer == uid || nodeDaemonUid(peer); };
  int rc = startUnixConnectionThread(child_listen_info);
  synchronizeListeners(30000);
  if (rc != 0 || child_listen_info.open_rc != 0) {
    int e = child_listen_info.open_rc < 0 ? -child_listen_info.open_rc : 0;
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                  dprintf_command(), path.c_str(), e, std::strerror(e));
    error = buf;
    return 1;
  }
  child_unix_path = path;
  return 0;
}

int Starter::enableBaseUnixSocket(std::string& error) {
  if (pos_listen_fd >= 0) return 0;
  RootScope root;
  std::string path = std::string(comm_directory.c_str()) + "/." + starter_pid + "_pos_sun";
  auto fail = [&](int e) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n",
                  dprintf_command(), path.c_str(), e, std::strerror(e));
    error = buf;
    return 1;
  };
  struct sockaddr_un a {};
  if (path.size() >= sizeof a.sun_path) return fail(ENAMETOOLONG);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  ::unlink(path.c_str());
  // Made 0600 from the start: nobody else connects before the mode is set.
  mode_t old = ::umask(0177);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = errno;
  ::umask(old);
  if (b != 0 || ::listen(fd, 16) != 0) {
    if (b == 0) e = errno;
    ::close(fd);
    return fail(e);
  }
  const uid_t d = daemonUid();
  if (geteuid() == 0 && d != static_cast<uid_t>(-1) && ::chown(path.c_str(), d, static_cast<gid_t>(-1)) != 0)
    dprintfx(D_ALWAYS, "%s Cannot give %s to the daemon user, errno=%d.\n", step_id.c_str(), path.c_str(), errno);
  pos_listen_fd = fd;
  pos_unix_path = path;
  if (Thread::start(&Starter::servePassedSockets, this, UNCONTROLLED_THREAD, "PassedSockets") < 0) {
    ::close(fd);
    pos_listen_fd = -1;
    ::unlink(path.c_str());
    pos_unix_path.clear();
    return fail(EAGAIN);
  }
  return 0;
}

int Starter::enableMasterListenSocket() {
  if (master_listen_port > 0) return master_listen_port;
  master_listen_info.port = 0;
  master_listen_info.service = "MPICH master";
  if (startStreamConnectionThread(master_listen_info) != 0) return -1;
  synchronizeListeners(30000);
  if (master_listen_info.open_rc != 0 || master_listen_info.port <= 0) return -1;
  master_listen_port = master_listen_info.port;
  return master_listen_port;
}

bool Starter::receivePassedSocket(int conn, int& command, int& fd) {
  fd = -1;
  int word = 0;
  size_t got = 0;
  while (got < sizeof word) {
    ssize_t n = ::read(conn, reinterpret_cast<char*>(&word) + got, sizeof word - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  command = word;
  char data[32];
  std::memset(data, 'a', sizeof data);
  struct iovec iov {data, sizeof data};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr m {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(conn, &m, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      // Every descriptor that came is taken; only the first is kept.
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got_fd;
        std::memcpy(&got_fd, CMSG_DATA(c) + i * sizeof(int), sizeof got_fd);
        if (fd < 0)
          fd = got_fd;
        else
          ::close(got_fd);
      }
    }
  if (n < 2 || data[0] != 0 || data[1] != 0 || (m.msg_flags & MSG_CTRUNC)) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    return false;
  }
  return fd >= 0;
}

void Starter::servePassedSockets(void* self) {
  auto* st = static_cast<Starter*>(self);
  for (;;) {
    int conn = ::accept4(st->pos_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;
    }
    // Only the node daemon passes connections.
    VnSocket::PeerCred c;
    if (!VnSocket::peerCred(conn, c) || !nodeDaemonUid(c.uid)) {
      dprintfx(D_ALWAYS, "%s A connection on %s from uid %d is refused: it is not the node daemon.\n",
               step_id.c_str(), st->pos_unix_path.c_str(), static_cast<int>(c.uid));
      ::close(conn);
      continue;
    }
    struct timeval tv {5, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int command = 0, fd = -1;
    bool got = receivePassedSocket(conn, command, fd);
    ::close(conn);
    if (!got) {
      dprintfx(D_ALWAYS, "%s No connection could be read from unix domain socket for path, %s.\n", step_id.c_str(),
               st->pos_unix_path.c_str());
      continue;
    }
    if (command != PassOpenSocketCmd && command != SpawnParallelTaskManagerCmd &&
        command != SpawnMpichParallelTaskCmd && command != SpawnSSHDCmd) {
      dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n", step_id.c_str(),
               command, st->pos_unix_path.c_str());
      ::close(fd);
      continue;
    }
    JobMgr* m = nullptr;
    {
      std::lock_guard<DispatchLock> g(st->dispatch_lock);
      m = st->job_mgr_obj;
    }
    if (m && command == SpawnSSHDCmd)
      m->runSSHD(fd);
    else if (m)
      m->runPassedConnection(fd, command);
    else
      ::close(fd);
  }
}

StarterStep* Starter::step() const {
  if (!job || job->steps.size() < 1) return nullptr;
  return dynamic_cast<StarterStep*>(job->steps[0]);
}

namespace {
Credential* ownerOf(Job* j) { return j ? j->credential() : nullptr; }
std::string ownerText(Credential* c) {
  if (!c) return "no owner";
  return std::string(c->user_name.c_str()) + " (uid " + std::to_string(c->uid) + ", gid " + std::to_string(c->gid) +
         ")";
}
}  // namespace

bool Starter::ownerConfirmed(Job* j) {
  StarterStep* s = j && j->steps.size() > 0 ? dynamic_cast<StarterStep*>(j->steps[0]) : nullptr;
  const std::string id = s ? s->step_id.c_str() : "";
  if (id.empty()) return false;
  // The node daemon's own record of the step, fetched over its socket; the
  // wait for it holds no lock the serving threads need.
  int failed = 0;
  Job* held = nullptr;
  {
    fwork::ControlReleased released;
    auto* t = new SendJobStepOutboundTransaction(id);
    t->get_ref("Starter::ownerConfirmed");
    failed = enqueueToStartd(t);
    held = t->job;
    t->job = nullptr;
    t->rel_ref("Starter::ownerConfirmed");
  }
  cmd_status = RC_OK;
  Credential* given = ownerOf(held);
  Credential* pushed = ownerOf(j);
  bool same = !failed && given && pushed && given->user_name == pushed->user_name && given->uid == pushed->uid &&
              given->gid == pushed->gid;
  if (!same)
    dprintfx(D_ALWAYS, "%s The step %s pushed to this starter is refused: its owner %s is not the one its node daemon "
             "gave (%s).\n", step_id.c_str(), escapeForLog(id).c_str(), escapeForLog(ownerText(pushed)).c_str(),
             failed || !held ? "the node daemon holds no such step" : escapeForLog(ownerText(given)).c_str());
  if (held) held->rel_ref("Starter::ownerConfirmed");
  return same;
}

void Starter::assignJob(Job* j) {
  if (!j) {
    dprintfx(D_ALWAYS, "The job is not valid. Exiting\n");
    exit(EXIT_NO_JOB);
  }
  // A pushed step runs only as the owner the node daemon holds for it.
  if (!ownerConfirmed(j)) {
    j->rel_ref("Starter::assignJob");
    return;
  }
  // The step is taken on as every order is: in a dispatch turn (the
  // privileged set-up runs as root).
  DispatchTurn turn(dispatch_lock);
  job = j;
  StarterStep* s = step();
  if (s && s->step_vars && s->step_vars->checkpoint == StepVars::CHECKPOINT_NO) setenv("MP_CHECKPOINT", "", 1);
  step_id_arg = s ? s->step_id.c_str() : "";
  if (step_id_arg.empty()) {
    dprintfx(D_ALWAYS, "Step id of received Job is not valid. Exiting\n");
    exit(EXIT_NO_STEP_ID);
  }
  orphan_timer.update_interval(0);
  processJob();
}

int Starter::processJob() {
  StarterStep* s = step();
  std::string jid = job ? job->job_id.c_str() : "";
  step_id = jid.substr(0, jid.find('.')) + "." + std::to_string(job ? job->job_number : 0) + "." +
            std::to_string(s ? s->_number : 0);
  if (_mode == RECOVERY) {
    dprintfx(D_FULLDEBUG | D_DAEMON, "Launching MPICH job manager during recovery.\n");
    // The recovery runs only the way out, which the serial manager has for
    // every kind of step.
    if (!job) return 0;
    job->get_ref("Starter::processJob");
    job_mgr_obj = new SerialMgr(job);
    job_manager = true;
    return job_mgr_obj->jobRecovery();
  }
  if (!s || s->nodes.size() < 1) {
    dprintfx(D_ALWAYS, "Incomplete job data received from Startd. Exiting\n");
    exit(EXIT_NO_JOB);
  }
  bool mpich = s->step_vars && (s->step_vars->step_flags & StepVars::STEPVARS_FLAG_MPICHJOB);
  job->get_ref("Starter::processJob");
  if (s->parallel_type == Step::MPICH || (s->parallel_type == Step::PARALLEL && mpich)) {
    dprintfx(D_FULLDEBUG | D_DAEMON, "Launching MPICH PARALLEL job manager\n");
    job_mgr_obj = new MpichMgr(job);
  } else if (s->parallel_type == Step::PARALLEL) {
    dprintfx(D_FULLDEBUG | D_DAEMON, "Launching PARALLEL job manager\n");
    job_mgr_obj = new ParallelMgr(job);
  } else if (s->parallel_type == Step::SERIAL || s->parallel_type == Step::STRATALON) {
    job_mgr_obj = new SerialMgr(job);
  } else {
    // No manager here runs this kind of step: it ends REJECTED at once
    // (the serial manager's way out), never left pending.
    job_mgr_obj = new SerialMgr(job);
    job_manager = true;
    dprintfx(D_ALWAYS, "%s The step %s cannot run: its job manager is not available in this starter.\n",
             step_id.c_str(), s->step_id.c_str());
    job_mgr_obj->status_mgr->stepInitialization();
    job_mgr_obj->stepError(std::string(program_name.c_str()) + ": The job manager for the " +
                               (mpich ? std::string("MPICH PARALLEL") : std::to_string(int(s->parallel_type))) +
                               " step type is not available on " + job_mgr_obj->host + ".\n",
                           Status::STATE_REJECTED);
    return 1;
  }
  job_manager = true;
  return job_mgr_obj->runJob();
}

void Starter::enableOrphanTimer() {
  int seconds = my_cluster ? my_cluster->polling_frequency : 0;
  int ms = seconds * 1000;
  if (ms <= 0) {
    dprintfx(D_ALWAYS, "The \"%s\" value (%d) is not valid. Using default %d milliseconds.\n", "POLLING_FEQUENCY",
             0, 5000);
    ms = 5000;
  }
  orphan_timer.update_interval(0);
  orphan_timer.update_interval(ms);
}

void Starter::check_orphan() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (job) {
    orphan_timer.update_interval(0);
    return;
  }
  if (getppid() != 1 && std::to_string(getppid()) == startd_pid) return;
  dprintfx(D_CATALOG | D_ALWAYS, 30, 82, "%1$s: 6317-452 %2$s is orphaned! Exiting...\n", dprintf_command(),
           program_name.c_str());
  removeOwnFiles();
  exit(EXIT_OK);
}

void Starter::removeOwnFiles() {
  if (!log_name.empty()) unlink(log_name.c_str());
}

void Starter::exit(int code) {
  orphan_timer.update_interval(0);
  // The process ends here: root removes the sockets, whatever scope
  // another thread is in.
  if (::getuid() == 0 && ::geteuid() != 0) (void)::seteuid(0);
  if (!startd_unix_path.empty()) unlink(startd_unix_path.c_str());
  if (!child_unix_path.empty()) unlink(child_unix_path.c_str());
  if (!pos_unix_path.empty()) unlink(pos_unix_path.c_str());
  dprintfx(D_ALWAYS, "%s ********** STARTER exiting ***************\n", step_id.c_str());
  std::fflush(nullptr);
  ::_exit(code);
}

// ---------------------------------------------------------------- signals

void Starter::handleSigquit() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (!job_manager) {
    dprintfx(D_ALWAYS, "STARTER received SIGQUIT before Job Manager is created.Exiting\n");
    exit(EXIT_OK);
  }
  if (job_mgr_obj) job_mgr_obj->killOrder();
}

void Starter::handleSigint() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (!job_manager) {
    dprintfx(D_ALWAYS, "STARTER received SIGINT before Job Manager is created.Exiting\n");
    exit(EXIT_OK);
  }
  if (job_mgr_obj) job_mgr_obj->removeOrder();
}

void Starter::handleSigterm() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (!job_manager) {
    removeOwnFiles();
    exit(EXIT_OK);
  }
  if (job_mgr_obj) job_mgr_obj->vacateOrder();
}

void Starter::handleSigtstp() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (!job_manager) ::_exit(EXIT_EARLY_VACATE_ORDER);
  if (job_mgr_obj) job_mgr_obj->vacateOrder();
}

void Starter::handleSigusr1() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (job_mgr_obj) job_mgr_obj->suspendOrder();
}

void Starter::handleSigusr2() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (job_mgr_obj) job_mgr_obj->flushOrder();
}

void Starter::handleSigcont() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (job_mgr_obj) job_mgr_obj->resumeOrder();
}

void Starter::handleSighup() {
  std::lock_guard<DispatchLock> g(dispatch_lock);
  if (!step_id_arg.empty() || job) {
    // A starter that holds a step is never reconfigured under it: the step
    // is given up as rejected.
    if (job_mgr_obj) job_mgr_obj->rejectOrder("Starter::handleSighup: Job is assigned to starter.");
    return;
  }
  init_params();
  enableOrphanTimer();
  dprintfx(D_ALWAYS, "%s ********** STARTER reconfig ***********\n", step_id.c_str());
}

// ---------------------------------------------------------------- requests

std::string Starter::routeName() const {
  if (route_unix) return "path " + std::string(comm_directory.c_str()) + "/Varn_startd_unix_stream";
  return "port " + std::to_string(my_cluster ? my_cluster->startd_stream_port : 0);
}

int Starter::enqueueToStartd(OutboundTransAction* t) {
  cmd_status = RC_OK;
  t->get_ref("Starter::ReturnCode_t Starter::enqueueToStartd(OutboundTransAction*)");
  route_unix = true;
  runToStartd(t);
  if (cmd_status == RC_RETRY) {
    route_unix = false;
    cmd_status = RC_OK;
    runToStartd(t);
  }
  route_unix = true;
  t->rel_ref("Starter::ReturnCode_t Starter::enqueueToStartd(OutboundTransAction*)");
  return cmd_status == RC_FAIL ? 1 : 0;
}

VnStream* Starter::openStartdStream(int command, std::string& why) {
  std::string path = std::string(comm_directory.c_str()) + "/Varn_startd_unix_stream";
  int fd = VnSocket::connectUnix(path, SockStream, why);
  // Only the node daemon answers here: a socket file left or put in its
  // place by anybody else is not talked to.
  VnSocket::PeerCred c;
  if (fd >= 0 && (!VnSocket::peerCred(fd, c) || !nodeDaemonUid(c.uid))) {
    dprintfx(D_ALWAYS, "%s The peer on %s (uid %d) is not the node daemon.\n", step_id.c_str(), path.c_str(),
             static_cast<int>(c.uid));
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return nullptr;
  auto* s = new VnStream(fd, true);
  s->setTimeout(30000);
  if (!connstart::send(*s, command, why, true)) {
    delete s;
    return nullptr;
  }
  return s;
}

void Starter::runToStartd(OutboundTransAction* t) {
  // The node daemon's socket is root's, and the connection's user is root
  // in every request it carries.
  RootScope root;
  int delay_ms = 250;
  for (int attempt = 1;; ++attempt) {
    std::string why;
    VnStream* s = nullptr;
    bool reused = false;
    if (route_unix) {
      if ((s = kept.take(std::to_string(geteuid()))) != nullptr) {
        reused = true;
        dprintfx(D_FULLDEBUG, "%s %s goes on the kept connection to the node daemon.\n", step_id.c_str(),
                 transaction_name(t->command));
        // The start goes out with the request's first record.
        if (!connstart::sendNext(*s, t->command, why, false)) {
          delete s;
          s = nullptr;
          reused = false;
        }
      }
      if (!s) s = openStartdStream(t->command, why);
    } else {
      int port = my_cluster ? my_cluster->startd_stream_port : 0;
      s = connstart::open("127.0.0.1", port, t->command, 10000, 30000, why);
    }
    bool ok = false;
    if (s) {
      s->routeFlag(t->routeFlag());
      t->status = 1;
      ok = t->executeCommand(s) != 0;
      // The transaction took the global control lock; the serving threads
      // need it back.
      Thread::loseControl();
      // Kept once the request left its input at a record's start and its
      // output with the node daemon.
      if (ok && route_unix && s->finishInputRecord() && s->flush() && !s->failed() && s->isEnabled())
        kept.keep(s, std::to_string(geteuid()));
      else
        delete s;
    }
    if (ok) return;
    // The node daemon may have closed the kept connection just as it was
    // used: the request goes again at once on a new one, and only that
    // one counts.
    if (reused) {
      dprintfx(D_FULLDEBUG, "%s %s failed on a kept connection; again on a new one.\n", step_id.c_str(),
               transaction_name(t->command));
      --attempt;
      continue;
    }
    if (t->reInit(attempt) != OutboundTransAction::RETRY) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, 4000);
  }
}

}  // namespace starter
