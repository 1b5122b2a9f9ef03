// Kernel paths follow the configured root; the empty root is the machine.
#include "lib/util/KernelRoot.h"

#include <gtest/gtest.h>


TEST(KernelRoot, MapsPathsUnderTheRootAndBackToTheMachine) {
  const std::string saved = KernelRoot::root();
  KernelRoot::setRoot("/tmp/fixture/");
  EXPECT_EQ(KernelRoot::root(), "/tmp/fixture");
  EXPECT_EQ(KernelRoot::path("/proc/mounts"), "/tmp/fixture/proc/mounts");
  EXPECT_EQ(KernelRoot::path(std::string("sys/devices")), "/tmp/fixture/sys/devices");
  KernelRoot::setRoot("/");
  EXPECT_EQ(KernelRoot::path("/proc/mounts"), "/proc/mounts");
  KernelRoot::setRoot(saved);
}
