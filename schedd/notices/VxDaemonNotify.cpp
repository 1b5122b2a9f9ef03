// VxDaemonNotify: the step's tracker program, and the notices to a job's
// API process and to a waiting checkpoint requester.
// Input:  a step wrapper (locked by the caller) and the state to report.
// Action: tellAPI and tellISS queue a notice (29) to the job's API
//         process; invokeTracker runs the step's tracker program on a thread of its
//         own, as the job's owner, with the program path, the step id, the
//         tracker argument ("ARG NOT SET" when empty), the state's name and
//         the completion code as its arguments (no shell); the program's
//         standard error is copied to the log.
//         writeGlobusLogFile appends the step's state line to the log file
//         that the step's environment names, opened as the job's owner.
// Caveat: the tracker never runs as root: an owner that is unknown or is
//         root, or a daemon that cannot become the owner, starts nothing
//         (the line "Unable to spawn tracker process" is logged).  The
//         thread reads the step without its lock while its reference keeps
//         the wrapper alive.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/CkptUpdateData.h"
#include "schedd/orders/ScheddCkptTransactions.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/process/Process.h"
#include "lib/process/ProcessIdentity.h"
#include "lib/thread/Event.h"
#include "lib/thread/Thread.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/trans/OutboundTransAction.h"
#include "schedd/notices/QrnEventOutboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {

struct tracker_args {
  VxDaemon* vx;
  ScheddStep* ss;
  Step::state_code state;
};

// The tracker program of a step, run as the job's owner.
class TrackerProcess : public Process {
 public:
  explicit TrackerProcess(const std::string& owner) : user(owner) {}
  ~TrackerProcess() override { stopDelivery(); }
  void exec_failure() override {
    int e = errno;
    char text[129], line[256];
    snprintf(text, sizeof text, "%s", strerror(e));
    int n = snprintf(line, sizeof line, "Error: exec of monitor process failed. errno = %d (%s)\n", e, text);
    if (n > 0 && write(2, line, static_cast<size_t>(n)) < 0) return;
  }
  std::string user;
};

}  // namespace

void VxDaemon::invokeTracker(ScheddStep* ss, Step::state_code state) {
  static const char* fn = "void VxDaemon::invokeTracker(ScheddStep*, Step::state_code)";
  auto* a = new tracker_args{this, ss, state};
  ss->get_stepRef(fn);
  int rc = NetProcess::startTask(&VxDaemon::trackerThread, a, 0, "VxDaemon::trackerThread");
  if (rc == -99) return;
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", ss->ssid.c_str(), rc);
    ss->rel_stepRef(fn);
    delete a;
  }
}

void VxDaemon::trackerThread(void* p) {
  auto* a = static_cast<tracker_args*>(p);
  a->vx->trackerProcess(a->ss, a->state);
  a->ss->rel_stepRef("void VxDaemon::invokeTracker(ScheddStep*, Step::state_code)");
  delete a;
}

void VxDaemon::trackerProcess(ScheddStep* ss, Step::state_code state) {
  static const char* fn = "void VxDaemon::trackerProcess(ScheddStep*, Step::state_code)";
  VxStep* step = ss->step;
  if (!step) return;
  Job* job = step->job();
  std::string owner = job && job->credential() ? job->credential()->user_name.c_str() : "";
  std::string program = step->tracker_program().c_str();
  TrackerProcess proc(owner);
  ProcessIdentity id;
  bool usable = !owner.empty() && id.getCredentials(owner.c_str()) == ProcessIdentity::CRED_OK && id.known() &&
                !id.isPrivileged();
  // Only a daemon running as root can become another user.
  if (usable && geteuid() != id.uid && geteuid() != 0 && getuid() != 0) usable = false;
  if (!usable) {
    dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, program.c_str());
    return;
  }
  if (geteuid() != id.uid) proc.setCredential(id);
  char code[16];
  snprintf(code, sizeof code, "%d", step->completion_code);
  std::string arg = step->tracker_arg().empty() ? "ARG NOT SET" : step->tracker_arg().c_str();
  std::vector<std::string> argv = {program, ss->ssid.c_str(), arg, Step::stateName(state), code};
  std::vector<char*> ptrs;
  for (std::string& s : argv) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  Event ended;
  int fds[3] = {-1, -1, -1};
  if (proc.open(&ended, fds, program.c_str(), ptrs.data()) < 0) {
    dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, program.c_str());
    return;
  }
  dprintfx(D_DAEMON, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
           program.c_str(), ss->ssid.c_str(), Step::stateName(state), code);
  close(fds[0]);
  close(fds[1]);
  bool first = true;
  char buf[133];
  for (;;) {
    ssize_t n = read(fds[2], buf, 132);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf[n] = '\0';
    if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
    first = false;
    dprintfx(D_ALWAYS | D_ERROR, "\t%s", buf);
  }
  close(fds[2]);
  ended.wait();
}

