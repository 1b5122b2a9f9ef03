// vnrextsched: the stand-in external scheduler.  It registers with the
// resource manager under its id, hears of machines and of its jobs through
// the events sent to its port, and starts its jobs' idle steps first come,
// first served on the machines it heard of, naming the machines (and their
// task counts) itself.  It runs until SIGTERM or SIGINT; -u unregisters
// and ends.  What it does is printed on standard output, one line each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/LogText.h"
#include "lib/log/VnError.h"
#include "lib/model/Element.h"
#include "lib/model/ExternalSchedulerParms.h"
#include "lib/model/Job.h"
#include "lib/model/ModelFactories.h"
#include "lib/model/Step.h"
#include "lib/model/VnCluster.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/RouteDaemon.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"
#include "platform/extsched/FcfsPlan.h"

namespace {

// One loop works around a shared plan, g_plan: events read from the listening port change the
// plan, and each pass asks it for starts and sends them to the job-queue daemons. main reads the
// options and the configuration, opens the port, registers it with the resource manager and then
// enters serve. The port has to be listening before the registration, which tells the resource
// manager where to send events. A start answered with something other than 1 goes back into the
// plan as a refusal.
const char* kUsageText =
    "usage: vnrextsched -i ID [-p PORT] [-H HOST]\n"
    "       vnrextsched -i ID -u\n"
    "Registers the external scheduler ID with the resource manager, listens for\n"
    "its events on PORT (default: any free port) and starts the idle steps of\n"
    "the jobs submitted for ID, first come first served, on the machines it hears of.\n"
    "  -H  the host name to register (default: this machine's)\n"
    "  -u  unregister ID and end\n"
    "Exit codes: 0 ended or unregistered, 1 refused, 2 wrong use, 3 not reachable.\n";

constexpr int kOk = 0, kRefused = 1, kUsage = 2, kUnreachable = 3;
// serve handles one connection at a time, so a daemon that does not respond holds up the waiting
// events for as long as these limits allow.
constexpr int kConnectTimeoutMs = 10000, kReadTimeoutMs = 30000;

// Routable types and event types of the events read here.
enum : int {
  kAddJob = 187, kDeleteJob = 188, kStateChange = 189, kMachineConfig = 190, kMachineUpdate = 191,
  kMachineDown = 192, kAllJobs = 197, kAllMachines = 198, kUpdateStep = 203, kUpdateAdapter = 206,
};

// The handler does nothing but set this flag, the type a signal handler may write. serve tests it
// at the top of its loop, so the port is closed and the last line printed in ordinary code.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

std::string g_id;
// Needs no lock: learnStep, readEvent and serve change it, all from within serve's loop.
FcfsPlan g_plan;

// Ids and names that arrive over the network are escaped, so a line break in one cannot split the
// output line. The flush lets a reader of a redirected output see each line at once.
void say(const std::string& line) {
  std::printf("vnrextsched: %s\n", escapeForLog(line, 4096, true).c_str());
  std::fflush(stdout);
}

// Empty when the effective user has no password entry; the requests then still carry the numeric
// uid.
std::string me() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// The step's shape from its object: its job-queue host from its id.
FcfsPlan::StepInfo shapeOf(Step* s) {
  FcfsPlan::StepInfo info;
  info.step_id = s->step_id.c_str();
  std::string host;
  int cl = 0, proc = -1;
  // The step's id holds the host of its job-queue daemon, which is where startStep connects.
  if (ConvertToProcId(info.step_id.c_str(), host, cl, proc)) info.schedd_host = host;
  // An MPICH step counts as parallel too, so startStep lists its tasks one by one.
  info.parallel = s->parallel_type == Step::PARALLEL || s->parallel_type == Step::MPICH;
  for (int n = 0; n < s->nodes.size(); ++n) {
    Node* node = s->nodes[n];
    if (!node) continue;
    FcfsPlan::NodeShape shape;
    // The smallest number of machines the node accepts is asked for. A node with 2 instances of 3
    // tasks, for example, is planned as two machines with 3 tasks each.
    shape.instances = node->min_instances;
    for (int t = 0; t < node->tasks.size(); ++t)
      if (Task* task = node->tasks[t]; task && task->_task_type != Task::MASTER) shape.tasks = task->num_tasks;
    info.nodes.push_back(shape);
  }
  return info;
}

// Sorts the step's state into three cases for the plan: waiting to be started, under way and
// keeping its machines, or gone with its machines free again.
void learnStep(Step* s) {
  if (!s) return;
  const std::string id = s->step_id.c_str();
  switch (s->state) {
    case Step::STATE_IDLE:
      // A held step waits for its release.
      if (s->flags & Step::kHoldMask) g_plan.stepUnderWay(id);
      else g_plan.stepIdle(shapeOf(s));
      break;
    // The pending and migrating states count as under way as well: the step may still occupy its
    // machines, so they must not be given to another one yet.
    case Step::STATE_PENDING:
    case Step::STATE_STARTING:
    case Step::STATE_RUNNING:
    case Step::STATE_PREEMPTED:
    case Step::STATE_PREEMPT_PENDING:
    case Step::STATE_RESUME_PENDING:
    case Step::STATE_MIGRATE_PENDING:
    case Step::STATE_MIGRATE_RUNNING:
    case Step::STATE_MIGRATE_PAUSED:
    case Step::STATE_MIGRATE_TERMINATING:
    case Step::STATE_COMPLETE_PENDING:
    case Step::STATE_REMOVE_PENDING:
    case Step::STATE_VACATE_PENDING:
    case Step::STATE_REJECT_PENDING:
      g_plan.stepUnderWay(id);
      break;
    // States not listed above, such as completed or removed, end the step's claim on its machines.
    default:
      g_plan.stepGone(id);
      break;
  }
}

void learnJob(Job* j) {
  // Jobs that name another scheduler are dropped here, before their steps can reach the plan.
  if (!j || std::string(j->scheduler_id.c_str()) != g_id) return;
  for (int i = 0; i < j->steps.size(); ++i) learnStep(j->steps[i]);
}

template <class T>
T* decodeOne(VnStream& s) {
  // Returns null when nothing could be decoded or the object is of another type, which is
  // discarded. Otherwise the caller gets the object with one reference held and must release it
  // with rel_ref under the same name.
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || !e) return nullptr;
  T* t = dynamic_cast<T*>(e);
  if (!t) Element::discard(e);
  else t->get_ref("vnrextsched");
  return t;
}

