// MasterCkptOrder: see MasterCkptOrder.h.
#include "master/MasterCkptOrder.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "lib/config/VnConfig.h"
#include "lib/fwork/CkptUpdateOutboundTransaction.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/thread/Thread.h"
#include "lib/trans/MachineQueue.h"
#include "master/Master.h"

namespace {

// Runs a checkpoint tool as a child process on behalf of a remote order and reports its start and
// its result to two different daemons. do_command decodes and checks the order, then either
// interrupts a running tool or queues the start update and hands over to a thread that runs
// runCkptProcess. That thread starts the tool, drains its pipes, reaps it and queues the result.
// Orders and threads meet in the master's user_process_list: an abort searches it under a shared
// hold, while adding and removing entries takes the exclusive one. Transactions, updates and
// processes are counted by reference, so each hand-over takes its reference before the other side
// can drop one.
constexpr const char* kTool = "vn_vexa-checkpoint";
// What is kept of the tool's standard error for the end update.
constexpr size_t kMaxErrorText = 64 * 1024;

// Accepts 1 to 64 ASCII digits; an empty id fails, and so does one with a sign or a blank.
bool digitsOnly(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An absolute path of plain components: no "." or "..", no blank or
// control character, not too long.
bool plainAbsolutePath(const std::string& p) {
  if (p.size() < 2 || p[0] != '/' || p.size() > 1024) return false;
  // The bytes are read as unsigned, so those from 0x80 up pass; as negative signed values they
  // would fall below the blank and be refused.
  for (unsigned char c : p)
    if (c <= ' ' || c == 0x7f) return false;
  size_t from = 1;
  // For "/a/../b" the parts are "a", then "..", which refuses the path. The bound includes
  // p.size() so that a trailing slash gives one last empty part, since substr accepts a start
  // equal to the length. Empty parts are accepted.
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    std::string part = p.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return true;
}

// Wraps the update in a transaction and puts it on the target machine's queue for the chosen
// daemon. The caller must hold its own reference on u, because u is still read for the log line
// after the transaction has been given up.
void queueUpdate(const std::string& host, CkptUpdateData* u, int to, int retries) {
  Machine* m = host.empty() ? nullptr : Machine::get_machine(host.c_str());
  auto* vm = dynamic_cast<VnMachine*>(m);
  // An empty host, an unknown one or a machine that is not a VnMachine leaves q null, which takes
  // the same path as a refused enqueue.
  MachineQueue* q = vm ? (to == VN_XactStartd ? vm->startd_queue() : vm->schedd_queue()) : nullptr;
  auto* t = new CkptUpdateOutboundTransaction(u, VN_XactMaster, to, retries);
  dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to %s on %s.\n", u->eventName(),
           to == VN_XactStartd ? "Startd" : "Schedd", host.c_str());
  if (q && q->enqueue(t)) return;
  // No queue took the transaction, so a reference is taken and dropped again to let the counting
  // dispose of it.
  t->get_ref("MasterCkpt::queueUpdate");
  t->rel_ref("MasterCkpt::queueUpdate");
  dprintfx(D_ALWAYS, "CKPT: Unable to queue CkptUpdate (%s) for step %s to %s.\n", u->eventName(),
           u->step_id.c_str(), host.c_str());
}

// Reads the tool's standard output and error until both end; keeps the
// first kMaxErrorText bytes of the error.
std::string drain(int out_fd, int err_fd) {
  std::string err;
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[8192];
  while (open_fds > 0) {
    // Both pipes are watched together: reading one to its end first could leave the tool blocked
    // on the other once that pipe is full.
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so an ended pipe no longer wakes the loop. The
        // descriptor itself stays open here; the caller closes it.
        p[i].fd = -1;
        --open_fds;
        continue;
      }
      // Standard output is read and dropped, and so is error text beyond the limit, to keep the
      // tool from blocking. With 65000 bytes kept and 8192 just read, only 536 more are appended,
      // reaching 65536.
      if (i == 1 && err.size() < kMaxErrorText)
        err.append(buf, std::min(static_cast<size_t>(n), kMaxErrorText - err.size()));
    }
  }
  return err;
}

}  // namespace