namespace {
// Queues a notice to the job's API process; false when its host is no
// known machine (the notice is then dropped).
bool queueToApi(ScheddStep* ss, OutboundTransAction* t) {
  Job* job = ss->step->job();
  VnMachine* m = job ? dynamic_cast<VnMachine*>(Machine::get_machine(job->api_host)) : nullptr;
  if (m && m->queueTransaction("API", job->api_port, t, SockStream, 0)) return true;
  t->get_ref("VxDaemon::tellAPI");
  t->rel_ref("VxDaemon::tellAPI");
  return false;
}
}  // namespace

void VxDaemon::tellAPI(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  Job* job = ss->step->job();
  const char* state = Step::stateName(ss->step->state);
  auto* t = new QrnEventOutboundTransaction(ss, *this);
  t->origin = VN_XactSchedd;
  t->destination = VN_XactAPI;
  if (queueToApi(ss, t))
    dprintfx(D_DAEMON, "tellAPI: Sent state %s to %s.\n", state, job ? job->api_host.c_str() : "");
  else
    dprintfx(D_ALWAYS, "tellAPI: Unable to send state %s to %s.\n", state, job ? job->api_host.c_str() : "");
}

void VxDaemon::tellISS(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  Job* job = ss->step->job();
  auto* t = new APINotifyOutboundTransaction(ss, *this);
  t->origin = VN_XactSchedd;
  t->destination = VN_XactAPI;
  if (queueToApi(ss, t))
    dprintfx(D_DAEMON, "tellISS: Sending APINotifyOutboundTx to %s.\n", job ? job->api_host.c_str() : "");
  else
    dprintfx(D_ALWAYS, "tellISS: Unable to queue APINotifyOutboundTx to %s.\n", job ? job->api_host.c_str() : "");
}

void VxDaemon::tellCkptAPI(ScheddStep* ss) {
  // The step ended while its requester waited: it hears that no status of
  // the checkpoint can be given any more.
  VxStep* step = ss ? ss->step : nullptr;
  if (!step) return;
  std::string text;
  dprintfToBuf(text, D_ALWAYS, "%s: Step %s terminated before checkpoint status could be determined.\n",
               program_name.c_str(), ss->ssid.c_str());
  dprintfx(D_ALWAYS, "%s", text.c_str());
  auto* u = new CkptUpdateData();
  u->get_ref("VxDaemon::tellCkptAPI");
  u->step_id = ss->ssid;
  u->event = CkptUpdateData::CKPT_START_FAIL;
  u->error_text = string(text.c_str());
  tellCkptRequester(ss, u);
  u->rel_ref("VxDaemon::tellCkptAPI");
  step->ckpt_api_port = -1;
}

int VxDaemon::gramState(Step::state_code state) {
  switch (state) {
    case Step::STATE_IDLE: case Step::STATE_PENDING: case Step::STATE_REJECT_PENDING:
    case Step::STATE_VACATE_PENDING: case Step::STATE_REJECTED: case Step::STATE_VACATED:
    case Step::STATE_HOLD: case Step::STATE_DEFERRED: case Step::STATE_NOTQUEUED:
      return 1;
    case Step::STATE_STARTING: case Step::STATE_RUNNING: case Step::STATE_COMPLETE_PENDING:
    case Step::STATE_PREEMPT_PENDING:
      return 2;
    case Step::STATE_COMPLETED:
      return 8;
    case Step::STATE_PREEMPTED: case Step::STATE_RESUME_PENDING:
      return 16;
    default:
      return 4;
  }
}

void VxDaemon::writeGlobusLogFile(ScheddStep* ss, Step::state_code state) {
  VxStep* step = ss ? ss->step : nullptr;
  if (!step || !step->step_vars) return;
  Vector<string>& env = step->step_vars->environment;
  if (env.size() < 2 || std::string(env[0].c_str()) != "GLOBUS_NOTIFY_USER=YES") return;
  std::string entry = env[1].c_str();
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return;
  std::string path = entry.substr(eq + 1);
  // The file is the user's: it is opened with the owner's file-system ids
  // (this thread only), never through a symbolic link.
  Job* job = step->job();
  std::string owner = job && job->credential() ? job->credential()->user_name.c_str() : "";
  ProcessIdentity id;
  int fd = -1;
  if (!path.empty() && !owner.empty() && id.getCredentials(owner.c_str()) == ProcessIdentity::CRED_OK &&
      id.known()) {
    int old_gid = setfsgid(id.gid), old_uid = setfsuid(id.uid);
    bool switched = static_cast<uid_t>(setfsuid(id.uid)) == id.uid && static_cast<gid_t>(setfsgid(id.gid)) == id.gid;
    if (switched) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    setfsuid(static_cast<uid_t>(old_uid));
    setfsgid(static_cast<gid_t>(old_gid));
  }
  struct stat sb;
  if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Cannot open globus Varnock log file for %s.\n", ss->ssid.c_str());
    return;
  }
  char line[512];
  int n = snprintf(line, sizeof line, "001;%d;%s;%d;%d\n", static_cast<int>(time(nullptr)), ss->ssid.c_str(),
                   gramState(state), (step->completion_code >> 8) & 0xff);
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) != n)
    dprintfx(D_ALWAYS, "Cannot open globus Varnock log file for %s.\n", ss->ssid.c_str());
  close(fd);
}

}  // namespace schedd