// One event from a connection whose start was read; answered 0 once read.
void readEvent(VnStream& s) {
  // The type decides how the rest of the record is read, so these three fields come first. When
  // one cannot be read, the connection gets no answer.
  int type = 0, event = 0;
  string text;
  if (!s.route(type) || !s.route(event) || !s.route(text, 4096)) return;
  bool ok = true;
  switch (type) {
    case kAddJob:
      if (Job* j = decodeOne<Job>(s)) {
        say("heard of job " + std::string(j->job_id.c_str()));
        learnJob(j);
        j->rel_ref("vnrextsched");
      }
      break;
    case kAllJobs: {
      int n = 0;
      // The count comes from the stream and is checked against 1048576 before it drives the loop.
      // A job that cannot be decoded ends the loop, since the position of the next one is then
      // unknown.
      ok = s.route(n) && n >= 0 && n <= (1 << 20);
      for (int i = 0; ok && i < n; ++i) {
        Job* j = decodeOne<Job>(s);
        if (!j) {
          ok = false;
          break;
        }
        learnJob(j);
        j->rel_ref("vnrextsched");
      }
      break;
    }
    case kUpdateStep:
      if (Step* st = decodeOne<Step>(s)) {
        std::string id = st->step_id.c_str();
        // Printed before the scheduler is compared, so an eligibility time is also reported from
        // an update whose text does not name this scheduler.
        if (st->eligible_time > 0) say("step " + id + " is eligible from " + std::to_string(st->eligible_time));
        // A job-queue daemon's update names the step's scheduler.
        if (std::string(text.c_str()) == g_id) learnStep(st);
        st->rel_ref("vnrextsched");
      }
      break;
    // This event brings an id and a state but no Step object, so only the ending states act on the
    // plan. Queueing a step again needs its shape, which comes with kUpdateStep.
    case kStateChange: {
      string id;
      int state = 0;
      if (s.route(id, 1024) && s.route(state)) {
        say("step " + std::string(id.c_str()) + " is " + Step::stateName(state));
        if (state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_REJECTED ||
            state == Step::STATE_VACATED || state == Step::STATE_CANCELED || state == Step::STATE_NOTRUN ||
            state == Step::STATE_TERMINATED)
          g_plan.stepGone(id.c_str());
      }
      break;
    }
    case kMachineConfig:
    case kMachineUpdate:
    case kAllMachines:
    case kUpdateAdapter: {
      // All four events start with a count and machine names, and no more than that is used. A
      // machine heard of again keeps its place in the plan's order.
      int n = 0;
      ok = s.route(n) && n >= 0 && n <= (1 << 16);
      for (int i = 0; ok && i < n; ++i) {
        string name;
        ok = s.route(name, 1024);
        if (ok) g_plan.machineUp(name.c_str());
      }
      break;
    }
    case kMachineDown: {
      string name;
      if (s.route(name, 1024)) g_plan.machineDown(name.c_str());
      break;
    }
    default:
      break;
  }
  // Drops what is left unread, such as the body of an unknown event type, so that the stream can
  // turn round and the answer be sent.
  s.skiprecord();
  s.encode();
  int ack = 0;
  s.route(ack);
  s.endofrecord(1);
  (void)ok;
}

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted scheduler bind the same fixed port while old connections on it are still in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With port 0 the kernel picks the port when binding, and the real number must be asked for
// because the registration has to carry it.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// Registers (or unregisters) with the resource manager; its answer, or -1
// when it could not be reached.
int registration(VnCluster* c, int op, const std::string& host, int port) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(c->resmgr_host_name.c_str(), c->resmgr_stream_port, RmRegisterCmd,
                                              kConnectTimeoutMs, kReadTimeoutMs, why));
  if (!s) {
    say("cannot reach the resource manager on " + std::string(c->resmgr_host_name.c_str()) + ": " + why);
    return -1;
  }
  auto* parms = new RmRegistrationParms();
  parms->get_ref("vnrextsched");
  parms->op = op;
  parms->user_name = me().c_str();
  parms->uid = static_cast<int>(geteuid());
  s->encode();
  s->routeFlag(VN_XactAPI, VN_XactResd, RmRegisterCmd);
  Element* e = parms;
  string id = g_id.c_str(), h = host.c_str();
  int p = port, time = 0, enabled = 1;
  // The order of the fields is the protocol: the parameters, the id, the host, the port, the time
  // and the enabled flag, closed by the end of the record.
  bool sent = Element::route_encode(*s, e) && s->route(id) && s->route(h) && s->route(p) && s->route(time) &&
              s->route(enabled) && s->endofrecord(1);
  parms->rel_ref("vnrextsched");
  // Stays -1 when sending or reading fails, which main reports as not reachable; 0 is success and
  // a positive answer a refusal.
  int answer = -1;
  s->decode();
  if (!sent || !s->route(answer)) return -1;
  return answer;
}

