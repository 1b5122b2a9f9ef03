// The node daemon's data of each thread: the configuration error number is
// -1 on every fresh thread and belongs to the thread that set it.
#include <gtest/gtest.h>

#include <thread>

#include "startd/core/Startd.h"
#include "startd/core/StartdSpecific.h"

using namespace startd;

namespace {

TEST(StartdSpecificTest, EachThreadHasItsOwnErrorNumber) {
  VnNetProcessSpecific::AllocFcn before = VnNetProcessSpecific::_allocFcn;
  VnNetProcessSpecific::_allocFcn = StartdSpecific::allocStartdSpecific;
  int fresh = 0, after_set = 0, other_seen = 0;
  const StartdSpecific* first_obj = nullptr;
  std::thread a([&] {
    fresh = Startd::cfgErrno();
    first_obj = StartdSpecific::forCallingThread();
    Startd::cfgErrno(13);
    after_set = Startd::cfgErrno();
    // Another thread starts from -1 and its value stays its own.
    std::thread([&] {
      other_seen = Startd::cfgErrno();
      Startd::cfgErrno(2);
    }).join();
    EXPECT_EQ(Startd::cfgErrno(), 13);
    EXPECT_EQ(StartdSpecific::forCallingThread(), first_obj);  // made once per thread
  });
  a.join();
  EXPECT_EQ(fresh, -1);
  EXPECT_EQ(after_set, 13);
  EXPECT_EQ(other_seen, -1);

  // Data made before the daemon registered its allocator is replaced by the
  // daemon's own on first use.
  std::thread([&] {
    VnNetProcessSpecific::store(new VnNetProcessSpecific());
    EXPECT_EQ(Startd::cfgErrno(), -1);
    EXPECT_NE(dynamic_cast<StartdSpecific*>(VnNetProcessSpecific::forCallingThread()), nullptr);
  }).join();
  VnNetProcessSpecific::_allocFcn = before;
}

}  // namespace
