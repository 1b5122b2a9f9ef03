// The records a waiting command is to hear go out to it one by one; a
// command that went away has its outcome (not a progress record that
// happened to come first) in the log.
#include "lib/process/SubmitReturn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

namespace {

SubmitReturn::Record record(int type, int rc, const std::string& text) {
  SubmitReturn::Record r;
  r.data_type = type;
  r.command = 34;
  r.return_code = rc;
  r.text = text;
  return r;
}

TEST(SubmitReturn, ACommandThatWentAwayHasItsOutcomeLoggedNotTheProgressBeforeIt) {
  const std::string id = "h.1";
  int fd[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
  VnStream s(fd[0]);
  ASSERT_TRUE(SubmitReturn::open(id));
  ASSERT_TRUE(SubmitReturn::post(id, record(SubmitReturn::INTERMEDIATE_DATA, 0, "a stage of the send")));
  ::close(fd[1]);  // the command is gone
  std::thread outcome([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SubmitReturn::post(id, record(SubmitReturn::INTERMEDIATE_DATA, 0, "a later stage"));
    SubmitReturn::post(id, record(SubmitReturn::FINAL_DATA, 0, "Job h.1 has been submitted."));
  });
  dprintf_capture_begin();
  EXPECT_FALSE(SubmitReturn::relay(s, id, 60000, nullptr));
  const std::string log = dprintf_capture_end();
  outcome.join();
  SubmitReturn::close(id);
  EXPECT_NE(log.find("the submitter of h.1 went away before it heard (return code 0): Job h.1 has been submitted."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("stage"), std::string::npos) << log;
}

// The outcome does not come within the bound: the last record that came
// is what the log has.
TEST(SubmitReturn, ACommandThatWentAwayHasTheLastRecordLoggedWhenNoOutcomeComes) {
  const std::string id = "h.2";
  int fd[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
  VnStream s(fd[0]);
  ASSERT_TRUE(SubmitReturn::open(id));
  ASSERT_TRUE(SubmitReturn::post(id, record(SubmitReturn::INTERMEDIATE_DATA, 0, "still sending")));
  ::close(fd[1]);
  dprintf_capture_begin();
  EXPECT_FALSE(SubmitReturn::relay(s, id, 300, nullptr));
  const std::string log = dprintf_capture_end();
  SubmitReturn::close(id);
  EXPECT_NE(log.find("went away before it heard (return code 0): still sending"), std::string::npos) << log;
}

}  // namespace
