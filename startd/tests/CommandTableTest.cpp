// The node daemon's command table after initialize: every command it serves
// has its entry with the traced name, no other number has one, and the
// commands whose transactions are here run while the rest are refused.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandTable.h"
#include "startd/core/Startd.h"

using namespace startd;

namespace {

// Expected contents of the command table, keyed by command number. The tests build a daemon
// object, run its initialize and compare the table it fills with this map and with kServed below:
// this one settles which numbers have a name, kServed which of them may run. A new command needs a
// line here, a number in kServed if it can run, and both counts of 51 raised.
const std::map<int, std::string> kEntries = {
    {3, "JobStart"},
    {17, "RmStartdFilesTx"},
    {28, "XEvent"},
    {31, "queryJobs"},
    {35, "ExtendWallClockLimits"},
    {36, "ProtocolReset"},
    {45, "DrainStartd"},
    {46, "ResumeStartd"},
    {47, "FlushStartd"},
    {48, "SuspendStartd"},
    {50, "VerifyStartdCmd"},
    {53, "KillJob"},
    {55, "VerifyJob"},
    {56, "VacateJob"},
    {61, "AcctEventStartd"},
    {63, "JobStatus"},
    {64, "InitiateExec"},
    {67, "CMnotifyStartd"},
    {75, "OpenStream"},
    {76, "PassOpenSocketStartd"},
    {85, "DrainClass"},
    {86, "ResumeClass"},
    {88, "SendJobStepCmd"},
    {89, "CompleteJob"},
    {90, "StepLimitCmd"},
    {92, "SwitchTableFailureCmd"},
    {93, "CkptUpdate"},
    {94, "CkptOrder"},
    {95, "JobPreempt"},
    {96, "JobResume"},
    {97, "QueryWlmStatCmd"},
    {103, "HierarchicalMessageCmd"},
    {111, "ControlLog"},
    {112, "ControlSavelog"},
    {117, "UserTasksTerminatedTx"},
    {129, "AvailableStarterCmd"},
    {130, "SpawnParallelTaskManager"},
    {156, "MoveSpoolJobsCmd"},
    {158, "HierarchicalStatusCmd"},
    {160, "HierarchicalAcctCmd"},
    {167, "SpawnMpichParallelTaskCmd"},
    {170, "Dumplogs"},
    {189, "RegMgrNotifyStartd"},
    {190, "AdapterHeartbeatCmd"},
    {193, "RESDnotifyStartd"},
    {229, "Dumplocks"},
    {212, "NetworkTableCmd"},
    {233, "NTBLAlert"},
    {238, "MigrateOrderCmd"},
    {241, "SpawnSSHDCmd"},
    {252, "MigrateDataCmd"},
};

// The numbers whose transaction classes this daemon carries.
const std::set<int> kServed = {3,   17,  28,  35,  36,  45,  46,  47,  48,  50,  53,  55,  56,  61,  63,  64,  67,
                               75,  76,  85,  86,  88,  89,  90,  92,  93,  94,  95,  96,  97,  103, 111, 112,
                               117, 129, 130, 156, 158, 160, 167, 170, 189, 190, 193, 212, 229, 233, 238, 241, 252};

// Gives initialize a fixed command line; a test calls init() before it looks at command_table,
// which initialize fills.
struct TableStartd : Startd {
  void init() {
    // Writable arrays, because argv takes char* and a string literal is const. The closing nullptr
    // is not part of the count of 2.
    char a0[] = "/opt/varnock/bin/Varn_startd";
    char a1[] = "-f";
    char* argv[] = {a0, a1, nullptr};
    initialize(2, argv);
  }
};

}  // namespace

TEST(StartdCommandTable, EveryEntryHasItsNumberAndName) {
  TableStartd d;
  d.init();
  ASSERT_NE(d.command_table, nullptr);
  // A map silently drops a repeated key, so a number listed twice above would show up here as a
  // smaller size.
  EXPECT_EQ(kEntries.size(), 51u);
  int named = 0;
  // Walks the whole table rather than the map, so that an entry nobody expected is found too.
  for (int n = 0; n < d.command_table->table_size(); ++n) {
    const std::string& name = d.command_table->table[n].name;
    auto it = kEntries.find(n);
    if (it == kEntries.end()) {
      EXPECT_TRUE(name.empty()) << "command " << n << " has an entry " << name;
      EXPECT_FALSE(d.command_table->is_valid(n)) << n;
      continue;
    }
    ++named;
    EXPECT_EQ(name, it->second) << "command " << n;
    EXPECT_STREQ(d.command_table->name(n), it->second.c_str());
  }
  // Catches expected numbers at or beyond table_size(), which the loop never reaches.
  EXPECT_EQ(named, 51);
}

TEST(StartdCommandTable, OnlyCommandsWithTransactionsHereRun) {
  TableStartd d;
  d.init();
  // An entry may have a name and still be refused: 31, queryJobs, is in kEntries but not in
  // kServed, so is_valid(31) must be 0.
  for (const auto& [n, name] : kEntries)
    EXPECT_EQ(d.command_table->is_valid(n) != 0, kServed.count(n) == 1) << n << " " << name;
  EXPECT_EQ(d.program_name, "Varn_startd");
}

TEST(StartdCommandTable, NetProcessDefaultsTheDaemonKeeps) {
  TableStartd d;
  // No init() here: the defaults must hold on a freshly constructed object. Calling through the
  // base type keeps names declared in Startd from hiding these.
  VnNetProcess& p = d;
  EXPECT_EQ(p.switchTableIndex(), 0);
  string to("root"), from("node"), subject("s"), body("b"), extra;
  EXPECT_EQ(p.sendRemoteMail(to, from, subject, body, nullptr), 0);
  EXPECT_EQ(p.sendLocalMailAdmin(to, from, subject, body, extra), 0);
  EXPECT_EQ(p.startClusterDownThread(nullptr), 0);
  EXPECT_EQ(p.startClusterUpThread(nullptr), 0);
}
