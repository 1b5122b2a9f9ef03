// vnpeer: the probe tool of the cross-program tests.
// Input:  "vnpeer send ..." sends one command with records described in a
//         small text form and prints what it reads back; "vnpeer listen ..."
//         plays a peer (central manager, resource manager, master, node
//         daemon, API listener): it checks each connection's start, logs it
//         and every value it reads, and answers from a script.
// Action: steps (one word each), in order:
//           write  i:N u:N l:N (64-bit) s:TEXT d:HEX
//                  ei:N el:N ef:X es:TEXT eia:1;2;... esa:A;B;... en
//                  (elements: int, 64-bit, float, text, list of integers,
//                  list of texts, null)  o:TYPE{SPEC=i:N,SPEC=s:TEXT,...} (an object;
//                  SPEC=o:TYPE{SPEC=VALUE} an object of one value in it;
//                  SPEC=sa:A;B;... is a list of strings, SPEC=ia:1;2;... a
//                  list of integers, SPEC=vl:i:1;l:2;s:T;... a list of
//                  values of mixed types)
//           eor    end the record (sent at once)
//           read   ?i ?u ?l ?s ?d ?e (an element of a known type; a job
//                  prints its id, owner and step ids) ?o (any
//                  object whose values are basic elements) ?raw (the rest
//                  of the record as 32-bit words)   skip (to the next record)
//           other  sleep:MS  close (drop the connection unanswered)
//                  next:N[:USER] (send only: a further transaction N on the
//                  connection, whose start offers it; USER claims another
//                  user than the connection's)
//         In TEXT, %20 is a blank and %25 a percent sign.
//         history: vnpeer history [-m MACHINE]... FILE prints one line per
//                 record of a job history file (the step, its owner, state,
//                 completion code and times, then the start and the end
//                 in seconds of the epoch), and under it one line per
//                 machine of the step (its status, completion code, the
//                 tasks' user and system seconds and largest resident
//                 size there, and the same of its starter); the steps'
//                 machines must be known to read them: this host and
//                 each -m MACHINE are;
//                 exit 0 when every record could be read.
//         send:   vnpeer send [-h HOST] (-p PORT | -u PATH) [-b SOURCE] [-m MACHINE]... [-M SOCKET] [-V N] [-r WORD] [-t MS]
//                   [--claim-user U | --bad-credential | --no-start | --replay |
//                    --made-for ADDRESS:PORT] COMMAND STEP...
//                 prints "int 5", "string t", ... per read; exit 0 when
//                 every step worked, 2 when it could not connect, 3 when a
//                 read or write failed (the peer closed or refused).
//                 -b connects from the local address SOURCE (another
//                 loopback address plays another machine); -V claims the
//                 protocol version N (objects are then routed as for it).
//                 -t waits up to MS milliseconds for each read (30 s).
//                 -m MACHINE makes a machine known, so that a job naming
//                 it can be read back (a step's machine statuses).
//                 -M takes the credential from the MUNGE daemon at SOCKET
//                 (another machine's, in a test of several machines).
//                 --replay runs the exchange, then again on a second
//                 connection with the same credential (the answer is the
//                 second's).  --made-for sends a credential made for a
//                 connection to ADDRESS:PORT instead of this one (one
//                 captured on its way elsewhere).
//         listen: vnpeer listen [-a ADDRESS] (-p PORT | -u PATH) [--as KIND]
//                   [-l LOG] [-s SCRIPT] [-n COUNT] [-k N]
//                 SCRIPT lines: "COMMAND: STEP..." (default: ?raw); the log
//                 gets "LISTENING PORT", "CONNECTION command=N user=U host=H
//                 version=V" or "REFUSED why", and "RECV ..." per read.
//                 A connection closed before its first byte (a readiness
//                 probe) is neither logged nor counted.
//                 A connection whose start offers more transactions
//                 carries each further one after the last, logged as
//                 "CONNECTION ... (kept connection)"; it ends once quiet
//                 for 5 s, or (-k N) right after its N-th transaction,
//                 whatever the peer sent beyond it unread.
// Caveat: a test tool: the listener serves its connections' transactions one
//         at a time.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/MungeAuth.h"
#include "lib/trans/AllCommands.h"
#include "lib/model/Job.h"
#include "lib/model/Context.h"
#include "lib/model/Elements.h"
#include "lib/model/Step.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnModifyParms.h"
#include "lib/config/ClusterKeywords.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/net/VnSocket.h"
#include "lib/net/NetCredential.h"
#include "lib/net/VnStream.h"

