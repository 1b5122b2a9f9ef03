// The command table list: 80 numbers, 77 classes, the exact entry names.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"

namespace {
// The pointers refer to string literals, so rows own nothing and stay valid for the whole run.
struct Row {
  int number;
  const char* command;
  const char* name;
  const char* cls;
  const char* kind;
};
// Each table entry expands to one row: the command and class are turned into text, the lock
// argument fills kind, and the rule is dropped.
const Row kRows[] = {
#define VN_COMMAND(cmd, name, cls, rule, lock) {cmd, #cmd, name, #cls, #lock},
#include "schedd/core/ScheddCommands.def"
#undef VN_COMMAND
};
}  // namespace

TEST(ScheddCommands, EightyFiveNumbersEightyTwoClasses) {
  std::set<int> numbers;
  std::map<std::string, std::set<int>> byClass;
  // A number listed twice fails at its second insert and is printed.
  for (const Row& r : kRows) {
    EXPECT_TRUE(numbers.insert(r.number).second) << r.number;
    byClass[r.cls].insert(r.number);
  }
  EXPECT_EQ(numbers.size(), 85u);
  // 85 numbers over 82 classes leave 3 extra, which are the three pairs below. This size check
  // must come first, because operator[] adds a class that is absent.
  EXPECT_EQ(byClass.size(), 82u);
  EXPECT_EQ(byClass["JobStartInboundTransaction"], (std::set<int>{3, 110}));
  EXPECT_EQ(byClass["SendAllJobsInboundTransaction"], (std::set<int>{25, 181}));
  EXPECT_EQ(byClass["EnableNegotiatorQueueInboundTransaction"], (std::set<int>{118, 182}));
  EXPECT_EQ(byClass["HierarchicalFailureIn"], (std::set<int>{102}));
  EXPECT_EQ(byClass.count("JobRemoveInboundTransaction"), 0u);  // bound to no number
}

TEST(ScheddCommands, NamesThatDifferFromTheirCommands) {
  std::map<int, std::string> names;
  for (const Row& r : kRows) names[r.number] = r.name;
  std::map<int, std::string> want = {
      {71, "Purge"}, {45, "DrainSchedd"}, {46, "ResumeSchedd"}, {47, "FlushSchedd"},
      {31, "Query"}, {67, "CM_Notify"}, {193, "RESD_Notify"}, {49, "GetHistory"},
      {110, "ScaleAcrossDispatch"}, {181, "RemoteSendAllJobs"}, {222, "JobControlPreempt"},
      {228, "ForwardStartdInfo"}, {63, "JobStatus"}, {145, "ControlReservationAccounting"}};
  // A number absent from the table yields an empty name here, so it fails too.
  for (const auto& [n, name] : want) EXPECT_EQ(names[n], name) << n;
}
