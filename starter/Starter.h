// Starter: the program that runs one job step on one machine (Varn_starter),
// started by the node daemon for a step (-s id) or as a prestarted starter
// that waits for its step.
// Input:  the command line (-p 232 [-s id] [-r] -c comm [-C dir] [-f dir]),
//         the cluster configuration, the node daemon's orders on the
//         starter's command socket <comm>/.<pid>_startd_sun, signals.
// Action: checks the command line and the configuration (exit codes of
//         exit_code), opens the command socket, then asks the node daemon
//         for its step (SendJobStep, 88) or announces itself
//         (AvailableStarter, 129) and waits for it (JobStep, 128); with the
//         step it builds the job manager its parallel type asks for.  A
//         prestarted starter whose node daemon is gone exits and removes
//         its log and its socket.
// Caveat: the transactions run one at a time (dispatch_lock), as on a
//         single thread; a request to the node daemon runs to its end,
//         retries included, before enqueueToStartd returns.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "lib/model/Step.h"
#include "lib/net/ListenInfo.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/IntervalTimer.h"
#include "starter/KeptStream.h"
#include "starter/RootScope.h"

class Job;
class OutboundTransAction;

namespace starter {

class JobMgr;
class Starter;

// The starter's step class: the step as the node daemon sends it.
class StarterStep : public Step {
 public:
  static Step* createStarterStep() { return new StarterStep(); }
  int hierarchical_level = -1;
};

// The orphan check of a prestarted starter.
class OrphanTimer : public IntervalTimer {
 public:
  explicit OrphanTimer(Starter* s) : starter(s) {}
  ~OrphanTimer() override;
  void IntervalAction() override;
  Starter* starter;
};

class Starter : public VnNetProcess {
 public:
  enum exit_code {
    EXIT_OK = 0, EXIT_VERSION_ONLY = 1, EXIT_NO_PROTOCOL = 2, EXIT_INVALID_PROTOCOL = 3,
    EXIT_INCORRECT_PROTOCOL = 4, EXIT_USAGE = 5, EXIT_NO_STEP_ID = 6, EXIT_NO_JOB = 7,
    EXIT_TRANSACTION_ERROR = 8, EXIT_INCORRECT_COMM_DIR = 9, EXIT_EARLY_VACATE_ORDER = 10,
  };
  enum starter_mode { NORMAL = 0, RECOVERY = 1 };
  enum return_code { RC_OK = 0, RC_FAIL = 1, RC_RETRY = 2 };
  static constexpr int kStartdProtocol = 232;

  Starter();
  ~Starter() override;

  static Starter* theStarter;
  // The step id text that begins the starter's log lines.
  static std::string step_id;

  // ---- the skeleton's hooks
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  int startThreads() override;
  [[noreturn]] void usage() override;
  [[noreturn]] void exit(int code) override;
  const char* netprocessUnixPath() override { return startd_unix_path.c_str(); }
  const char* myName() override { return "Varn_starter"; }
  const char* myDCEName() override { return "Varn_starter"; }
  void init_printer(int level) override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  // The administrator's names, ids and home; then its group and user become
  // the starter's effective ones (6317-442, 6317-441 and on when they
  // cannot): the real and saved user stay root, which each privileged
  // action takes back for itself (RootScope).
  int init_userid() override;
  void check_orphan() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void handleSigtstp() override;
  void handleSigusr1() override;
  void handleSigusr2() override;
  void handleSigcont() override;

  // ---- the step
  // A step pushed to this prestarted starter (JobStep); the reference is
  // the starter's, or released when the step is refused.
  void assignJob(Job* j);
  // Whether the node daemon holds the step of `j` with the same owner (name,
  // uid and gid), asked for over the node daemon's socket (SendJobStep).
  bool ownerConfirmed(Job* j);
  int processJob();
  void enableOrphanTimer();
  // The first step of the held job, or null.
  StarterStep* step() const;

  // The socket on which the step's own processes reach the starter,
  // <comm>/.<step id>_child_sun, given to `uid`/`gid`: 0 when it listens,
  // else 1 with the message in `error`.
  int childListenSocket(const std::string& step_id, uid_t uid, gid_t gid, std::string& error);

