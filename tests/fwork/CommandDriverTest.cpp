// The inbound driver: filter, attempt loop, counting, references, result.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandDriver.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/net/VnStream.h"

namespace {

// Drives inbound transactions through CommandDriver and checks how often the work ran, what the
// driver answered, what the peer's counters show and which references are left. The later tests
// cover the command table, the command numbers, the outbound routing word and acknowledgements.
// The driver makes the Probe itself, so a test steers and observes it only through these globals,
// which must be set before runProbe is called.
int g_runs = 0;
int g_filter = 0;
int g_status = 1;
int g_repeat = 0;
InboundTransAction* g_kept = nullptr;

class Probe : public InboundTransAction {
 public:
  Probe(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  int commandFilter() override { return g_filter; }
  void do_command() override {
    ++g_runs;
    status = g_status;
    if (g_repeat > 0) {
      --g_repeat;
      // Clearing trans_done makes the driver attempt the work again: with g_repeat at 3 there are
      // three repeats and a last run, so g_runs ends at 4.
      trans_done = 0;
    }
    // Only a test that passes the address of g_kept as param has its object kept. The null check
    // limits this to one reference, even if the work repeats.
    if (g_kept == nullptr && param == &g_kept) {
      g_kept = this;
      get_ref("test holder");
    }
  }
};

struct Pair {
  int fds[2];
  VnStream* s;
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    s = VnStream::connected(fds[0]);
  }
  // The stream owns fds[0], so only the far end is closed here.
  ~Pair() {
    delete s;
    ::close(fds[1]);
  }
};

// Runs a Probe as a table runs it: from its row (any user may send it), for
// an authenticated sender.
int runProbe(VnStream& s, Machine* peer, void* param) {
  CommandTable table(VN_COMMAND_COUNT);
  table.initCmd(JobStatusCmd, "JobStatus", CommandDriver<Probe>::run, nullptr, sender::AnyUser);
  PeerIdentity id;
  id.authenticated = true;
  id.uid = 4242;
  id.user = "alice";
  // id lives in this stack frame, so the previous identity has to be back in place before the
  // return.
  const PeerIdentity* prev = fwork::setCurrentIdentity(&id);
  int rc = table.execute(JobStatusCmd, s, peer, param);
  fwork::setCurrentIdentity(prev);
  return rc;
}

struct Case {
  const char* what;
  int filter, status, repeat;
  bool close_stream;
  int want_result, want_runs;
  // Counted per transaction, not per attempt: four runs still give a total of 1. A refusal by the
  // filter also counts in the total, but not as a failure.
  long want_total, want_failed;
};

}  // namespace