// ---------------------------------------------------------------- user processes

MasterUserProcess::MasterUserProcess(const ProcessIdentity& credential, const std::string& cmd_name,
                                     const std::string& id)
    : cmdName(cmd_name), _id(id) {
  setCredential(credential);
}

MasterUserProcess::~MasterUserProcess() { stopDelivery(); }

int MasterUserProcess::initialize() {
  // A group of its own: a signal to the master's group does not reach it.
  if (setpgid(0, 0) != 0) return 1;
  return 0;
}

void MasterUserProcess::exec_failure() {
  char line[512];
  // errno is saved first because the formatting calls may change it.
  int e = errno;
  int n = snprintf(line, sizeof line, "%s: Unable to exec. errno=%d [%s].\n", cmdName.c_str(), e, strerror(e));
  if (n > 0) {
    // snprintf returns the length the full text would have had, so a cut line is clamped: for a
    // result of 600, 511 bytes are written. Descriptor 2 is the tool's standard error, so the line
    // reaches the master through drain.
    ssize_t w = ::write(2, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    (void)w;
  }
}

int MasterUserProcess::get_ref(const char*) {
  std::lock_guard<std::mutex> g(ref_lock);
  return ++ref_count;
}

// The count starts at 0, so whoever creates the object must call get_ref before anyone releases
// it. The release that reaches 0 deletes the object, and the result comes from a local copy
// because the member may be gone by then.
int MasterUserProcess::rel_ref(const char* label) {
  int left;
  {
    // The lock ends before the delete below: the mutex is a member, and the guard would otherwise
    // unlock a destroyed one.
    std::lock_guard<std::mutex> g(ref_lock);
    left = --ref_count;
  }
  if (left < 0) {
    dprintfx(D_ALWAYS, "%s: MasterUserProcess reference count below 0.\n", label ? label : "");
    abort();
  }
  if (left == 0) delete this;
  return left;
}

// Cuts the last component off the starter's path: "/opt/x/bin/starter" gives "/opt/x/bin". A bare
// name, a program directly under "/" or a missing cluster gives "", which runCkptProcess reports
// as an unknown location.
std::string vexaToolFolder() {
  std::string starter = VnConfig::this_cluster ? VnConfig::this_cluster->get_starter_executable().c_str() : "";
  size_t slash = starter.rfind('/');
  return slash == std::string::npos || slash == 0 ? "" : starter.substr(0, slash);
}

int startUserTool(MasterUserVexaCheckpointProcess* up, const char* name, std::vector<std::string>& argv, int fds[3],
                  std::string& error) {
  master::Master* mp = master::Master::theMaster;
  // The pointers refer to the strings in argv, so argv must stay unchanged until open has
  // returned. The null entry ends the list as exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int pid = -1;
  {
    // This reference belongs to the list entry; the caller drops it after removing the entry, also
    // when the start failed.
    up->get_ref("user_process_list");
    // The exclusive hold covers both the insertion and the start. An abort, which searches under
    // the shared hold, therefore meets an entry only after open has returned and the pid is
    // settled.
    std::unique_lock<std::shared_mutex> hold(mp->user_process_list_lock);
    UiLink<MasterUserProcess>* c = nullptr;
    mp->user_process_list.insert_last(up, c);
    pid = up->open(nullptr, fds, argv[0].c_str(), args.data());
  }
  if (pid < 0) {
    int e = errno;
    dprintfToBuf(error, D_CATALOG, 21, 18, "%1$s: 6381-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                 dprintf_command(), name, static_cast<long>(e), strerror(e));
  }
  return pid;
}

// Picks the slot to overwrite so that the newer checkpoint survives. If ckpt_1 dates from 100 and
// ckpt_0 from 200, the tag is 0 and ckpt_1 is written; with the times swapped it is 1 and ckpt_0
// is written. Equal times, compared in whole seconds, give 0.
int getVexalonCkptTag(const std::string& dir) {
  struct stat one{}, zero{};
  if (::stat((dir + "/ckpt_1").c_str(), &one) != 0) return 0;
  if (::stat((dir + "/ckpt_0").c_str(), &zero) != 0) return 1;
  return one.st_mtime <= zero.st_mtime ? 0 : 1;
}

std::vector<std::string> vexaCheckpointArgs(const std::string& tool, const VexalonCkptParms& p) {
  std::string dir = p.ckpt_dir.c_str();
  // Job 42 with folder "/ck/s1" and no earlier checkpoint gives the tool, "42" and
  // "/ck/s1/ckpt_1". Each value is one argv element, so no quoting is needed.
  std::vector<std::string> argv = {tool, p.vexalon_job_id.c_str(),
                                   dir + "/ckpt_" + (getVexalonCkptTag(dir) == 0 ? "1" : "0")};
  if (p.ckpt_type != CkptParms::CKPT_NONE && p.ckpt_type != CkptParms::CKPT_AND_CONTINUE) argv.push_back("-k");
  return argv;
}

// ---------------------------------------------------------------- the order

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(VnStream* s, Machine* m)
    : VnUserCommand(s, m) {}

MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
  if (_ckpt_parms) _ckpt_parms->rel_ref("MasterCkptOrderInboundTransaction");
}

// Checks run in a chain in which the first failure sets reason and the source line, and the common
// code after it turns these into one message. An accepted abort ends after the signal without an
// update, and an accepted checkpoint ends once its thread has been asked for. Refused checkpoints
// get a CKPT_START_FAIL update when the step and the local machine are known, and a log line
// otherwise.
void MasterCkptOrderInboundTransaction::do_command() {
  static const char* fn = "MasterCkptOrderInboundTransaction::do_command";
  dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
  dprintfx(D_TRACE, "@@@ CkptOrder\n");
  master::Master* mp = master::Master::theMaster;
  _ckpt_parms = new VexalonCkptParms();
  _ckpt_parms->get_ref("MasterCkptOrderInboundTransaction");
  // The result is kept because a failed decode may leave the fields unset; ckpt_type is consulted
  // later only after a successful one.
  bool decoded = Element::decode_record(*stream, _ckpt_parms);
  VexalonCkptParms& p = *_ckpt_parms;
  // Only the node daemon of this machine orders here: the start goes back
  // to it, whatever host the order names.
  _startd_host = mp ? mp->my_hostname.c_str() : "";
  const char* reason = nullptr;
  int line = 0;
  std::string step_in_text = "<unknown>";
  if (!decoded) {
    reason = "Unable to receive CkptParms object.", line = __LINE__;
  } else if (p.step_id.empty() || p.step_id.length() > 1024) {
    reason = "Unable to receive job step id.", line = __LINE__;
  } else {
    // The step id is stored before the remaining checks so that a refusal can still name the step.
    // The log and message texts use the escaped form, since the id arrives from outside.
    _step_id = p.step_id.c_str();
    step_in_text = escapeForLog(_step_id);
    if (!Machine::get_machine(_startd_host.c_str())) {
      reason = "Unable to receive requesting machine.", line = __LINE__;
    } else if (!digitsOnly(p.vexalon_job_id.c_str())) {
      reason = "Unable to receive Vexalon jobid.", line = __LINE__;
    } else if (p.schedd_host_name.empty() || !Machine::get_machine(p.schedd_host_name.c_str())) {
      reason = "Unable to receive name of job manager machine.", line = __LINE__;
    } else if (p.ckpt_type != CkptParms::CKPT_ABORT) {
      // The tool runs only as a known ordinary user, in a plain folder.
      Credential* c = p.credential();
      // getCredentials also fills _identity, which the uid test below reads and the child process
      // later runs under.
      if (!c || c->user_name.empty() || _identity.getCredentials(c->user_name.c_str()) != ProcessIdentity::CRED_OK) {
        reason = "Unable to receive the job owner's credential.", line = __LINE__;
      } else if (_identity.uid == 0 || _identity.uid < kMinUserUid) {
        reason = "The job owner may not run the checkpoint program.", line = __LINE__;
      } else if (!plainAbsolutePath(p.ckpt_dir.c_str())) {
        reason = "Unable to receive the checkpoint directory.", line = __LINE__;
      }
    }
  }
  if (!reason) {
    _schedd_host = p.schedd_host_name.c_str();
    dprintfx(D_CKPT, "CKPT: CkptOrder: step=%s, startd=%s schedd=%s.\n", step_in_text.c_str(), _startd_host.c_str(),
             _schedd_host.c_str());
    if (p.ckpt_type == CkptParms::CKPT_ABORT) {
      // The shared hold keeps the entry found alive: runCkptProcess needs the exclusive one to
      // remove it, and drops its references only after that.
      std::shared_lock<std::shared_mutex> hold(mp->user_process_list_lock);
      UiLink<MasterUserProcess>* c = nullptr;
      for (MasterUserProcess* up = mp->user_process_list.next(c); up; up = mp->user_process_list.next(c)) {
        if (up->type() != MasterUserProcess::VEXA_CHECKPOINT || up->_id != _step_id) continue;
        dprintfx(D_CKPT, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", step_in_text.c_str(),
                 static_cast<int>(up->getpid()));
        // The flag is set before the signal goes out, so it is in place when the interrupted tool
        // ends and runCkptProcess looks for the cause. The type test above makes the cast valid.
        if (p.soft_limit_exceeded) static_cast<MasterUserVexaCheckpointProcess*>(up)->soft_limit_exceeded = true;
        up->kill(SIGINT);
        break;
      }
      return;
    }
    _ckpt_start_time = time(nullptr);
    auto* u = new CkptUpdateData();
    // This reference keeps u alive until rel_ref below, whatever becomes of the transaction that
    // carries it.
    u->get_ref(fn);
    u->step_id = p.step_id;
    u->event = CkptUpdateData::CKPT_START;
    u->start_time = static_cast<int>(_ckpt_start_time);
    queueUpdate(_startd_host, u, VN_XactStartd, -1);
    u->rel_ref(fn);
    // The thread's reference is taken before the start because the thread may finish, and release
    // it, before Thread::start returns. If no thread starts, it is released here instead.
    get_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
    if (Thread::start(&MasterCkptOrderInboundTransaction::ckptProcessThread, this, UNCONTROLLED_THREAD,
                      "MasterCkptOrderInboundTransaction::ckptProcessThread") < 0)
      rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
    return;
  }
  std::string text;
  dprintfToBuf(text, D_CATALOG, 6, 44,
               "%1$s: 6381-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
               "Line: %5$d).\n",
               dprintf_command(), step_in_text.c_str(), reason, __FILE__, line);
  // A refused abort is not answered, as CKPT_START_FAIL concerns a checkpoint that was to begin.
  if (decoded && p.ckpt_type == CkptParms::CKPT_ABORT) return;
  if (_step_id.empty() || !Machine::get_machine(_startd_host.c_str())) {
    dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", text.c_str());
    return;
  }
  auto* u = new CkptUpdateData();
  u->get_ref(fn);
  u->step_id = p.step_id;
  u->event = CkptUpdateData::CKPT_START_FAIL;
  u->error_text = string(text.c_str());
  dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
           u->eventName(), _startd_host.c_str(), text.c_str());
  queueUpdate(_startd_host, u, VN_XactStartd, -1);
  u->rel_ref(fn);
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* arg) {
  auto* t = static_cast<MasterCkptOrderInboundTransaction*>(arg);
  t->runCkptProcess();
  t->rel_ref("MasterCkptOrderInboundTransaction::ckptProcessThread");
}

