// A step's machines with their statuses (AttributedSetX<VnMachine, Status>)
// and machine lists (ContextList<VnMachine>) between two processes over
// loopback TCP: the normal and the fast form under each refresh mode and at
// each peer-version threshold, each encoding against its byte-exact sample,
// and what a receiver with machines of its own ends up holding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/ContextList.h"
#include "lib/model/tests/Fixture.h"
#include "lib/model/tests/ForkedSender.h"
#include "lib/model/tests/ModelSample.h"

namespace {

const char* kFixtures = "lib/model/tests/fixtures";
const unsigned kRoute = 0x4200009eu;  // node daemon to job-queue daemon, command 158

using MachineSet = AttributedSetX<VnMachine, Status>;
using MachineList = ContextList<VnMachine>;

// The machines every process knows from its configuration (its table).
const char* const kHosts[] = {"node01.example.com", "node02.example.com", "node03.example.com"};

struct Case {
  const char* fixture;
  bool set;   // the attributed set, else the machine list
  bool fast;  // fast form, else the normal form
  int peer;   // the peer's protocol version, -1 unknown (current)
  refresh_values mode;
};

const Case kCases[] = {
    {"machine_set_normal_clear", true, false, -1, CLEAR_LIST},
    {"machine_set_normal_update_or_append", true, false, -1, UPDATE_OR_APPEND},
    {"machine_set_normal_update_only", true, false, -1, UPDATE_ONLY},
    {"machine_set_fast_clear", true, true, -1, CLEAR_LIST},
    {"machine_set_fast_update_or_append", true, true, -1, UPDATE_OR_APPEND},
    {"machine_set_fast_update_only", true, true, -1, UPDATE_ONLY},
    {"machine_list_normal_clear", false, false, -1, CLEAR_LIST},
    {"machine_list_normal_update_or_append", false, false, -1, UPDATE_OR_APPEND},
    {"machine_list_normal_update_only", false, false, -1, UPDATE_ONLY},
    {"machine_list_normal_peer100", false, false, 100, UPDATE_OR_APPEND},  // locate flag sent
    {"machine_list_normal_peer99", false, false, 99, UPDATE_OR_APPEND},    // no locate flag
    {"machine_list_fast_peer200", false, true, 200, UPDATE_OR_APPEND},     // end string
    {"machine_list_fast_peer199", false, true, 199, UPDATE_ONLY},          // member count
    {"machine_list_fast_peer100", false, true, 100, CLEAR_LIST},           // count, locate int
    {"machine_list_fast_peer99", false, true, 99, UPDATE_OR_APPEND},       // count, no locate
};

std::string label(const Case& c) { return c.fixture; }

// ---- What the sender sends: node01 and node03 with their own values.

VnMachine* sentMachine(const char* host) {
  VnMachine* m = model_sample::machine(host);
  m->cpus = host[5] == '1' ? 16 : 32;
  m->startd_state = "Busy";
  m->load_average = 3.25;
  m->step_list.insert("sub01.example.com.42.0");
  return m;
}

Status* sentStatus(const char* host) {
  return model_sample::status(host, host[5] == '1' ? Status::STATE_RUNNING : Status::STATE_COMPLETED,
                              host[5] == '1' ? 0 : 256);
}

const char* const kSent[] = {"node01.example.com", "node03.example.com"};

struct Sent {
  MachineSet set;
  MachineList list;
  std::vector<VnMachine*> machines;
  std::vector<Status*> statuses;
  Sent() {
    for (const char* h : kSent) {
      VnMachine* m = sentMachine(h);
      Status* st = sentStatus(h);
      UiLink<VnMachine>* c = nullptr;
      set.insert_last(*m, st, c);
      list.insert_last(m);
      machines.push_back(m);
      statuses.push_back(st);
      m->rel_ref("sample");
    }
  }
};

// ---- What the receiver holds before: node01 and node02 of its own.

const char* const kHeld[] = {"node01.example.com", "node02.example.com"};

Status* heldStatus(const char* host) {
  Status* st = model_sample::status(host, Status::STATE_PENDING, 0);
  st->setMessage("waiting", Status::MSG_INFO);
  return st;
}

VnMachine* heldMachine(const char* host) {
  VnMachine* m = model_sample::machine(host);
  m->cpus = 2;
  m->startd_state = "Down";
  m->feature_list.insert("old");
  return m;
}

// A set holds the receiver's table machines (as a step's set does); a list
// holds machines of its own, not the table's.
struct Held {
  MachineSet set;
  MachineList list;
  std::vector<Status*> statuses;
  std::vector<VnMachine*> own;
  Held() {
    for (const char* h : kHeld) {
      auto* tm = dynamic_cast<VnMachine*>(Machine::get_machine(h));
      Status* st = heldStatus(h);
      UiLink<VnMachine>* c = nullptr;
      set.insert_last(*tm, st, c);
      statuses.push_back(st);
      VnMachine* m = heldMachine(h);
      list.insert_last(m);
      own.push_back(m);
      m->rel_ref("sample");
    }
  }
};

int encodeCase(const Case& c, Sent& sent, VnStream& out) {
  out.routeFlag(kRoute);
  out.peerVersion(c.peer);
  out.refreshRoute(c.mode);
  Context* obj = c.set ? static_cast<Context*>(&sent.set) : static_cast<Context*>(&sent.list);
  if (c.fast) return obj->routeFastPath(out);
  return routeElement(out, static_cast<Element* const&>(static_cast<Element*>(obj)));
}

int decodeCase(const Case& c, Held& held, VnStream& in) {
  in.routeFlag(kRoute);
  in.peerVersion(c.peer);
  in.refreshRoute(UPDATE_OR_APPEND);
  Context* obj = c.set ? static_cast<Context*>(&held.set) : static_cast<Context*>(&held.list);
  if (c.fast) return obj->routeFastPath(in);
  return routeElement(in, static_cast<Element* const&>(static_cast<Element*>(obj)));
}

std::string dump(const Context& x) {
  string out;
  if (auto* m = dynamic_cast<const VnMachine*>(&x)) m->dumpFields(out);
  else if (auto* s = dynamic_cast<const Status*>(&x)) s->dumpFields(out);
  return out.c_str();
}

template <class T>
void expectFields(const T& want, const T& got, const std::string& what) {
  EXPECT_TRUE(want.fieldsEqual(got)) << what << "\nwant: " << dump(want) << "\ngot:  " << dump(got);
}

// What the receiver must hold: per member its host and whether it is the
// one sent or the one held before.
struct Expect {
  const char* host;
  bool sent;
};

std::vector<Expect> expected(refresh_values mode) {
  switch (mode) {
    case CLEAR_LIST: return {{kSent[0], true}, {kSent[1], true}};
    case UPDATE_OR_APPEND: return {{kHeld[0], true}, {kHeld[1], false}, {kSent[1], true}};
    case UPDATE_ONLY: return {{kHeld[0], true}, {kHeld[1], false}};
  }
  return {};
}

int sentIndex(const char* host) { return Machine::nameCompare(host, kSent[0]) == 0 ? 0 : 1; }
int heldIndex(const char* host) { return Machine::nameCompare(host, kHeld[0]) == 0 ? 0 : 1; }

void checkSet(const Case& c, Sent& sent, Held& held) {
  std::vector<Expect> want = expected(c.mode);
  ASSERT_EQ(static_cast<int>(want.size()), held.set.size()) << label(c);
  UiLink<VnMachine>* cur = nullptr;
  for (const Expect& e : want) {
    VnMachine* m = held.set.next(cur);
    ASSERT_NE(m, nullptr) << label(c);
    EXPECT_EQ(0, Machine::nameCompare(m->name, e.host)) << label(c) << " " << m->name.c_str();
    // The members are the receiver's own machines, from its table.
    EXPECT_EQ(m, Machine::get_machine(e.host)) << label(c) << " " << e.host;
    Status* st = held.set.attribute(cur);
    ASSERT_NE(st, nullptr) << label(c);
    std::string what = label(c) + " " + e.host;
    if (e.sent) {
      expectFields(*sent.statuses[sentIndex(e.host)], *st, what + " status");
      // The normal form carries the machine too; the fast form only its key.
      if (!c.fast) expectFields(*sent.machines[sentIndex(e.host)], *m, what + " machine");
    } else {
      Status* before = heldStatus(e.host);
      expectFields(*before, *st, what + " status kept");
      EXPECT_EQ(st, held.statuses[heldIndex(e.host)]) << what;  // the same object
      Element::discard(before);
    }
    if (c.mode != CLEAR_LIST && Machine::nameCompare(e.host, kHeld[0]) == 0) {
      EXPECT_EQ(st, held.statuses[0]) << what << ": updated in place";
    }
  }
}

void checkList(const Case& c, Sent& sent, Held& held) {
  std::vector<Expect> want = expected(c.mode);
  ASSERT_EQ(static_cast<int>(want.size()), held.list.size()) << label(c);
  UiLink<VnMachine>* cur = nullptr;
  for (const Expect& e : want) {
    VnMachine* m = held.list.next(cur);
    ASSERT_NE(m, nullptr) << label(c);
    std::string what = label(c) + " " + e.host;
    EXPECT_EQ(0, Machine::nameCompare(m->name, e.host)) << what << ": " << m->name.c_str();
    bool matched = c.mode != CLEAR_LIST && Machine::nameCompare(e.host, kHeld[0]) == 0;
    if (!e.sent || matched) {
      // A member the receiver had stays the same object.
      EXPECT_EQ(m, held.own[heldIndex(e.host)]) << what;
    } else {
      // A member the receiver did not have is its table's machine.
      EXPECT_EQ(m, Machine::get_machine(e.host)) << what;
    }
    if (e.sent && !c.fast) {
      expectFields(*sent.machines[sentIndex(e.host)], *m, what);
    } else if (!e.sent || matched) {
      // Kept, or updated by a fast form that carries no machine values.
      VnMachine* before = heldMachine(e.host);
      expectFields(*before, *m, what + " kept");
      before->rel_ref("sample");
    }
  }
}

void checkCase(const Case& c, Sent& sent, Held& held) {
  if (c.set) checkSet(c, sent, held);
  else checkList(c, sent, held);
}

// The machine table of both processes: configured machines by name only.
void prepareTable() {
  Machine::clear_machine_table();
  for (const char* h : kHosts) Machine::add_machine(h);
}

// A fresh table machine carries its name only (whatever an earlier normal
// form decoded into it).
void resetTable() { prepareTable(); }

std::string encodeBytes(const Case& c) {
  Sent sent;
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    EXPECT_TRUE(encodeCase(c, sent, out)) << label(c);
    out.xdrbuf_flush();
  }
  return fixture::bytes(buf);
}