namespace {

FILE* g_out = stdout;

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  // A listener's connections say their lines from threads of their own.
  static std::mutex lines;
  std::lock_guard<std::mutex> hold(lines);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_out, fmt, ap);
  va_end(ap);
  std::fputc('\n', g_out);
  std::fflush(g_out);
}

std::string unescape(const std::string& t) {
  std::string r;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size()) {
      r += static_cast<char>(std::strtol(t.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      r += t[i];
    }
  }
  return r;
}

Element* make_element(const std::string& w) {
  if (w.rfind("eia:", 0) == 0 || w.rfind("esa:", 0) == 0) return make_element(w.substr(1));
  if (w.rfind("i:", 0) == 0 || w.rfind("ei:", 0) == 0)
    return Element::allocate_int(std::atoi(w.substr(w.find(':') + 1).c_str()));
  if (w.rfind("el:", 0) == 0 || w.rfind("l:", 0) == 0)
    return Element::allocate_int64(std::atol(w.substr(w.find(':') + 1).c_str()));
  if (w.rfind("ef:", 0) == 0 || w.rfind("f:", 0) == 0)
    return Element::allocate_float(std::atof(w.substr(w.find(':') + 1).c_str()));
  if (w.rfind("es:", 0) == 0 || w.rfind("s:", 0) == 0)
    return Element::allocate_string(unescape(w.substr(w.find(':') + 1)).c_str());
  if (w.rfind("ia:", 0) == 0 || w.rfind("vl:", 0) == 0) {
    // Integers, or values of their own types, separated by semicolons.
    bool values = w[0] == 'v';
    Vector<int> ints(0, 5);
    auto* list = values ? new ValueList() : nullptr;
    std::stringstream parts(w.substr(3));
    std::string part;
    while (std::getline(parts, part, ';')) {
      if (part.empty()) continue;
      if (!values) {
        ints.insert(std::atoi(part.c_str()));
        continue;
      }
      Element* e = make_element(part);
      if (!e) {
        delete list;
        return nullptr;
      }
      list->add(e);
    }
    if (values) return list;
    return new IntArrayElement(ints);
  }
  if (w.rfind("sa:", 0) == 0) {
    // A list of strings, separated by semicolons (sa: alone is empty).
    Vector<string> list(0, 5);
    std::string rest = w.substr(3);
    size_t pos = 0;
    while (!rest.empty() && pos <= rest.size()) {
      size_t semi = rest.find(';', pos);
      if (semi == std::string::npos) semi = rest.size();
      list[list.size()] = string(unescape(rest.substr(pos, semi - pos)).c_str());
      pos = semi + 1;
    }
    return new StringArrayElement(list);
  }
  return nullptr;
}

// o:TYPE{SPEC=VALUE,...}: the object's type, its values, the end number.
bool write_object(VnStream& s, const std::string& w) {
  size_t brace = w.find('{');
  if (brace == std::string::npos || w.back() != '}') return false;
  int type = std::atoi(w.substr(2, brace - 2).c_str());
  if (!s.route(type)) return false;
  std::string body = w.substr(brace + 1, w.size() - brace - 2);
  std::stringstream parts(body);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string::npos) return false;
    int spec = std::atoi(part.substr(0, eq).c_str());
    // An object of one value inside it: o:TYPE{SPEC=VALUE}.
    if (part.compare(eq + 1, 2, "o:") == 0) {
      if (!s.route(spec) || !write_object(s, part.substr(eq + 1))) return false;
      continue;
    }
    Element* e = make_element(part.substr(eq + 1));
    if (!e) return false;
    bool ok = s.route(spec) && Element::route_encode(s, e);
    Element::discard(e);
    if (!ok) return false;
  }
  int end = 0;
  return s.route(end) != 0;
}

