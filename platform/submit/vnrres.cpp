// vnrres: makes, removes and binds advance reservations.
// Input:  vnrres -d SECONDS [-t START] [-R INTERVAL[,COUNT]] -h HOST[,HOST...]
//         vnrres -d SECONDS [-t START] [-R INTERVAL[,COUNT]] -j STEP [-b]
//         vnrres -r RESERVATION [-c OCCURRENCE[,OCCURRENCE...]]
//         vnrres -B RESERVATION [-s] ID...
//         vnrres --help
// Action: making: asks this machine's job-queue daemon (123), which numbers
//         the reservation and forwards it to the central manager as the user
//         who runs this command; prints the reservation's id.  -h names the
//         machines, -j takes machines for that job step (with -b every step
//         of its job is bound to the reservation); -t is the start (seconds
//         since the epoch, or +SECONDS from now; default now); -R makes it
//         recur every INTERVAL seconds, COUNT times (0 or none: no end).
//         -r asks the central manager to remove the reservation, or with -c
//         to cancel those occurrences of a recurring one.  -B binds the
//         steps (or every step of the jobs) named to the reservation: they
//         then run only on its machines; -s makes the binding soft (the
//         steps run anywhere once the reservation is gone).
// Caveat: exit codes: 0 done; 1 refused (not known, not yours, not
//         served, the central manager's refusal); 2 wrong use; 3 the
//         configuration, the job-queue daemon or the central manager not
//         reachable.  Who asks is what the connection proves, never a name
//         the request carries.
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/config/VnConfig.h"
#include "lib/log/VnError.h"
#include "lib/model/Element.h"
#include "lib/model/Reservation.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMakeReservationParms.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "platform/submit/MungeSocket.h"