// Starts one step on its machines (217); the daemon's answer, or -100 when
// it could not be asked.
int startStep(VnCluster* c, const FcfsPlan::Start& st) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(st.step.schedd_host, c->schedd_stream_port, RmJobStepStartCmd,
                                              kConnectTimeoutMs, kReadTimeoutMs, why));
  if (!s) {
    say("cannot reach the job-queue daemon on " + st.step.schedd_host + ": " + why);
    return -100;
  }
  auto* parms = new RmStartJobStepParms();
  parms->get_ref("vnrextsched");
  parms->step_id = st.step.step_id.c_str();
  parms->user_name = me().c_str();
  parms->uid = static_cast<int>(geteuid());
  // Task ids run on across the machines: with 3 tasks on each of two machines, the first gets 0 to
  // 2 and the second 3 to 5.
  int task_id = 0;
  for (const auto& [name, tasks] : st.machines) {
    auto* m = new VnrMachineData();
    m->machine_name = name.c_str();
    m->task_count = tasks;
    // The daemon refuses a machine whose task count exceeds its listed tasks, so the list gets
    // exactly `tasks` entries. A serial step sends no list.
    if (st.step.parallel) {
      m->has_task_list = 1;
      for (int t = 0; t < tasks; ++t) {
        auto* td = new VnrTaskData();
        td->task_id = task_id++;
        m->task_list.add(td);
      }
    }
    parms->machine_list.add(m);
  }
  parms->machine_count = parms->machine_list.size();
  s->encode();
  s->routeFlag(VN_XactAPI, VN_XactSchedd, RmJobStepStartCmd);
  Element* e = parms;
  bool sent = Element::route_encode(*s, e) && s->endofrecord(1);
  parms->rel_ref("vnrextsched");
  // A request that failed on the way gives the same -100 as a daemon that could not be reached, so
  // serve lets the step be tried again.
  int answer = -100;
  s->decode();
  if (!sent || !s->route(answer)) return -100;
  return answer;
}