// One step; false when it failed.  `closed` is set by "close".
bool run_step(VnStream& s, const std::string& w, const char* prefix, bool& closed) {
  if (w == "eor") return s.endofrecord(1);
  if (w == "skip") {
    s.decode();
    return s.skiprecord();
  }
  if (w == "close") {
    closed = true;
    return true;
  }
  if (w.rfind("sleep:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(w.c_str() + 6)));
    return true;
  }
  if (w[0] == '?') {
    s.decode();
    std::string k = w.substr(1);
    if (k == "i") {
      int v;
      if (!s.route(v)) return false;
      say("%sint %d", prefix, v);
    } else if (k == "u") {
      unsigned v;
      if (!s.route(v)) return false;
      say("%sunsigned %u", prefix, v);
    } else if (k == "l") {
      long v;
      if (!s.route(v)) return false;
      say("%sint64 %ld", prefix, v);
    } else if (k == "s") {
      string v;
      if (!s.route(v)) return false;
      say("%sstring %s", prefix, v.c_str());
    } else if (k == "d") {
      datum d;
      if (!s.route(d)) return false;
      std::string hex;
      char b[3];
      for (int i = 0; i < d.dsize; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d.dptr[i]));
        hex += b;
      }
      say("%sdatum %s", prefix, hex.c_str());
    } else if (k == "e") {
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return false;
      string text;
      if (e) e->to_string(text);
      if (Job* j = dynamic_cast<Job*>(e)) {
        // A job shows its id, its owner and its steps' ids.
        std::string ids;
        for (int i = 0; i < j->steps.size(); ++i)
          ids += std::string(i ? "," : "") + j->steps[i]->id().c_str();
        text = ("job " + std::string(j->job_id.c_str()) + " owner " +
                (j->credential() ? j->credential()->user_name.c_str() : "") + " steps " + ids)
                   .c_str();
      }
      say("%selement %d %s", prefix, e ? e->sub_type() : 0, text.c_str());
      Element::discard(e);
    } else if (k == "o") {
      // Any object, read generically: its type, then (number, element)
      // pairs of basic values up to the end number.
      int type = 0;
      if (!s.route(type)) return false;
      std::string body;
      for (int n = 0; n < 10000; ++n) {
        int spec = 0;
        if (!s.route(spec)) return false;
        if (spec == 0) break;
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        string text;
        if (e) e->to_string(text);
        body += (body.empty() ? "" : ",") + std::to_string(spec) + "=" + text.c_str();
        Element::discard(e);
      }
      say("%sobject %d {%s}", prefix, type, body.c_str());
    } else if (k == "raw") {
      std::string words;
      int v;
      char b[16];
      while (xdr_int(s.stream, &v)) {
        std::snprintf(b, sizeof b, "%s%08x", words.empty() ? "" : " ", static_cast<unsigned>(v));
        words += b;
      }
      say("%sraw %s", prefix, words.c_str());
    } else {
      return false;
    }
    return true;
  }
  s.encode();
  if (w.rfind("i:", 0) == 0) {
    int v = std::atoi(w.c_str() + 2);
    return s.route(v);
  }
  if (w.rfind("u:", 0) == 0) {
    unsigned v = static_cast<unsigned>(std::strtoul(w.c_str() + 2, nullptr, 0));
    return s.route(v);
  }
  if (w.rfind("l:", 0) == 0) {
    long v = std::atol(w.c_str() + 2);
    return s.route(v);
  }
  if (w.rfind("s:", 0) == 0) {
    string v = unescape(w.substr(2)).c_str();
    return s.route(v);
  }
  if (w.rfind("d:", 0) == 0) {
    std::string hex = w.substr(2), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    datum d(bytes.data(), static_cast<int>(bytes.size()));
    return s.route(d);
  }
  if (w.rfind("o:", 0) == 0) return write_object(s, w);
  if (w == "en") return Element::route_encode(s, nullptr);
  if (w[0] == 'e') {
    Element* e = make_element(w);
    if (!e) return false;
    bool ok = Element::route_encode(s, e);
    Element::discard(e);
    return ok;
  }
  std::fprintf(stderr, "vnpeer: unknown step %s\n", w.c_str());
  return false;
}

