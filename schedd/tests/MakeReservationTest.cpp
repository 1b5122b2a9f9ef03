// The reservation request to the central manager (123) on the wire: a real
// machine queue delivers it to a probe listener (vnpeer) playing the
// central manager, and the requester wakes with the answer.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/VnMakeReservationParms.h"
#include "lib/thread/Event.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/dispatch/MakeReservationOutboundTransaction.h"
#include "schedd/core/StepAccess.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::fileContains;
using harness::waitFor;

// Each row: what the central manager does with the request, and the code
// the requester wakes with.  A request never answered is given up after
// three attempts and wakes its requester with -8.
TEST(MakeReservation, TheRequesterWakesWithTheCentralManagersAnswer) {
  ASSERT_TRUE(harness::mungeRunning());
  stepaccess::installFactories();
  MachineQueue::setRetryDelays(50, 200);
  harness::TempDir dir;
  dprintf_open_log(dir.file("own.log").c_str(), 0, 1);
  dprintf_set_debug_flags(D_RESERVATION);
  struct Row {
    const char* what;
    const char* script;
    int woken;
    int connections;
  };
  const Row rows[] = {
      {"made", "123: ?o i:0 eor\n", 0, 1},
      {"refused", "123: ?o i:-3 eor\n", -3, 1},
      {"never answered", "123: ?o close\n", MakeReservationOutboundTransaction::kNoAnswer, 3},
  };
  // The events outlive the queues' threads, which post them.
  Event done[3];
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string name = "cm" + std::to_string(n), log = dir.file(name + ".log");
    std::ofstream(dir.file(name + ".script")) << r.script;
    harness::Process cm({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", "0", "-l", log, "-s",
                         dir.file(name + ".script")},
                        dir.file(name + ".out"));
    ASSERT_TRUE(waitFor([&] { return fileContains(log, "LISTENING"); }));
    std::string text = harness::readFile(log);
    int port = std::atoi(text.substr(text.find("LISTENING") + 10).c_str());
    auto* request = new VnMakeReservationParms();
    request->get_ref("test");
    request->host = "submit.example";
    request->number = 12 + n;
    Event& woken = done[n++];
    auto* q = new MachineQueue("127.0.0.1", port, SockStream);
    ASSERT_EQ(q->enqueue(new MakeReservationOutboundTransaction(request, woken)), 1);
    int code = 99;
    EXPECT_EQ(woken.timed_wait(60000, &code), 0);
    EXPECT_EQ(code, r.woken);
    EXPECT_TRUE(waitFor([&] { return q->count() == 0; }));
    text = harness::readFile(log);
    EXPECT_EQ(harness::countLines(log, "CONNECTION command=123 "), r.connections) << text;
    // The request names its host and number.
    EXPECT_NE(text.find("RECV object " + std::to_string(VN_MakeReservationParmsType) + " {"), std::string::npos)
        << text;
    EXPECT_NE(text.find("=submit.example"), std::string::npos) << text;
    q->rel_ref("test");
    request->rel_ref("test");
  }
  std::string own = harness::readFile(dir.file("own.log"));
  EXPECT_NE(own.find("CM made reservation submit.example.r.12, rc=0(RESERVATION_OK)."), std::string::npos) << own;
  EXPECT_NE(own.find("CM failed to make reservation submit.example.r.13, rc=-3("), std::string::npos) << own;
  EXPECT_NE(own.find("RES: Tried to send request to make reservation submit.example.14.r to CM 3 times. Giving up."),
            std::string::npos)
      << own;
  dprintf_set_debug_flags(0);
  dprintf_close_log();
}
