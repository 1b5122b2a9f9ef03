// Clients that ask for every job and never read the answer, against the
// real job-queue daemon and resource manager of a one-machine cluster.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "resmgr/tests/ResMgrCluster.h"
#include "resmgr/tests/UnreadAnswers.h"

namespace {

using rmtest::ResMgrCluster;

// What one connection may cost a daemon while its peer reads nothing: the
// answer is held a batch at a time (one in the encoder and one kept for the
// peer, each in room of up to twice 64 KB and one job), besides the
// connection's thread with its stack and allocator pool and its input
// buffer: about 1 MB measured.  Twice that is allowed.  An answer held
// whole for each peer (the fault) costs its size and more, over 10 MB here.
constexpr long kPerConnectionKb = 2 * 1024;
constexpr long kAfterKb = 48 * 1024;
// Under a sanitizer the daemons' memory is the sanitizer's (redzones, a
// quarantine of freed blocks): their figures say nothing of the daemons'.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// 60 clients of each daemon ask for every job and read nothing: each
// daemon's memory grows by a bounded amount per client, it still answers a
// normal client whole, it closes every silent connection once it has taken
// nothing within the time-out and logs each with its peer, and its memory
// goes back once they have gone.
TEST(UnreadAnswers, SilentClientsCostBoundedMemoryAndAreClosedAndLogged) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  ResMgrCluster c({"SCHEDD_DEBUG=D_ALWAYS"}, "", "D_ALWAYS");
  ASSERT_TRUE(c.ok());
  harness::Process& rm = c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  harness::Process& sd = c.startSchedd();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000));
  // 5,000 steps, in jobs of 100: an answer of over 10 MB, more than the
  // system's buffers of a connection take.
  constexpr int kJobs = 50, kClients = 60;
  const std::string jcf = c.file("many.cmd");
  std::ofstream(jcf) << rmtest::manyStepsJob("many", 100, 8);
  ::chmod(jcf.c_str(), 0755);
  for (int j = 0; j < kJobs; ++j) {
    std::string out;
    ASSERT_EQ(harness::run({"/usr/bin/env", c.env(), rmtest::built("platform/submit/vnrsubmit"), "-q", jcf}, out, 60000),
              0)
        << out;
  }
  ASSERT_TRUE(harness::waitFor([&] { return rmtest::jobsAnswered(c.port("RESMGR_PORT")) == kJobs; }, 60000))
      << c.output();

  struct Daemon {
    const char* name;
    int port;
    pid_t pid;
    std::string log;
    long idle_kb = 0;
  };
  std::vector<Daemon> daemons = {{"job-queue daemon", c.port("SCHEDD_PORT"), sd.pid(), c.scheddLog()},
                                 {"resource manager", c.port("RESMGR_PORT"), rm.pid(), c.rmLog()}};
  for (Daemon& d : daemons) {
    ASSERT_EQ(rmtest::jobsAnswered(d.port), kJobs) << d.name;
    d.idle_kb = rmtest::statusKb(d.pid, "VmRSS");
    ASSERT_GT(d.idle_kb, 0);
    ASSERT_TRUE(rmtest::resetPeak(d.pid));
  }
  {
    // Both daemons are asked at once.
    rmtest::SilentReaders schedd_readers(daemons[0].port, kClients), rm_readers(daemons[1].port, kClients);
    ASSERT_EQ(schedd_readers.opened(), static_cast<size_t>(kClients));
    ASSERT_EQ(rm_readers.opened(), static_cast<size_t>(kClients));
    std::vector<rmtest::SilentReaders*> readers = {&schedd_readers, &rm_readers};
    for (size_t i = 0; i < daemons.size(); ++i) {
      const Daemon& d = daemons[i];
      SCOPED_TRACE(d.name);
      // A normal client gets its whole answer meanwhile.
      EXPECT_EQ(rmtest::jobsAnswered(d.port), kJobs);
      // The silent ones are closed once they have taken nothing within the
      // time-out, each logged with its peer.
      EXPECT_TRUE(harness::waitFor([&] { return readers[i]->closedByPeer() == static_cast<size_t>(kClients); },
                                   180000))
          << readers[i]->closedByPeer() << " closed";
      EXPECT_TRUE(harness::waitFor(
          [&] { return harness::countLines(d.log, "closing the connection with root@") >= kClients; }, 30000))
          << harness::readFile(d.log);
      const long peak = rmtest::statusKb(d.pid, "VmHWM");
      if (kMemoryMeasured) {
        EXPECT_LT(peak - d.idle_kb, kClients * kPerConnectionKb)
            << "idle " << d.idle_kb << " kB, peak " << peak << " kB";
      }
    }
  }
  // Once they have gone the memory goes back.
  for (const Daemon& d : daemons) {
    SCOPED_TRACE(d.name);
    long now = 0;
    if (kMemoryMeasured) {
      EXPECT_TRUE(harness::waitFor(
          [&] {
            now = rmtest::statusKb(d.pid, "VmRSS");
            return now - d.idle_kb < kAfterKb;
          },
          120000))
          << "idle " << d.idle_kb << " kB, now " << now << " kB";
    }
    EXPECT_EQ(rmtest::jobsAnswered(d.port), kJobs);
  }
}

}  // namespace