TEST(CommandDriver, FilterAttemptsCountsAndResult) {
  const Case cases[] = {
      {"accepted and succeeds", 0, 1, 0, false, 1, 1, 1, 0},
      {"refused by its filter", 1, 1, 0, false, 1, 0, 1, 0},
      {"work leaves status 0", 0, 0, 0, false, 0, 1, 1, 1},
      {"three repeats then done", 0, 1, 3, false, 1, 4, 1, 0},
      {"succeeds on a lost stream", 0, 1, 0, true, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    // Counters belong to the peer, so each case gets its own machine; with a shared one the second
    // case would find a total of 2.
    Machine* peer = fwork::peerMachine(std::string("driver-peer-") + c.what);
    g_runs = 0;
    g_filter = c.filter;
    g_status = c.status;
    g_repeat = c.repeat;
    // The work still runs and leaves status 1, so no failure is counted, yet the driver answers 0
    // because the stream is gone.
    if (c.close_stream) p.s->close();
    int rc = runProbe(*p.s, peer, nullptr);
    EXPECT_EQ(rc, c.want_result);
    EXPECT_EQ(g_runs, c.want_runs);
    EXPECT_EQ(fwork::transCounter(peer)->getData(TransActionCounter::TOTAL_IN_TRANSACTIONS), c.want_total);
    EXPECT_EQ(fwork::transCounter(peer)->getData(TransActionCounter::FAILED_IN_TRANSACTIONS), c.want_failed);
    EXPECT_FALSE(fwork::holdsControl());
  }
}

TEST(CommandDriver, AnotherHolderKeepsTheTransaction) {
  Pair p;
  g_kept = nullptr;
  g_filter = 0;
  g_status = 1;
  g_repeat = 0;
  Machine* peer = fwork::peerMachine("driver-holder");
  EXPECT_EQ(runProbe(*p.s, peer, &g_kept), 1);
  ASSERT_NE(g_kept, nullptr);
  // The driver has dropped its own reference by now; the one taken in do_command is the last, and
  // releasing it brings the count to 0.
  EXPECT_EQ(g_kept->display_ref(), 1);
  EXPECT_EQ(g_kept->rel_ref("test holder"), 0);
}

TEST(CommandTable, EntriesNamesAndUnfilledNumbers) {
  CommandTable table(VN_COMMAND_COUNT);
  table.initCmd(JobStatusCmd, "JobStatus", CommandDriver<Probe>::run);
  EXPECT_TRUE(table.is_valid(JobStatusCmd));
  EXPECT_FALSE(table.is_valid(JobStartCmd));
  EXPECT_FALSE(table.is_valid(-1));
  EXPECT_FALSE(table.is_valid(VN_COMMAND_COUNT));
  EXPECT_STREQ(table.name(JobStatusCmd), "JobStatus");
  // A number without an entry still has a name, its command's own.
  EXPECT_STREQ(table.name(JobStartCmd), "JobStartCmd");
  Pair p;
  EXPECT_EQ(table.execute(JobStartCmd, *p.s, fwork::peerMachine("x")), 0);
}

TEST(AllCommands, NumbersAndNames) {
  EXPECT_EQ(EOCMD, 0);
  EXPECT_EQ(EndOfCommands, 257);
  EXPECT_EQ(VN_COMMAND_COUNT, 258);
  EXPECT_EQ(HierarchicalMessageCmd, 103);
  EXPECT_EQ(HierarchicalFailureCmd, 102);
  EXPECT_STREQ(transaction_name(63), "JobStatusCmd");
  EXPECT_STREQ(transaction_name(258), "UnknownCommand");
  EXPECT_STREQ(transaction_name(-1), "UnknownCommand");
}

namespace {
class Out : public OutboundTransAction {
 public:
  Out(int cmd) : OutboundTransAction(cmd, SockStream) {}
  void do_command() override {}
};
}  // namespace

TEST(OutboundTransAction, RoutingWordAndDefaults) {
  Out* t = new Out(7);
  t->get_ref(nullptr);
  t->origin = VN_XactSchedd;
  t->destination = VN_XactCM;
  EXPECT_EQ(t->routeFlag(), 0x23000007u);
  // Wider than the 24 bits the routing word has for the command: 0x1234567 keeps only 0x234567
  // there.
  t->command = 0x1234567;
  EXPECT_EQ(t->routeFlag() & 0x00FFFFFFu, 0x234567u);
  EXPECT_EQ(t->reInit(1), OutboundTransAction::RETRY);
  t->rel_ref(nullptr);
}

TEST(Acknowledgement, OneIntAloneInARecord) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  VnStream* a = VnStream::connected(fds[0]);
  VnStream* b = VnStream::connected(fds[1]);
  class In : public InboundTransAction {
   public:
    In(VnStream* s) : InboundTransAction(s, nullptr) {}
    void do_command() override {}
  };
  In* in = new In(a);
  in->get_ref(nullptr);
  Out* out = new Out(1);
  out->get_ref(nullptr);
  out->stream = b;
  EXPECT_EQ(in->send_ack(), 1);
  EXPECT_EQ(in->send_ack(0), 1);
  // A value neither acknowledgement carries, so reading 1 proves that ack was written. The return
  // value reports the read; the peer's answer is in ack, which may be 0.
  int ack = -5;
  EXPECT_EQ(out->receive_ack(ack), 1);
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(out->receive_ack(ack), 1);
  EXPECT_EQ(ack, 0);
  in->rel_ref(nullptr);
  out->rel_ref(nullptr);
  delete a;
  delete b;
}
