// How a manager files its machines under machine-group instances: a
// reported instance similar to the machine's own keeps it there; one like
// another instance of the group moves it there; one like none makes a new
// instance; an instance whose last member leaves is gone.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "lib/model/MachineGroupInstances.h"

namespace {

// Starts from copyOf(nullptr) and sets just the two values the cases vary. The caller holds one
// reference and must give it back under the copyOf label.
VnMachineGroupInstance* reported(const char* level, const char* subnet) {
  VnMachineGroupInstance* r = MachineGroupInstances::copyOf(nullptr);
  r->level = level;
  r->subnet = subnet;
  return r;
}

using Members = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct Step {
  const char* host;
  const char* level;
  const char* subnet;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  Members after;  // the group's instances and their members
};

// gtest finds this overload by argument lookup and prints the case's sentence instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class Filing : public ::testing::TestWithParam<Case> {};

TEST_P(Filing, FilesEachMachineUnderTheInstanceLikeItsReport) {
  MachineGroupInstances g("Filing");
  // Holds, per host, the instance the machine is filed under, together with one reference to it;
  // the loop after the comparison gives those back.
  std::map<std::string, VnMachineGroupInstance*> current;
  for (const Step& s : GetParam().steps) {
    VnMachineGroupInstance* r = reported(s.level, s.subnet);
    // A reference into the map, so assigning cur updates the host's entry. A host seen for the
    // first time gets a null entry, which tells file that the machine has no instance yet.
    VnMachineGroupInstance*& cur = current[s.host];
    VnMachineGroupInstance* now = g.file("g1", s.host, cur, r);
    r->rel_ref("MachineGroupInstances::copyOf");
    // file hands out a reference on each call. If the instance is unchanged, the map already holds
    // one and the new one goes back at once; otherwise the map takes over the new one.
    if (now == cur) {
      now->rel_ref("MachineGroupInstances::file");
    } else {
      // The old instance is let go only after file has returned, since file is given it as the
      // machine's current place.
      if (cur) cur->rel_ref("test");
      cur = now;
    }
  }
  // Members stand in order of arrival: in the last case a leaves g1.1 and is listed behind c in
  // g1.2.
  EXPECT_EQ(g.instances("g1"), GetParam().after);
  for (auto& [h, i] : current)
    if (i) i->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(
    Instances, Filing,
    ::testing::Values(
        Case{"a first report makes the first instance", {{"a", "1", "net1"}}, {{"g1.1", {"a"}}}},
        Case{"a similar report keeps the machine where it is",
             {{"a", "1", "net1"}, {"a", "1", "net1"}},
             {{"g1.1", {"a"}}}},
        Case{"a second machine like the first joins its instance",
             {{"a", "1", "net1"}, {"b", "1", "net1"}},
             {{"g1.1", {"a", "b"}}}},
        Case{"a machine like none makes a new instance",
             {{"a", "1", "net1"}, {"b", "2", "net1"}},
             {{"g1.1", {"a"}}, {"g1.2", {"b"}}}},
        Case{"the last member leaving ends its instance",
             {{"a", "1", "net1"}, {"a", "1", "net2"}},
             {{"g1.2", {"a"}}}},
        Case{"a member leaving for a similar instance leaves the others",
             {{"a", "1", "net1"}, {"b", "1", "net1"}, {"c", "2", "net1"}, {"a", "2", "net1"}},
             {{"g1.1", {"b"}}, {"g1.2", {"c", "a"}}}}),
    [](const auto& info) {
      std::string n = info.param.what;
      // gtest accepts just letters, digits and underscores in a parameter name, so "a first
      // report" becomes "a_first_report". Two sentences that differ only in punctuation would
      // collide.
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(MachineGroupInstances, AReportedSwapSpaceIsNoPartOfTheInstance) {
  VnMachineGroupInstance* a = reported("1", "net1");
  VnMachineGroupInstance* b = reported("1", "net1");
  // Level and subnet are equal, so the swap space is the one value set differently, and similar
  // has to pass over it.
  b->swap_space = 4096;
  EXPECT_TRUE(MachineGroupInstances::similar(*a, *b));
  a->rel_ref("MachineGroupInstances::copyOf");
  b->rel_ref("MachineGroupInstances::copyOf");
}

}  // namespace
