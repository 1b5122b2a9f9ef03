// Environment switches of the network-table exchange and the rebuilt PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "startd/core/Startd.h"

using namespace startd;

// Checks the flags Startd takes from the environment and the PATH that init_environ() builds.
// flagsWith() clears the switches, sets the ones under test and reads them with a new Startd, so
// no case sees another's values. The PATH test swaps the whole environ array, which the process
// shares, and puts it back at the end.
extern char** environ;

namespace {

// A switch used in a case must be listed here, or its value stays set for the cases after it.
const char* kVars[] = {"VN_BARRIER", "VN_RESOLVE_ADDRESSES", "VN_NTBL_TX_CONNECTIONS",
                       "VN_PROCESS_NTBL_THREAD", "VN_EXTRA_NTBL_BUFFER",
                       "VN_BYPASS_VERSION_HANDSHAKE"};

unsigned int flagsWith(std::initializer_list<std::pair<const char*, const char*>> set,
                       int* factor = nullptr, unsigned int* proto = nullptr) {
  for (const char* v : kVars) unsetenv(v);
  for (auto& kv : set) setenv(kv.first, kv.second, 1);
  Startd sd;
  sd.readEnvironmentSwitches();
  if (factor) *factor = sd.ntbl_scale_factor;
  if (proto) *proto = sd.protocol_flags;
  for (const char* v : kVars) unsetenv(v);
  return sd.startd_environment_flags;
}

}  // namespace

TEST(EnvironmentSwitches, DefaultsAndEachValue) {
  int factor = 0;
  // Starts at a value other than the default, so that the 0 expected below shows it was written.
  unsigned int proto = 9;
  EXPECT_EQ(flagsWith({}, &factor, &proto),
            unsigned(RESOLVE_ADDRESSES | CONNECTION_PER_NETTABLE | PROCESS_NTBL_THREAD));
  EXPECT_EQ(factor, 1);
  EXPECT_EQ(proto, 0u);
  struct Case {
    const char* var;
    const char* value;
    // Bits that must be on and bits that must be off; a bit in neither is not checked. Values are
    // case-sensitive: "NO" leaves RESOLVE_ADDRESSES on.
    unsigned int set, clear;
  } cases[] = {
      {"VN_BARRIER", "network_table", BARRIER_NETTABLE, BARRIER_READY_STATUS},
      {"VN_BARRIER", "ready_status", BARRIER_READY_STATUS, BARRIER_NETTABLE},
      {"VN_BARRIER", "complete_status", BARRIER_COMPLETE_STATUS, BARRIER_NETTABLE},
      {"VN_BARRIER", "Network_Table", 0, BARRIER_NETTABLE | BARRIER_READY_STATUS},
      {"VN_RESOLVE_ADDRESSES", "no", 0, RESOLVE_ADDRESSES},
      {"VN_RESOLVE_ADDRESSES", "NO", RESOLVE_ADDRESSES, 0},
      {"VN_NTBL_TX_CONNECTIONS", "per_transaction", CONNECTION_PER_NETTABLE_TX,
       CONNECTION_PER_NETTABLE},
      {"VN_NTBL_TX_CONNECTIONS", "per_node", 0,
       CONNECTION_PER_NETTABLE | CONNECTION_PER_NETTABLE_TX},
      {"VN_PROCESS_NTBL_THREAD", "no", 0, PROCESS_NTBL_THREAD},
      {"VN_EXTRA_NTBL_BUFFER", "3", EXT_NTBL_BUFFER, 0},
      {"VN_EXTRA_NTBL_BUFFER", "0", 0, EXT_NTBL_BUFFER},
      {"VN_EXTRA_NTBL_BUFFER", "lots", 0, EXT_NTBL_BUFFER},
  };
  for (const Case& c : cases) {
    unsigned int f = flagsWith({{c.var, c.value}}, &factor);
    EXPECT_EQ(f & c.set, c.set) << c.var << "=" << c.value;
    EXPECT_EQ(f & c.clear, 0u) << c.var << "=" << c.value;
  }
  flagsWith({{"VN_EXTRA_NTBL_BUFFER", "3"}}, &factor);
  EXPECT_EQ(factor, 3);
  flagsWith({{"VN_EXTRA_NTBL_BUFFER", "lots"}}, &factor);
  EXPECT_EQ(factor, 1);
  flagsWith({{"VN_BYPASS_VERSION_HANDSHAKE", "yes"}}, nullptr, &proto);
  EXPECT_EQ(proto, 1u);
}

TEST(Environment, PathIsExtendedOnlyForThePathVariable) {
  char** saved = environ;
  // PATHX shares its first letters with PATH and must stay as it is. The strings are static,
  // writable arrays because environ points straight at them.
  static char a[] = "PATH=/usr/bin", b[] = "PATHX=/x", c[] = "HOME=/root";
  static char* env1[] = {a, b, c, nullptr};
  environ = env1;
  Startd sd;
  sd.init_environ();
  EXPECT_STREQ(getenv("PATH"), "/usr/bin:/etc:/usr/etc");
  EXPECT_STREQ(getenv("PATHX"), "/x");
  EXPECT_STREQ(getenv("HOME"), "/root");
  static char* env2[] = {b, nullptr};
  environ = env2;
  sd.init_environ();
  EXPECT_STREQ(getenv("PATH"), "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
  // With an empty environment, PATH must become the first entry and be followed by a new null
  // terminator.
  static char* env3[] = {nullptr};
  environ = env3;
  sd.init_environ();
  EXPECT_STREQ(environ[0], "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
  EXPECT_EQ(environ[1], nullptr);
  // The checks above are EXPECT, not ASSERT, so this line is reached even when one fails.
  environ = saved;
}