// The usage text on `out`; a usage error (on stderr) answers 64.
int usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: vnpeer send [-h HOST] (-p PORT | -u PATH) [-b SOURCE] [-V N] [-r WORD] [-t MS] [--claim-user U | "
               "--bad-credential | --no-start | --replay | --made-for ADDRESS:PORT] COMMAND STEP...\n"
               "       vnpeer listen [-a ADDRESS] (-p PORT | -u PATH) [--as KIND] [-l LOG] "
               "[-s SCRIPT] [-n COUNT]\n"
               "       vnpeer history [-m MACHINE]... FILE\n");
  return out == stderr ? 64 : 0;
}

int connect_to(const std::string& host, int port, const std::string& path,
               const std::string& source = std::string()) {
  std::string error;
  int fd = path.empty() ? VnSocket::connectTcp(host, port, 10000, error, source)
                        : VnSocket::connectUnix(path, SockStream, error);
  if (fd < 0) std::fprintf(stderr, "vnpeer: %s\n", error.c_str());
  return fd;
}

// Writes a connection start with the given user and credential.
bool write_start(VnStream& s, int command, std::string user, std::string cred,
                 int version = connstart::kProtocolVersion) {
  s.encode();
  string u = user.c_str(), c = cred.c_str();
  return s.route(command) && s.route(version) && s.route(u) && s.route(c) && s.endofrecord(1);
}

// "next:COMMAND[:USER]": the start of a further transaction on the
// connection (naming USER instead of this process's user when given).
bool next_transaction(VnStream& s, const std::string& what) {
  if (!s.finishInputRecord() || !s.flush()) return false;
  size_t colon = what.find(':');
  int command = std::atoi(what.substr(0, colon).c_str());
  std::string error;
  if (colon == std::string::npos) return connstart::sendNext(s, command, error) != 0;
  s.encode();
  int version = connstart::kProtocolVersion, options = connstart::kMoreTransactions;
  string user = what.substr(colon + 1).c_str(), cred;
  return s.route(command) && s.route(version) && s.route(user) && s.route(cred) && s.route(options) &&
         s.endofrecord(1);
}

