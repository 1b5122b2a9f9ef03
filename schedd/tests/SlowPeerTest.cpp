// One connection must not hold the job-queue daemon: while a client that
// sends its record slowly, a client that does not read a large answer, or
// hundreds of connections without a credential (dripping a byte at a time,
// or sending nothing at all) are connected, another user submits a job and
// gets both acknowledgements, and the slow peers are still connected when
// it does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "tests/harness/ArrivalClient.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using testutil::ScheddTestCluster;

namespace {

using arrivaltest::kCmAnswers;
using arrivaltest::kRmAnswers;

struct Cluster {
  explicit Cluster(const std::vector<std::string>& extra = {}) : c(extra) {}
  bool start() { return c.startPeers(kCmAnswers, kRmAnswers) && c.startSchedd(); }
  std::string host() const { return c.var("HOST"); }
  int port() const { return c.streamPort(); }
  ScheddTestCluster c;
};

// Submits job `number` (one step running /bin/true); the acknowledgements.
arrivaltest::Acks submitJob(Cluster& k, int number, int steps = 1) {
  std::string jcf = "#!/bin/sh\n#VNR executable = /bin/true\n";
  for (int i = 0; i < steps; ++i) jcf += "#VNR step\n";
  std::vector<JcfExecutable> executables;
  Job* job = arrivaltest::makeJob(k.c.file(""), jcf, k.host(), number, connstart::processUser(), &executables);
  if (!job) return {};
  // Exactly the files the job names (small ones: the daemon spools what it
  // gets); more would be left unread when the daemon ends the exchange.
  std::vector<std::string> files(executables.size(), "#!/bin/sh\n");
  arrivaltest::Acks acks = arrivaltest::submit(k.port(), *job, files);
  job->rel_ref("JcfJobBuilder::build");
  return acks;
}

// A job number handed out by the daemon (command 30).
int nextNumber(Cluster& k) {
  std::string out;
  if (k.c.send(30, {"?s", "?i"}, out) != 0) return -1;
  size_t at = out.find("int ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 4);
}

// The daemon has not closed this connection (nothing to read, no end).
bool stillOpen(int fd) {
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

int rawConnect(int port) {
  std::string why;
  return VnSocket::connectTcp("127.0.0.1", port, 10000, why);
}

TEST(SlowPeers, AnotherUserSubmitsWhileAClientSendsSlowlyOrDoesNotRead) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();

  // A job whose answer to a query is far larger than the socket buffers.
  int big = nextNumber(k);
  ASSERT_GT(big, 0);
  arrivaltest::Acks a = submitJob(k, big, 400);
  ASSERT_EQ(a.a1, 1) << k.c.output();
  ASSERT_EQ(a.a2, 1) << k.c.output();

  // The slow client: an authenticated JobArrived connection whose job record
  // has begun (its record mark announces more than it sends).
  VnStream* slow = arrivaltest::connect(k.port(), 34);
  ASSERT_NE(slow, nullptr);
  const int slow_fd = slow->get_fd();
  const unsigned char part[] = {0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
  ASSERT_EQ(::send(slow_fd, part, sizeof part, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof part));

  // The non-reading client: a query for every job, with a small receive
  // buffer, never read.
  int quiet_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(quiet_fd, 0);
  int small = 4096;
  setsockopt(quiet_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(k.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(quiet_fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  VnStream quiet(quiet_fd, true);
  std::string why;
  ASSERT_TRUE(connstart::send(quiet, 31, why)) << why;
  {
    QueryParms q;
    q.get_ref("SlowPeers");
    q.query_flags = QueryParms::QUERY_ALL;
    q.uid = static_cast<int>(geteuid());
    q.user_name = connstart::processUser().c_str();
    quiet.routeFlag(1, 2, 31);
    quiet.encode();
    Element* qe = &q;
    ASSERT_TRUE(Element::route_encode(quiet, qe));
    ASSERT_TRUE(quiet.endofrecord(1));
  }
  // The daemon has begun the answer and cannot send the rest.
  ASSERT_TRUE(harness::waitFor([&] {
    char b;
    return ::recv(quiet_fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  })) << k.c.output();

  // Meanwhile another job goes in whole.
  int number = nextNumber(k);
  ASSERT_GT(number, 0) << k.c.output();
  a = submitJob(k, number);
  EXPECT_EQ(a.a1, 1) << k.c.output();
  EXPECT_EQ(a.a2, 1) << k.c.output();
  EXPECT_TRUE(stillOpen(slow_fd));
  EXPECT_TRUE(k.c.schedd().running());
  delete slow;
}

TEST(SlowPeers, ConnectionsWithoutACredentialDoNotStopTheDaemon) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();

  // 300 connections that drip a connection start a byte at a time, and
  // 2,000 that send nothing.
  std::vector<int> drip, silent;
  for (int i = 0; i < 300; ++i) {
    int fd = rawConnect(k.port());
    ASSERT_GE(fd, 0);
    drip.push_back(fd);
  }
  for (int i = 0; i < 2000; ++i) {
    int fd = rawConnect(k.port());
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    const unsigned char start[] = {0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x22};
    for (size_t at = 0; !stop; at = (at + 1) % sizeof start) {
      for (int fd : drip) (void)::send(fd, start + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 20 && !stop; ++i) usleep(10000);
    }
  });

  int number = nextNumber(k);
  EXPECT_GT(number, 0) << k.c.output();
  arrivaltest::Acks a = submitJob(k, number);
  EXPECT_EQ(a.a1, 1) << k.c.output();
  EXPECT_EQ(a.a2, 1) << k.c.output();
  EXPECT_TRUE(k.c.schedd().running());
  stop = true;
  dripper.join();
  for (int fd : drip) ::close(fd);
  for (int fd : silent) ::close(fd);
}

// A start of which only a part has come when the daemon accepts the
// connection is read on as the rest comes: the command is served.
TEST(SlowPeers, AConnectionStartThatComesInTwoPiecesIsServed) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k;
  ASSERT_TRUE(k.start()) << k.c.output();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(k.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The start of a job-number request (30, nothing after its start), made
  // for the daemon's address; a new one each time (a credential is taken
  // once).
  auto makeStart = [&](std::string& start) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
      VnStream w(pair[0], true);
      w.setPeerAddress(reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::string why;
      ASSERT_TRUE(connstart::send(w, 30, why)) << why;
    }
    char b[4096];
    ssize_t n;
    while ((n = ::read(pair[1], b, sizeof b)) > 0) start.append(b, static_cast<size_t>(n));
    ::close(pair[1]);
    ASSERT_GT(start.size(), 16u);
  };
  for (int piece : {0, 1, 2, 3}) {
    SCOPED_TRACE(piece);
    std::string start;
    makeStart(start);
    if (HasFatalFailure()) return;
    const size_t cuts[] = {1, 6, start.size() / 2, start.size() - 1};
    const size_t first = cuts[piece];
    int fd = rawConnect(k.port());
    ASSERT_GE(fd, 0);
    VnStream r(fd, true);
    ASSERT_EQ(::send(fd, start.data(), first, MSG_NOSIGNAL), static_cast<ssize_t>(first));
    // The first piece is there well before the rest: the daemon has taken
    // the connection with a part of its start.
    usleep(100000);
    ASSERT_EQ(::send(fd, start.data() + first, start.size() - first, MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size() - first));
    r.setTimeout(20000);
    r.decode();
    std::string host;
    int number = 0;
    EXPECT_TRUE(r.routeText(host, 1024) && r.routeInt(number)) << k.c.output();
    EXPECT_GT(number, 0) << k.c.output();
  }
  EXPECT_TRUE(k.c.schedd().running());
}

// A central manager that takes the connection and never answers a job's
// announcement holds up no reconfiguration: while the announcement waits
// for its answer, a reconfiguring command (193, which takes the
// configuration exclusively) and requests behind it are served.
TEST(SlowPeers, ACentralManagerThatDoesNotAnswerAJobsAnnouncementHoldsUpNoReconfiguration) {
  ASSERT_TRUE(harness::mungeRunning());
  Cluster k({"SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(k.start()) << k.c.output();
  k.c.stopCm();
  // The manager's port: connections are taken by the kernel, never read.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  int one = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(k.c.var("NEGOTIATOR_PORT").c_str())));
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(silent, 16), 0);
  const int number = nextNumber(k);
  ASSERT_GT(number, 0);
  arrivaltest::Acks acks = submitJob(k, number);
  ASSERT_EQ(acks.a2, 1) << k.c.output();
  // The announcement has gone out: the daemon waits for its answer.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << k.c.output();
  const int announced = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(announced, 0);
  pollfd q{announced, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, 60000), 1) << k.c.output();
  std::string out;
  ASSERT_EQ(k.c.send(193, {"s:127.0.0.1", "eor"}, out), 0) << out;
  EXPECT_EQ(nextNumber(k), number + 1) << k.c.output();
  const std::string notified = "RESD_NOTIFY: Received new resource manager 127.0.0.1.";
  const std::string gave_up = "JOB_NEW: Cannot receive acknowledgement for job ";
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(k.c.log(), notified); }, 120000)) << k.c.output();
  // Served while the announcement still waited, not after it gave up.
  const std::string text = harness::readFile(k.c.log());
  const size_t gave_up_at = text.find(gave_up);
  EXPECT_TRUE(gave_up_at == std::string::npos || text.find(notified) < gave_up_at) << text;
  ::close(announced);
  ::close(silent);
}

}  // namespace