TEST(MachineSetRouting, EncodingsMatchTheSamples) {
  prepareTable();
  for (const Case& c : kCases) {
    std::string actual = encodeBytes(c);
    std::string sample = fixture::expect(
        kFixtures, c.fixture, actual,
        c.set ? "A step's machines node01, node03 with their statuses (AttributedSetX<VnMachine, Status>)"
              : "Machines node01, node03 (ContextList<VnMachine>)");
    ASSERT_FALSE(sample.empty()) << "no sample " << c.fixture;
    EXPECT_EQ(fixture::to_hex(sample), fixture::to_hex(actual)) << c.fixture;
    // The sample decodes into the same objects in every build.
    resetTable();
    Sent sent;
    Held held;
    datum buf(sample.data(), static_cast<int>(sample.size()));
    VnStream in(buf, XDR_DECODE);
    ASSERT_TRUE(decodeCase(c, held, in)) << label(c);
    checkCase(c, sent, held);
  }
  Machine::clear_machine_table();
}

// Child: connects to `port` and sends every case as one record.
[[noreturn]] void sendOverTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int ok = 1;
  {
    Sent sent;
    VnStream out(fd);
    out.encode();
    for (const Case& c : kCases)
      if (ok) ok = encodeCase(c, sent, out) && out.endofrecord(1);
    if (ok) {
      out.decode();
      int ack = 0;
      ok = out.route(ack) && ack == 1;
    }
  }
  _exit(ok ? 0 : 1);
}

// Waits at most `ms` for `child` to end; kills it after that.
int waitChild(pid_t child, int ms) {
  int status = -1;
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    poll(&p, 1, ms);
    close(pfd);
  }
  if (waitpid(child, &status, WNOHANG) == child) return status;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

TEST(MachineSetRouting, SetsAndListsCrossLoopbackTcpBetweenProcesses) {
  prepareTable();
  pid_t child = -1;
  int lfd = -1;
  int fd = fixture::acceptForkedSender(sendOverTcp, child, lfd);
  ASSERT_GE(fd, 0) << "the sender did not connect";
  {
    Sent sent;  // what the sender built, for the comparison
    VnStream in(fd);
    in.decode();
    for (const Case& c : kCases) {
      resetTable();
      Held held;
      ASSERT_TRUE(decodeCase(c, held, in)) << label(c);
      checkCase(c, sent, held);
      ASSERT_TRUE(in.skiprecord()) << label(c);
    }
    in.encode();
    int ack = 1;
    ASSERT_TRUE(in.route(ack) && in.endofrecord(1));
  }
  int status = waitChild(child, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender status " << status;
  close(lfd);
  Machine::clear_machine_table();
}

}  // namespace
