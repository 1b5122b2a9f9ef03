// The relay of a region manager's forward to the central manager keeps its
// buffer for its attempts and makes at most three: on a real queue to a
// port that refuses connections until the test lets it listen.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/net/datum.h"
#include "lib/trans/MachineQueue.h"
#include "resmgr/RegionIntake.h"
#include "resmgr/ResMgrDaemon.h"

using namespace resmgr;

namespace {

// The answers of the relay to its failed attempts, written by the queue's
// thread and read by the test's.
class Answers {
 public:
  void push_back(int rc) {
    std::lock_guard<std::mutex> hold(m_);
    v_.push_back(rc);
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(m_);
    return v_.size();
  }
  std::vector<int> all() {
    std::lock_guard<std::mutex> hold(m_);
    return v_;
  }

 private:
  std::mutex m_;
  std::vector<int> v_;
};

// A relay that tells the test each answer to a failed attempt and its end.
class CountedRelay : public RelayStartdInfoOutboundTransaction {
 public:
  CountedRelay(std::unique_ptr<datum> d, Answers& answers, std::atomic<bool>& gone, int listen_after, int fd)
      : RelayStartdInfoOutboundTransaction(std::move(d)),
        answers_(answers), gone_(gone), listen_after_(listen_after), fd_(fd) {}
  int reInit(int attempt) override {
    int rc = RelayStartdInfoOutboundTransaction::reInit(attempt);
    answers_.push_back(rc);
    // The peer starts listening: the next attempt reaches it.
    if (static_cast<int>(answers_.size()) == listen_after_) ::listen(fd_, 4);
    return rc;
  }

 protected:
  ~CountedRelay() override { gone_ = true; }

 private:
  Answers& answers_;
  std::atomic<bool>& gone_;
  int listen_after_, fd_;
};

// A socket bound to a free loopback port that does not listen yet (so a
// connection is refused); answers its port.
int boundSocket(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

bool waitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class RelayBound : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = new ResMgrDaemon();
    daemon_->cm_name = "cm.relay.test";
    MachineQueue::setRetryDelays(10, 20);
    port_ = boundSocket(fd_);
    ASSERT_GT(port_, 0);
    queue_ = new MachineQueue("127.0.0.1", port_, SockStream);
  }
  void TearDown() override {
    queue_->rel_ref("RelayBound");
    if (fd_ >= 0) ::close(fd_);
    delete daemon_;
    MachineQueue::setRetryDelays(250, 8000);
  }
  std::unique_ptr<datum> buffer() {
    const std::string bytes = "region manager's forward: group1, 2 machines";
    return std::make_unique<datum>(bytes.data(), static_cast<int>(bytes.size()));
  }

  ResMgrDaemon* daemon_ = nullptr;
  MachineQueue* queue_ = nullptr;
  int fd_ = -1, port_ = 0;
};

}  // namespace

TEST_F(RelayBound, ThreeRefusedAttemptsAndTheRelayIsGone) {
  Answers answers;
  std::atomic<bool> gone{false};
  ASSERT_EQ(queue_->enqueue(new CountedRelay(buffer(), answers, gone, 99, fd_)), 1);
  ASSERT_TRUE(waitFor([&] { return gone.load(); }));
  const std::vector<int> expected = {OutboundTransAction::RETRY, OutboundTransAction::RETRY,
                                     OutboundTransAction::DEQUEUE};
  EXPECT_EQ(answers.all(), expected);
}

TEST_F(RelayBound, TheThirdAttemptStillCarriesTheWholeBuffer) {
  Answers answers;
  std::atomic<bool> gone{false};
  ASSERT_EQ(queue_->enqueue(new CountedRelay(buffer(), answers, gone, 2, fd_)), 1);
  // Two refused attempts, then the peer listens and takes the third.
  std::string got;
  const std::string want = "region manager's forward: group1, 2 machines";
  ASSERT_TRUE(waitFor([&] { return answers.size() >= 2; }));
  int conn = -1;
  ASSERT_TRUE(waitFor([&] {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) conn = ::accept(fd_, nullptr, nullptr);
    return conn >= 0;
  }));
  ASSERT_TRUE(waitFor([&] {
    char b[4096];
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      ssize_t n = ::read(conn, b, sizeof b);
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    return got.find(want) != std::string::npos;
  }));
  ::close(conn);
  ASSERT_TRUE(waitFor([&] { return gone.load(); }));
  EXPECT_EQ(answers.size(), 2u);
}