int do_send(int argc, char** argv) {
  std::string host = "127.0.0.1", path, claim, mode, source, made_for;
  int port = -1, version = -1, read_ms = -1;
  long word = -1;
  int i = 0;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" && i + 1 < argc) host = argv[++i];
    else if (a == "-t" && i + 1 < argc) read_ms = std::atoi(argv[++i]);
    else if (a == "-p" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "-u" && i + 1 < argc) path = argv[++i];
    else if (a == "-b" && i + 1 < argc) source = argv[++i];
    else if (a == "-M" && i + 1 < argc) setMungeSocket(argv[++i]);
    else if (a == "-m" && i + 1 < argc) Machine::add_machine(argv[++i]);
    else if (a == "-V" && i + 1 < argc) version = std::atoi(argv[++i]);
    else if (a == "-r" && i + 1 < argc) word = std::strtol(argv[++i], nullptr, 0);
    else if (a == "--claim-user" && i + 1 < argc) claim = argv[++i];
    else if (a == "--bad-credential" || a == "--no-start" || a == "--replay") mode = a;
    else if (a == "--made-for" && i + 1 < argc) {
      mode = a;
      made_for = argv[++i];
    }
    else break;
  }
  if (i >= argc || (port < 0 && path.empty())) return usage();
  int command = std::atoi(argv[i++]);
  int fd = connect_to(host, port, path, source);
  if (fd < 0) return 2;
  VnStream* s = VnStream::connected(fd);
  if (read_ms > 0) s->setTimeout(read_ms);
  std::string error;
  bool ok = true;
  if (mode == "--no-start") {
    // straight into the steps
  } else if (mode == "--bad-credential") {
    ok = write_start(*s, command, connstart::processUser(), "MUNGE:not-a-credential:");
  } else if (mode == "--made-for") {
    // The destination of a connection to ADDRESS:PORT, learnt from a
    // datagram socket connected there (nothing is sent).
    size_t colon = made_for.rfind(':');
    std::string err;
    int other = colon == std::string::npos
                    ? -1
                    : VnSocket::connectUdp(made_for.substr(0, colon), std::atoi(made_for.c_str() + colon + 1), err);
    std::string cred;
    if (other < 0) {
      std::fprintf(stderr, "vnpeer: %s: %s\n", made_for.c_str(), err.c_str());
      return 2;
    }
    std::string destination = netcred::destinationOf(other);
    ::close(other);
    if (!netcred::makeConnection(command, destination, cred, error)) {
      std::fprintf(stderr, "vnpeer: %s\n", error.c_str());
      return 2;
    }
    ok = write_start(*s, command, connstart::processUser(), cred);
  } else if (!claim.empty() || mode == "--replay" || version >= 0) {
    std::string user = claim.empty() ? connstart::processUser() : claim;
    std::string cred;
    if (!netcred::makeConnection(command, netcred::destinationOf(fd), cred, error)) {
      std::fprintf(stderr, "vnpeer: %s\n", error.c_str());
      return 2;
    }
    ok = write_start(*s, command, user, cred, version >= 0 ? version : connstart::kProtocolVersion);
    if (version >= 0) s->peerVersion(version);
    if (ok && mode == "--replay") {
      // The exchange once, to its end; then the same credential again on a
      // second connection, whose result is the answer.
      bool closed = false;
      for (int j = i; ok && j < argc && !closed; ++j) ok = run_step(*s, argv[j], "", closed);
      if (!ok) {
        say("FAILED before the replay");
        return 3;
      }
      int fd2 = connect_to(host, port, path, source);
      if (fd2 < 0) return 2;
      delete s;
      s = VnStream::connected(fd2);
      ok = write_start(*s, command, user, cred);
    }
  } else {
    // A next: step runs a further transaction on this connection.
    bool more = false;
    for (int j = i; j < argc; ++j) more = more || std::strncmp(argv[j], "next:", 5) == 0;
    ok = connstart::send(*s, command, error, more) != 0;
    if (!ok) std::fprintf(stderr, "vnpeer: %s\n", error.c_str());
  }
  if (word >= 0) s->routeFlag(static_cast<unsigned>(word));
  bool closed = false;
  for (; ok && i < argc && !closed; ++i) {
    if (std::strncmp(argv[i], "next:", 5) == 0) {
      ok = next_transaction(*s, argv[i] + 5);
      if (!ok) say("FAILED at %s", argv[i]);
      continue;
    }
    ok = run_step(*s, argv[i], "", closed);
    if (!ok) say("FAILED at %s", argv[i]);
  }
  delete s;
  return ok ? 0 : 3;
}

// A connection its peer closed before sending a byte: a test's connect to
// the port, to see that it listens.  Not a connection: nothing is logged or
// counted for it.
bool closedUnused(int fd) {
  pollfd pfd = {fd, POLLIN, 0};
  if (::poll(&pfd, 1, 30000) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_PEEK) == 0;
}

// Set by SIGTERM and SIGINT, read by the connections' threads too.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");
extern "C" void on_term(int) { g_stop = true; }

// How long a connection that offered more transactions may stay quiet
// between two.
constexpr int kKeepIdleMs = 5000;

// The listener's connections, each served on a thread of its own; their
// transactions run one at a time, so that each one's lines stay together.
struct Listener {
  std::map<int, std::vector<std::string>> steps;
  std::mutex one_at_a_time;
  std::mutex lock;  // guards live and the condition
  std::condition_variable gone;
  std::set<int> live;
  int per_connection = -1;  // -k: transactions served on one connection