void serve(int lfd, VnCluster* c) {
  while (!g_stop) {
    // The plan has already set the machines of these starts aside, so each failed start must be
    // reported back or its machines stay taken.
    for (const FcfsPlan::Start& st : g_plan.next()) {
      std::string names;
      for (const auto& m : st.machines) names += (names.empty() ? "" : ",") + m.first;
      int rc = startStep(c, st);
      say("start of step " + st.step.step_id + " on " + names + " answered " + std::to_string(rc));
      // 1 means started. After -100 or -4 the step is queued again; after another answer, such as
      // -6, its machines are freed and it is not offered again until it is heard of as idle.
      if (rc != 1) g_plan.startRefused(st.step.step_id, rc == -100 || rc == -4);
    }
    // Reading the list empties it, so each step given up is printed once.
    for (const std::string& id : g_plan.givenUp())
      say("step " + id + " is given up: it came back to idle after " + std::to_string(FcfsPlan::kMaxStarts) +
          " starts");
    // The one-second limit brings the loop round without events, to notice g_stop and to try
    // refused starts again. A poll interrupted by a signal also returns to the loop's test.
    pollfd p{lfd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (r <= 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string peer = VnSocket::peerHost(fd);
    std::unique_ptr<VnStream> s(VnStream::connected(fd));
    int command = 0;
    PeerIdentity id;
    std::string why;
    s->decode();
    // Events come from the cluster's daemons only.
    if (!connstart::receive(*s, peer, command, id, why) || command != RmApiEventCmd || !sender::isDaemonUser(id))
      continue;
    s->decode();
    readEvent(*s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool unregister = false;
  std::string host;
  auto usage = [](const char* what) {
    std::fprintf(stderr, "vnrextsched: %s\n%s", what, kUsageText);
    return kUsage;
  };
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0) {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    // An option that wants a value but stands last fails the i + 1 test and ends up as an
    // unexpected argument.
    if (std::strcmp(a, "-i") == 0 && i + 1 < argc) g_id = argv[++i];
    else if (std::strcmp(a, "-H") == 0 && i + 1 < argc) host = argv[++i];
    else if (std::strcmp(a, "-u") == 0) unregister = true;
    else if (std::strcmp(a, "-p") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      // Text after the digits is refused, as in 80x. Port 0 is allowed and means any free port.
      if (!end || *end || v < 0 || v > 65535) return usage("-p wants a port number");
      port = static_cast<int>(v);
    } else {
      return usage((std::string("unexpected argument ") + a).c_str());
    }
  }
  if (g_id.empty() || g_id.size() > 256 || g_id.find_first_of(" \t\n") != std::string::npos)
    return usage("name the scheduler with -i ID (one word)");
  register_model_factories();
  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) {
    std::fprintf(stderr, "vnrextsched: %s\n", e->message().c_str());
    return kUnreachable;
  }
  VnCluster* cluster = VnConfig::this_cluster;
  if (!cluster || cluster->resmgr_host_name.empty()) {
    std::fprintf(stderr, "vnrextsched: the configuration names no resource manager\n");
    return kUnreachable;
  }
  if (host.empty()) host = VnSocket::localHostName();
  // Unregistering receives no events, so it ends before a port is opened.
  if (unregister) {
    int rc = registration(cluster, RmRegistrationParms::UNREGISTER, host, 0);
    say("unregister of " + g_id + " answered " + std::to_string(rc));
    return rc == 0 ? kOk : rc < 0 ? kUnreachable : kRefused;
  }
  int lfd = listenOn(port);
  if (lfd < 0) {
    std::fprintf(stderr, "vnrextsched: cannot listen on port %d: %s\n", port, std::strerror(errno));
    return kUnreachable;
  }
  port = boundPort(lfd);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  int rc = registration(cluster, RmRegistrationParms::REGISTER, host, port);
  if (rc != 0) {
    say("registration of " + g_id + " answered " + std::to_string(rc));
    ::close(lfd);
    // An answer of 2, for example, gives exit code 1, and -1 gives exit code 3.
    return rc < 0 ? kUnreachable : kRefused;
  }
  say("registered " + g_id + " at " + host + " port " + std::to_string(port));
  serve(lfd, cluster);
  ::close(lfd);
  // Ending sends no unregister request; that takes a separate run with -u.
  say("ended");
  return kOk;
}