namespace {

const char* kUsageText =
    "usage: vnrres -d SECONDS [-t START] [-R INTERVAL[,COUNT]] -h HOST[,HOST...]\n"
    "       vnrres -d SECONDS [-t START] [-R INTERVAL[,COUNT]] -j STEP [-b]\n"
    "       vnrres -r RESERVATION [-c OCCURRENCE[,OCCURRENCE...]]\n"
    "       vnrres -B RESERVATION [-s] ID...\n"
    "Makes an advance reservation of the machines named (-h) or of machines\n"
    "for a job step (-j; -b binds the steps of its job to it) for SECONDS\n"
    "from START (seconds since the epoch, or +SECONDS from now; default now),\n"
    "recurring every INTERVAL seconds COUNT times with -R (COUNT 0: no end);\n"
    "removes one (-r), or cancels occurrences of a recurring one (-c);\n"
    "binds jobs or steps to one (-B; -s: a soft binding).\n"
    "Exit codes: 0 done, 1 refused, 2 wrong use, 3 configuration, job-queue\n"
    "daemon or central manager not reachable.\n";

constexpr int kOk = 0, kRefused = 1, kUsage = 2, kUnreachable = 3;
constexpr int kConnectTimeoutMs = 10000;
// A request by job step may wait for the central manager for minutes.
constexpr int kMakeReplyTimeoutMs = 300000, kReplyTimeoutMs = 60000;
constexpr int kMaxIds = 1024;
constexpr int kBindSoft = 8, kBindFirm = 4;

int usage(const std::string& why) {
  std::fprintf(stderr, "vnrres: %s\n%s", why.c_str(), kUsageText);
  return kUsage;
}

// A whole non-negative number within `max`; false for anything else.
bool number(const std::string& text, long max, long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
  out = std::strtol(text.c_str(), nullptr, 10);
  return out <= max;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

struct Target {
  std::string host;
  int port = 0;
};

// Reads the configuration; the central manager's or this machine's
// job-queue daemon's address.
bool where(bool schedd, Target& t) {
  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) {
    std::fprintf(stderr, "vnrres: %s\n", e->message().c_str());
    return false;
  }
  VnCluster* cluster = VnConfig::this_cluster;
  if (!cluster) {
    std::fprintf(stderr, "vnrres: the configuration names no cluster\n");
    return false;
  }
  useMungeSocket(cluster->munge_socket.c_str());
  if (schedd) {
    t.host = VnSocket::localHostName();
    t.port = cluster->schedd_stream_port;
    return true;
  }
  if (cluster->get_primary_cm().empty()) {
    std::fprintf(stderr, "vnrres: the configuration names no central manager\n");
    return false;
  }
  t.host = cluster->get_primary_cm().c_str();
  t.port = cluster->negotiator_stream_port;
  return true;
}

std::unique_ptr<VnStream> connect(const Target& t, int command, int reply_ms, const char* whom) {
  std::string why;
  std::unique_ptr<VnStream> s(connstart::open(t.host, t.port, command, kConnectTimeoutMs, reply_ms, why));
  if (!s)
    std::fprintf(stderr, "vnrres: cannot reach the %s on %s port %d: %s\n", whom, t.host.c_str(), t.port,
                 why.c_str());
  return s;
}

int make(VnMakeReservationParms& req) {
  Target t;
  if (!where(true, t)) return kUnreachable;
  std::unique_ptr<VnStream> s = connect(t, MakeReservationCmd, kMakeReplyTimeoutMs, "job-queue daemon");
  if (!s) return kUnreachable;
  s->encode();
  Element* e = &req;
  if (!Element::route_encode(*s, e) || !s->endofrecord(1)) {
    std::fprintf(stderr, "vnrres: cannot send the request to the job-queue daemon on %s\n", t.host.c_str());
    return kUnreachable;
  }
  s->decode();
  int ack = 0, n = 0;
  std::string host;
  if (!s->routeInt(ack) || !s->skiprecord() || !s->routeInt(n) || !s->routeText(host, 1024)) {
    std::fprintf(stderr, "vnrres: the job-queue daemon on %s did not answer the request\n", t.host.c_str());
    return kUnreachable;
  }
  std::string id = makeReservationId(host, n);
  if (ack != 0) {
    std::fprintf(stderr, "vnrres: reservation %s was not made: %d (%s).\n", n > 0 ? id.c_str() : "",
                 ack, reservation_rc(ack));
    return ack == -8 ? kUnreachable : kRefused;
  }
  std::printf("vnrres: reservation \"%s\" made.\n", id.c_str());
  return kOk;
}

// A request to the central manager answered with one int (0 done, 1 not
// known, 2 not yours, 3 not served).
int askCentralManager(int command, const std::string& what, const std::string& id,
                      const std::function<bool(VnStream&)>& write) {
  Target t;
  if (!where(false, t)) return kUnreachable;
  std::unique_ptr<VnStream> s = connect(t, command, kReplyTimeoutMs, "central manager");
  if (!s) return kUnreachable;
  s->encode();
  if (!write(*s) || !s->endofrecord(1)) {
    std::fprintf(stderr, "vnrres: cannot send the request to the central manager on %s\n", t.host.c_str());
    return kUnreachable;
  }
  s->decode();
  int rc = -1;
  if (!s->routeInt(rc)) {
    std::fprintf(stderr, "vnrres: the central manager on %s did not answer the request\n", t.host.c_str());
    return kUnreachable;
  }
  switch (rc) {
    case 0:
      std::printf("vnrres: %s of \"%s\" done.\n", what.c_str(), id.c_str());
      return kOk;
    case 1:
      std::fprintf(stderr, "vnrres: \"%s\" is not known to the central manager.\n", id.c_str());
      return kRefused;
    case 2:
      std::fprintf(stderr, "vnrres: you may not do the %s of \"%s\" (only its owner or an administrator).\n",
                   what.c_str(), id.c_str());
      return kRefused;
    default:
      std::fprintf(stderr, "vnrres: the %s of \"%s\" is not served (%d).\n", what.c_str(), id.c_str(), rc);
      return kRefused;
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string hosts, step, remove, cancel, bind, start, recur;
  long duration = -1;
  bool bind_steps = false, soft = false;
  std::vector<std::string> ids;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    auto value = [&](std::string& into) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "-d") {
      std::string d;
      ok = value(d) && number(d, Reservation::kMaxDuration, duration) && duration > 0;
      if (!ok) return usage("-d needs a duration in seconds (1 to " + std::to_string(Reservation::kMaxDuration) + ")");
    } else if (a == "-t") ok = value(start);
    else if (a == "-R") ok = value(recur);
    else if (a == "-h") ok = value(hosts);
    else if (a == "-j") ok = value(step);
    else if (a == "-r") ok = value(remove);
    else if (a == "-c") ok = value(cancel);
    else if (a == "-B") ok = value(bind);
    else if (a == "-b") bind_steps = true;
    else if (a == "-s") soft = true;
    else if (a[0] == '-' || a.empty()) return usage("unknown option " + a);
    else ids.push_back(a);
    if (!ok) return usage(a + " needs a value");
  }
  int modes = (!remove.empty()) + (!bind.empty()) + (!hosts.empty() || !step.empty());
  if (modes != 1) return usage("make (-h or -j), remove (-r) or bind (-B): one of them");