  // Runs the script of `command` on `s`; false when the connection ends.
  bool transaction(VnStream& s, int command, const PeerIdentity& id, bool kept) {
    std::lock_guard<std::mutex> g(one_at_a_time);
    say("CONNECTION command=%d name=%s user=%s host=%s version=%d%s", command, transaction_name(command),
        id.user.c_str(), id.host.c_str(), id.version, kept ? " (kept connection)" : "");
    std::vector<std::string> mine = steps.count(command) ? steps[command] : std::vector<std::string>{"?raw"};
    bool closed = false, ok = true;
    for (const std::string& w : mine) {
      if (!run_step(s, w, "RECV ", closed)) {
        say("FAILED at %s", w.c_str());
        ok = false;
        break;
      }
      if (closed) break;
    }
    say("END command=%d", command);
    return ok && !closed;
  }

  void serve(int fd) {
    {
      std::string host = VnSocket::peerHost(fd);
      VnStream* s = VnStream::connected(fd);
      int command = -1, options = 0;
      PeerIdentity id;
      std::string error;
      if (!connstart::receive(*s, host, command, id, error, true, &options)) {
        say("REFUSED %s", error.c_str());
      } else {
        bool more = transaction(*s, command, id, false);
        const int read_ms = s->timeout();
        for (int served = 1; more && (options & connstart::kMoreTransactions) && !g_stop; ++served) {
          if (served == per_connection) {
            say("CLOSED after %d transactions", served);
            break;
          }
          if (!s->finishInputRecord() || !s->flush()) break;
          s->setTimeout(kKeepIdleMs);
          PeerIdentity next;
          more = connstart::receiveNext(*s, id, command, next, options, error);
          s->setTimeout(read_ms);
          if (!more) {
            if (!error.empty()) say("REFUSED %s", error.c_str());
            break;
          }
          id = next;
          more = transaction(*s, command, id, true);
        }
      }
      std::lock_guard<std::mutex> g(lock);
      live.erase(fd);
      delete s;
    }
    gone.notify_all();
  }

  // At the end: the connections still open end, at once when the listener
  // was told to stop.
  void finish() {
    std::unique_lock<std::mutex> g(lock);
    if (g_stop)
      for (int fd : live) ::shutdown(fd, SHUT_RDWR);
    gone.wait_for(g, std::chrono::seconds(10), [this] { return live.empty(); });
  }
};

int do_listen(int argc, char** argv) {
  std::string address, path, log, script, kind;
  int port = -1, count = -1, per_connection = -1;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-a" && i + 1 < argc) address = argv[++i];
    else if (a == "-p" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "-u" && i + 1 < argc) path = argv[++i];
    else if (a == "-l" && i + 1 < argc) log = argv[++i];
    else if (a == "-s" && i + 1 < argc) script = argv[++i];
    else if (a == "-n" && i + 1 < argc) count = std::atoi(argv[++i]);
    else if (a == "-k" && i + 1 < argc) per_connection = std::atoi(argv[++i]);
    else if (a == "--as" && i + 1 < argc) kind = argv[++i];
    else return usage();
  }
  // A daemon's default port is the default of its keyword.
  static const std::map<std::string, std::string> keywords = {
      {"cm", "NEGOTIATOR_STREAM_PORT"}, {"resmgr", "RESOURCE_MGR_STREAM_PORT"},
      {"master", "MASTER_STREAM_PORT"}, {"startd", "STARTD_STREAM_PORT"}, {"schedd", "SCHEDD_STREAM_PORT"}};
  if (port < 0 && path.empty() && keywords.count(kind))
    port = std::atoi(clusterKeywordDefaults().at(keywords.at(kind)).c_str());
  if (port < 0 && path.empty()) return usage();
  if (!log.empty()) {
    g_out = std::fopen(log.c_str(), "a");
    if (!g_out) return 2;
  }
  // Lives to the end of the program: a connection's thread may outlast the
  // wait in finish.
  auto* listener = new Listener;
  listener->per_connection = per_connection;
  if (!script.empty()) {
    std::ifstream in(script);
    std::string line;
    while (std::getline(in, line)) {
      size_t colon = line.find(':');
      if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
      std::stringstream words(line.substr(colon + 1));
      std::vector<std::string>& v = listener->steps[std::atoi(line.substr(0, colon).c_str())];
      for (std::string w; words >> w;) v.push_back(w);
    }
  }
  std::string error;
  VnSocket* sock = path.empty() ? VnSocket::listenTcp(address, port, error)
                                : VnSocket::listenUnix(path, SockStream, error);
  if (!sock) {
    say("CANNOT LISTEN %s", error.c_str());
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  say("LISTENING %d", path.empty() ? sock->localPort() : 0);
  while (!g_stop && count != 0) {
    pollfd pfd = {sock->fd(), POLLIN, 0};
    int pr = ::poll(&pfd, 1, 200);  // a signal or the time-out: look at g_stop
    if (pr <= 0) continue;
    int fd = sock->accept();
    if (fd < 0) break;
    if (closedUnused(fd)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(listener->lock);
      listener->live.insert(fd);
    }
    std::thread([listener, fd] { listener->serve(fd); }).detach();
    if (count > 0) --count;
  }
  delete sock;
  listener->finish();
  return 0;
}

