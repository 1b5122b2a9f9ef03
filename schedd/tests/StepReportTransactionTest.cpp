// The step reports to a central manager on the wire: a real machine queue
// delivers them to a probe listener (vnpeer) playing the central manager.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/dispatch/JobStatusOutboundTransaction.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxStep.h"
#include "tests/harness/Harness.h"

using namespace schedd;

namespace {

using harness::fileContains;
using harness::waitFor;

class StepReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::mungeRunning());
    stepaccess::installFactories();
    MachineQueue::setRetryDelays(50, 200);
    dprintf_open_log(dir.file("own.log").c_str(), 0, 1);
    dprintf_set_debug_flags(D_DAEMON);
  }
  void TearDown() override {
    if (queue) queue->rel_ref("test");
    for (VxStep* st : steps) st->rel_ref("test");
    dprintf_set_debug_flags(0);
    dprintf_close_log();
  }

  // Starts the probe central manager with `script`; answers its port.
  int startCm(harness::Process& p, const std::string& name, const std::string& script, int port = 0) {
    std::string s = dir.file(name + ".script"), log = dir.file(name + ".log");
    std::ofstream(s) << script;
    p = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p",
                          std::to_string(port), "-l", log, "-s", s},
                         dir.file(name + ".out"));
    if (!waitFor([&] { return fileContains(log, "LISTENING"); })) return -1;
    std::string text = harness::readFile(log);
    return std::atoi(text.substr(text.find("LISTENING") + 10).c_str());
  }
  std::string cmLog(const std::string& name) { return dir.file(name + ".log"); }

  // A step wrapper of a step with this id and dispatch time.
  ScheddStep* wrapper(const char* id, int dispatch, bool hold_and_vacate) {
    auto* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = id;
    st->dispatch_time = dispatch;
    st->hold_and_vacate = hold_and_vacate;
    st->get_ref("test");
    steps.push_back(st);
    auto* ss = new ScheddStep(st);
    ss->get_stepRef("test");
    return ss;
  }

  harness::TempDir dir;
  MachineQueue* queue = nullptr;
  std::vector<VxStep*> steps;  // the wrappers do not own their steps
};

// Each report's record, word by word after the step id.
TEST_F(StepReports, RecordsOfEachReportKind) {
  harness::Process cm;
  int port = startCm(cm, "cm",
                     "8: ?s ?raw i:1 eor\n9: ?s ?raw i:1 eor\n10: ?s ?raw i:1 eor\n"
                     "11: ?s ?raw i:-1 eor\n12: ?s ?raw i:1 eor\n");
  ASSERT_GT(port, 0);
  queue = new MachineQueue("127.0.0.1", port, SockStream);
  ScheddStep* ss = wrapper("h.1.0", 0x4d, true);
  string mach("node7");
  auto* done = new CMCompletionOutboundTransaction(ss, JobCompletedCmd);
  done->completion = 0x100;
  string bare("h.2.0");
  std::vector<OutboundTransAction*> reports = {
      new JobStatusOutboundTransaction(ss, JobStartedCmd),
      done,
      new CMRejectOutboundTransaction(ss, JobRejectedCmd, mach),
      new JobStatusOutboundTransaction(ss, JobVacatedCmd),
      new JobStatusOutboundTransaction(bare, JobRemovedCmd),
  };
  ss->rel_stepRef("test");  // the reports keep no reference
  for (auto* t : reports) ASSERT_EQ(queue->enqueue(t), 1);
  ASSERT_TRUE(waitFor([&] { return harness::countLines(cmLog("cm"), "END command=") >= 5; }))
      << harness::readFile(cmLog("cm"));
  std::string log = harness::readFile(cmLog("cm"));
  // "node7" is a counted string: length 5, then the bytes padded to 8.
  const char* expected[] = {
      "RECV raw 0000004d\n",                             // 9: dispatch time only
      "RECV raw 0000004d 00000100\n",                    // 10: and the completion code
      "RECV raw 0000004d 00000005 6e6f6465 37000000\n",  // 11: and the machine
      "RECV raw 0000004d 00000001\n",                    // 12 to version 231: the flag
      "RECV raw 00000000\n",                             // 8 from a bare id: time 0
  };
  size_t at = 0;
  for (const char* e : expected) {
    size_t p = log.find(e, at);
    EXPECT_NE(p, std::string::npos) << e << "\n" << log;
    if (p != std::string::npos) at = p;
  }
  EXPECT_EQ(harness::countLines(cmLog("cm"), "RECV string h.1.0"), 4);
  EXPECT_EQ(harness::countLines(cmLog("cm"), "RECV string h.2.0"), 1);
  EXPECT_TRUE(waitFor([&] { return queue->count() == 0; }));  // a -1 answer still ends it
  EXPECT_TRUE(fileContains(dir.file("own.log"),
                           "JobStatusOutboundTransAction instantiated with STRING step id = h.2.0."));
}

// A central manager that drops the connection before answering gets the
// whole record again, on a new connection, until one answers.
TEST_F(StepReports, UnansweredReportIsSentAgainWhole) {
  harness::Process silent;
  int port = startCm(silent, "silent", "10: ?s ?raw close\n");
  ASSERT_GT(port, 0);
  queue = new MachineQueue("127.0.0.1", port, SockStream);
  ScheddStep* ss = wrapper("h.3.0", 0, false);
  auto* t = new CMCompletionOutboundTransaction(ss, JobCompletedCmd);
  t->completion = 9;
  ss->rel_stepRef("test");
  ASSERT_EQ(queue->enqueue(t), 1);
  ASSERT_TRUE(waitFor([&] { return harness::countLines(cmLog("silent"), "END command=10") >= 2; }));
  EXPECT_TRUE(waitFor([&] {
    return fileContains(dir.file("own.log"),
                        "CMCompletionOutTx: Cannot receive acknowledgement for step h.3.0 from "
                        "central manager. Will retry.");
  })) << harness::readFile(dir.file("own.log"));
  EXPECT_EQ(queue->count(), 1);
  silent.stop(2000);
  harness::Process cm;
  ASSERT_EQ(startCm(cm, "cm", "10: ?s ?raw i:1 eor\n", port), port);
  ASSERT_TRUE(waitFor([&] { return queue->count() == 0; })) << harness::readFile(cmLog("cm"));
  EXPECT_TRUE(fileContains(cmLog("cm"), "RECV string h.3.0"));
  EXPECT_TRUE(fileContains(cmLog("cm"), "RECV raw 00000000 00000009"));
}

}  // namespace