  if (!remove.empty()) {
    if (duration >= 0 || !start.empty() || !recur.empty() || bind_steps || soft || !ids.empty())
      return usage("-r takes only -c");
    std::vector<int> occurrences;
    if (!cancel.empty())
      for (const std::string& o : split(cancel)) {
        long k = 0;
        if (!number(o, Reservation::kMaxOccurrences, k)) return usage("-c needs occurrence numbers");
        occurrences.push_back(static_cast<int>(k));
      }
    if (occurrences.size() > Reservation::kMaxListed) return usage("too many occurrences");
    return askCentralManager(RemoveReservationCmd, occurrences.empty() ? "removal" : "cancel", remove,
                             [&](VnStream& s) {
                               std::string id = remove;
                               int n = static_cast<int>(occurrences.size());
                               bool ok = s.routeText(id, 1024) && s.routeInt(n);
                               for (int k : occurrences) ok = ok && s.routeInt(k);
                               return ok;
                             });
  }
  if (!bind.empty()) {
    if (duration >= 0 || !start.empty() || !recur.empty() || bind_steps || !cancel.empty())
      return usage("-B takes only -s and the ids");
    if (ids.empty() || ids.size() > kMaxIds) return usage("-B needs between 1 and 1024 job or step ids");
    int rc = kOk;
    for (const std::string& id : ids) {
      int one = askCentralManager(JobBindCmd, "binding", id, [&](VnStream& s) {
        std::string sid = id, rid = bind;
        int method = soft ? kBindSoft : kBindFirm;
        return s.routeText(sid, 1024) && s.routeText(rid, 1024) && s.routeInt(method);
      });
      if (one != kOk && rc != kUnreachable) rc = one;
    }
    return rc;
  }

  if (!cancel.empty() || soft || !ids.empty()) return usage("-c, -s and ids go with -r or -B");
  if (!hosts.empty() && !step.empty()) return usage("-h or -j, not both");
  if (bind_steps && step.empty()) return usage("-b goes with -j");
  if (duration < 0) return usage("making a reservation needs -d");
  auto* made = new VnMakeReservationParms(CmdParms::CMD_FROM_USER);
  made->get_ref("vnrres");
  VnMakeReservationParms& req = *made;
  req.duration = static_cast<int>(duration);
  long now = static_cast<long>(std::time(nullptr));
  if (!start.empty()) {
    long t = 0;
    bool later = start[0] == '+';
    if (!number(later ? start.substr(1) : start, INT_MAX, t)) return usage("-t needs seconds since the epoch or +SECONDS");
    req.start_time = later ? now + t : t;
  }
  if (!recur.empty()) {
    std::vector<std::string> r = split(recur);
    long interval = 0, count = 0;
    if (r.size() > 2 || !number(r[0], Reservation::kMaxDuration, interval) || interval < duration ||
        (r.size() == 2 && !number(r[1], Reservation::kMaxOccurrences, count)))
      return usage("-R needs INTERVAL (at least the duration) and COUNT");
    req.reservation_type = Reservation::RECURRING;
    req.recurrence_interval = static_cast<int>(interval);
    req.recurrence_count = static_cast<int>(count);
  }
  if (!step.empty()) {
    req.data_kind = VnMakeReservationParms::RESERVATION_BY_JOBSTEP;
    req.step_id = string(step.c_str());
    req.bind_steps = bind_steps ? 1 : 0;
  } else {
    std::vector<std::string> list = split(hosts);
    if (list.size() > Reservation::kMaxMachines) return usage("too many machines");
    for (const std::string& h : list) {
      if (h.empty()) return usage("-h needs machine names");
      req.machines.insert(string(h.c_str()));
    }
    req.data_kind = VnMakeReservationParms::RESERVATION_BY_HOSTLIST;
  }
  int rc = make(req);
  made->rel_ref("vnrres");
  return rc;
}
