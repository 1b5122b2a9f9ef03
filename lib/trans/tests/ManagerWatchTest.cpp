// The silence of a manager as its queues' deliveries tell it: reported only
// after a failed delivery and more than the time-out since the last one that
// reached it, then once per further time-out; a delivery that gets through
// ends the silence; a new manager starts its own count.
#include <gtest/gtest.h>

#include <string>

#include "lib/trans/ManagerWatch.h"

namespace {

struct Step {
  const char* what;  // "ok", "fail" or "check"
  const char* host;
  time_t at;
  bool reported;     // for "check": whether silence answers true
  int seconds;       // and with how many seconds
};

void play(const std::vector<Step>& steps, int timeout) {
  ManagerWatch w(100);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.at));
    std::string what = s.what;
    if (what == "ok") {
      w.delivered(s.host, s.at);
    } else if (what == "fail") {
      w.failed(s.host, s.at);
    } else {
      std::string name;
      int seconds = -1;
      EXPECT_EQ(w.silence(timeout, name, seconds, s.at), s.reported);
      if (s.reported) {
        EXPECT_EQ(name, s.host);
        EXPECT_EQ(seconds, s.seconds);
      }
    }
  }
}

}  // namespace

TEST(ManagerWatch, SilenceIsReportedOnlyAfterAFailureAndOncePerTimeOut) {
  const int timeout = 10;
  // Nothing failed: no silence, however long.
  play({{"check", "cm", 1000, false, 0}}, timeout);
  // Never reached: counted from the watch's start (100).
  play({{"fail", "cm", 105, false, 0},
        {"check", "cm", 110, false, 0},  // exactly the time-out: not yet
        {"check", "cm", 111, true, 11},
        // The count starts again: no second report without a new failure
        // and another time-out.
        {"check", "cm", 130, false, 0},
        {"fail", "cm", 131, false, 0},
        {"check", "cm", 131, true, 20},
        {"fail", "cm", 135, false, 0},
        {"check", "cm", 140, false, 0}},
       timeout);
  // A delivery that got through ends the silence.
  play({{"ok", "cm", 200, false, 0},
        {"fail", "cm", 205, false, 0},
        {"ok", "cm", 206, false, 0},
        {"check", "cm", 300, false, 0},
        {"fail", "cm", 301, false, 0},
        {"check", "cm", 301, true, 95}},
       timeout);
  // A new manager has not been silent yet.
  play({{"fail", "old", 150, false, 0},
        {"fail", "new", 200, false, 0},
        {"check", "new", 205, false, 0},
        {"check", "new", 211, true, 11}},
       timeout);
}