  // The raw socket on which the node daemon passes a running parallel
  // step's user connections, <comm>/.<pid>_pos_sun (root and the daemon
  // user only): each connection carries a 4-byte command word (76, 130, 167 or 241,
  // host order), then 2 zero data bytes with the passed descriptor.  One
  // thread serves the connections, one at a time, through the job
  // manager's runPassedConnection (runSSHD for 241).  0 when it listens, else 1 with the
  // message in `error`.
  int enableBaseUnixSocket(std::string& error);
  // The TCP socket on which the other starters of an MPICH step reach the
  // master's starter (the command table serves it): its port, -1 when it
  // cannot listen.  Opened once.
  int enableMasterListenSocket();
  // Reads one passed connection's command word and descriptor from `conn`
  // (the node daemon's connection); false when it carries none.
  static bool receivePassedSocket(int conn, int& command, int& fd);

  // The cluster's daemon user's uid on this machine, -1 when it has none.
  static uid_t daemonUid();
  // The administrator as init_userid found it (-1: unknown here).
  std::string admin_uid_name, admin_gid_name, admin_home;
  uid_t admin_uid = static_cast<uid_t>(-1);
  gid_t admin_gid = static_cast<gid_t>(-1);
  // SIGSEGV, SIGABRT and SIGILL write the starter's core in its core-dump
  // folder (-C) with the administrator's ids.
  void setCoreDumpHandlers();
  // Whether `uid` is one the node daemon runs as (root or the daemon user).
  static bool nodeDaemonUid(uid_t uid);
  // Whether `who` may speak for the held step: a cluster daemon, or the
  // step's owner as the connection's credential proved.
  static bool ownerOrDaemon(const PeerIdentity& who);

  // Sends `t` to the local node daemon: over its Unix socket, once more
  // over its TCP port when that route failed; 1 when it ended RC_FAIL.
  // The Unix connection a request used is kept for the next one (its
  // start proved the starter once; the next requests begin with a start
  // without a credential) while it is younger than KeptStream::kMaxAgeMs;
  // a kept connection the node daemon closed is replaced, and a request
  // that fails on one is sent again at once on a new one without costing
  // an attempt.
  int enqueueToStartd(OutboundTransAction* t);
  // The route the running transaction uses ("path ..." or "port ...").
  bool routeIsUnix() const { return route_unix; }
  std::string routeName() const;

  // Serialises the transactions, the signal hooks and the timer.
  DispatchLock dispatch_lock;

  int number_of_networks = -1;
  OrphanTimer orphan_timer{this};
  Job* job = nullptr;  // owned (one reference)
  std::string passed_protocol;
  bool protocol_given = false;
  std::string vn_freezer_dir;
  std::string step_id_arg;
  std::string log_name;
  starter_mode _mode = NORMAL;
  UnixListenInfo listen_info;
  std::string startd_unix_path;
  UnixListenInfo child_listen_info;
  std::string child_unix_path;  // set once the child socket listens
  std::string pos_unix_path;    // set once the passed-socket socket listens
  int pos_listen_fd = -1;
  InetListenInfo master_listen_info;
  int master_listen_port = -1;
  return_code cmd_status = RC_OK;
  std::string startd_pid;
  std::string starter_pid;
  bool job_manager = false;  // a job manager holds the step
  JobMgr* job_mgr_obj = nullptr;  // the step's job manager (lives to the end)

 private:
  // One run of `t` over the current route, its retries included.
  void runToStartd(OutboundTransAction* t);
  void reportCommDirError(const std::string& given, const std::string& configured);
  void removeOwnFiles();
  static void servePassedSockets(void* self);
  bool route_unix = true;
  // A new connection to the node daemon's Unix socket, its peer checked and
  // its start (offering further requests) sent; null with `why`.
  VnStream* openStartdStream(int command, std::string& why);
  // The Unix connection kept for the next request.
  KeptStream kept;
};

}  // namespace starter