// Each outcome fills the same CKPT_STATUS update, which is queued to the job manager's machine at
// the end. ckpt_rc is the tool's exit code, or negative when the tool was not found, not started
// or ended by a signal.
void MasterCkptOrderInboundTransaction::runCkptProcess() {
  static const char* fn = "MasterCkptOrderInboundTransaction::runCkptProcess";
  master::Master* mp = master::Master::theMaster;
  VexalonCkptParms& p = *_ckpt_parms;
  const std::string folder = vexaToolFolder();
  auto* u = new CkptUpdateData();
  u->get_ref(fn);
  u->step_id = p.step_id;
  u->event = CkptUpdateData::CKPT_STATUS;
  u->start_time = static_cast<int>(_ckpt_start_time);
  if (folder.empty()) {
    u->ckpt_rc = -1;
    u->event_time = static_cast<int>(time(nullptr));
    u->error_text = "The location of the checkpoint program is not known.\n";
  } else {
    std::string tool = folder + "/" + kTool;
    std::vector<std::string> argv = vexaCheckpointArgs(tool, p);
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", escapeForLog(line, 2048).c_str());
    auto* up = new MasterUserVexaCheckpointProcess(_identity, kTool, _step_id);
    // The thread's own reference, apart from the list's, keeps the process object valid after its
    // removal from the list.
    up->get_ref(fn);
    int fds[3] = {-1, -1, -1};
    std::string text;
    int pid = startUserTool(up, kTool, argv, fds, text);
    if (pid < 0) {
      u->ckpt_rc = pid;
      u->event_time = static_cast<int>(time(nullptr));
      u->error_text = string(text.c_str());
    } else {
      ::close(fds[0]);
      // The pipes are emptied before the wait: a tool blocked on a full pipe would never exit. Its
      // standard input is closed already, so a tool that reads it sees the end at once.
      std::string err = drain(fds[1], fds[2]);
      ::close(fds[1]);
      ::close(fds[2]);
      int ws = up->wait();
      u->event_time = static_cast<int>(time(nullptr));
      // An exit with 3 gives code 3 and sig 0; death by SIGINT gives code 0 and sig 2. Below, sig
      // therefore decides first.
      int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 0;
      int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
      dprintfx(D_CKPT, "CKPT: vn_vexa-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", code, sig,
               (ws & 0x80) ? 1 : 0);
      std::string text;
      if (sig != 0) {
        u->ckpt_rc = -1;
        dprintfToBuf(text, D_CATALOG, 6, 16,
                     "%1$s: 6381-841 Checkpoint or migration failed because the process initiating the operation "
                     "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                     dprintf_command(), code, sig);
      } else {
        u->ckpt_rc = code;
        // This covers a tool that catches the interrupt and exits with 1: the limit text then
        // replaces its own error output. A tool killed by the signal took the branch above, even
        // with the flag set.
        if (code == 1 && up->soft_limit_exceeded) {
          dprintfToBuf(text, D_CATALOG, 21, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                       dprintf_command(), "ckpt_time_limit", static_cast<long long>(p.ckpt_time_limit.soft_limit),
                       static_cast<long long>(p.ckpt_time_limit.hard_limit));
        } else {
          // The tool's error output is passed on for exit code 0 too.
          text = err;
        }
      }
      u->error_text = string((std::string(u->error_text.c_str()) + text).c_str());
    }
    {
      // The entry leaves the list under the exclusive hold before any reference is dropped, so an
      // abort cannot find a process about to be deleted. Failed starts pass here too, as
      // startUserTool leaves their entry in place.
      std::unique_lock<std::shared_mutex> hold(mp->user_process_list_lock);
      UiLink<MasterUserProcess>* c = nullptr;
      mp->user_process_list.delete_elem(up, c);
    }
    up->rel_ref("user_process_list");
    up->rel_ref(fn);
  }
  dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Schedd on %s.\n", u->eventName(),
           _schedd_host.c_str());
  queueUpdate(_schedd_host, u, VN_XactSchedd, 3);
  u->rel_ref(fn);
}