// A time as "YYYY-MM-DD hh:mm:ss UTC"; "-" when not set.
std::string utc(int t) {
  if (t <= 0) return "-";
  time_t tt = t;
  struct tm tmv;
  char b[40];
  if (!gmtime_r(&tt, &tmv) || std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tmv) == 0) return "-";
  return b;
}

// The job history file: one record per written step, its job routed for the
// history file with that step alone among its steps.
int do_history(int argc, char** argv) {
  std::vector<std::string> machines;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) machines.push_back(host);
  int i = 0;
  for (; i + 1 < argc && std::strcmp(argv[i], "-m") == 0; i += 2) machines.push_back(argv[i + 1]);
  if (argc - i != 1) return usage();
  const char* path = argv[i];
  for (const std::string& m : machines) Machine::add_machine(m.c_str());
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "vnpeer: %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  VnStream s(fd, true);
  s.decode();
  s.routeFlag(0x27000000u);
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || !e) {
      Element::discard(e);
      // The end of the file ends the reading; a record that cannot be read
      // before the end is an error.
      struct stat st;
      off_t at = ::lseek(fd, 0, SEEK_CUR);
      if (::fstat(fd, &st) == 0 && at == st.st_size) break;
      std::fprintf(stderr, "vnpeer: %s: a record cannot be read\n", path);
      return 3;
    }
    if (Job* j = dynamic_cast<Job*>(e)) {
      const char* owner = j->credential() ? j->credential()->user_name.c_str() : "";
      for (int i = 0; i < j->steps.size(); ++i) {
        Step* st = j->steps[i];
        say("step %s owner %s state %s completion code %d dispatched %s completed %s start %d end %d", st->id().c_str(),
            owner, Step::stateName(st->state), st->completion_code, utc(st->dispatch_time).c_str(),
            utc(st->completion_date).c_str(), st->start_time, st->completion_date);
        // Each machine's part: its status and the usage of the step's
        // tasks there.
        UiLink<VnMachine>* c = nullptr;
        for (VnMachine* m = st->machine_status.next(c); m; m = st->machine_status.next(c)) {
          const Status* ms = st->machine_status.attribute(c);
          if (!ms) continue;
          const Rusage &u = ms->step_rusage, &r = ms->starter_rusage;
          say("  machine %s status %s code %d user %ld.%06ld system %ld.%06ld maxrss %ld starter_user %ld.%06ld "
              "starter_system %ld.%06ld starter_maxrss %ld",
              m->name.c_str(), ms->stateName(), ms->completion_code, u.ru_utime_sec, u.ru_utime_usec, u.ru_stime_sec,
              u.ru_stime_usec, u.ru_maxrss, r.ru_utime_sec, r.ru_utime_usec, r.ru_stime_sec, r.ru_stime_usec,
              r.ru_maxrss);
        }
      }
    }
    Element::discard(e);
    if (!s.skiprecord()) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "--help") return usage(stdout);
  if (mode == "send") return do_send(argc - 2, argv + 2);
  if (mode == "listen") return do_listen(argc - 2, argv + 2);
  if (mode == "history") return do_history(argc - 2, argv + 2);
  return usage();
}
