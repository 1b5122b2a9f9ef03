// The events a registered scheduler receives: machine events from the
// resource manager, and the job events of the jobs it owns from the real
// job-queue daemon, which learns of the registration from the resource
// manager (210); none once the scheduler is unregistered.  The submit
// command hands in jobs of the built-in scheduler, so the listener here
// registers under that scheduler's id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "resmgr/tests/ResMgrCluster.h"

namespace {

using rmtest::ResMgrCluster;

// The register command (202): its parameters as vnpeer writes them, then
// the registration (id, host, port, time, queue enabled).
const std::string kScheduler = "_Varnock_scheduler_ID_";

std::vector<std::string> registration(int op, const std::string& id, int port) {
  return {"o:185{37004=s:root,37002=i:0,152001=i:" + std::to_string(op) + "}",
          "s:" + id,
          "s:127.0.0.1",
          "i:" + std::to_string(port),
          "i:0",
          "i:1",
          "eor",
          "?i"};
}

// Events of a routable type the scheduler received (203 records begin
// with the type).
int received(ResMgrCluster& c, int type) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", type);
  return harness::countLines(c.file("scheduler.log"), std::string("RECV raw ") + hex);
}

std::string submit(ResMgrCluster& c, const std::string& name) {
  std::string jcf = c.file(name + ".cmd");
  std::ofstream(jcf) << "#!/bin/sh\n#VNR job_name = " << name << "\n#VNR executable = /bin/true\n#VNR hold = user\n";
  std::filesystem::permissions(jcf, std::filesystem::perms::owner_all);
  std::string out;
  int rc = harness::run({"/usr/bin/env", c.env(), rmtest::built("platform/submit/vnrsubmit"), "-q", jcf}, out, 60000);
  if (rc != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(EventRelay, ARegisteredSchedulerHearsOfMachinesAndJobsUntilItUnregisters) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  ResMgrCluster c({"SCHEDD_DEBUG=D_DAEMON"});
  ASSERT_TRUE(c.ok());
  const int sched_port = harness::freePort();
  ASSERT_TRUE(c.listen("scheduler", sched_port, {"203: ?raw i:0 eor"}));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  c.startSchedd();
  ASSERT_TRUE(harness::waitForPort("127.0.0.1", c.port("SCHEDD_PORT"), 60000));
  // The job-queue daemon has its registrations (its reset brought them).
  ASSERT_TRUE(harness::waitFor([&] { return harness::fileContains(c.scheddLog(), "SchedulerRegistration = <"); },
                               60000))
      << harness::readFile(c.scheddLog());

  // A job queued before the scheduler registers comes in its all-jobs event.
  const std::string first = submit(c, "first");
  ASSERT_FALSE(first.empty()) << c.output();
  ASSERT_TRUE(c.logHas("Job " + first + " added to jobpath", 60000)) << c.output();

  std::string out;
  ASSERT_EQ(c.send(202, registration(0, kScheduler, sched_port), out), 0) << out;
  ASSERT_EQ(out, "int 0\n") << c.output();
  // From the resource manager: the machines (198); from the job-queue
  // daemon: the jobs (197).
  EXPECT_TRUE(harness::waitFor([&] { return received(c, 198) == 1; }, 60000))
      << harness::readFile(c.file("scheduler.log")) << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return received(c, 197) == 1; }, 60000))
      << harness::readFile(c.file("scheduler.log")) << harness::readFile(c.scheddLog());
  EXPECT_TRUE(harness::fileContains(c.scheddLog(), "SchedulerRegistration = <" + kScheduler + ", 127.0.0.1, " +
                                                       std::to_string(sched_port) + ">, action = SCHEDULER_REGISTRATION_ADD"));

  // A job queued now: its add-job event (187) reaches both the resource
  // manager and the scheduler.
  const std::string second = submit(c, "second");
  ASSERT_FALSE(second.empty()) << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return received(c, 187) == 1; }, 60000))
      << harness::readFile(c.file("scheduler.log")) << harness::readFile(c.scheddLog());
  EXPECT_TRUE(c.logHas("Job " + second + " added to jobpath", 60000)) << c.output();

  // Unregistered: the job-queue daemon drops it, and the next job's event
  // goes to the resource manager alone.
  ASSERT_EQ(c.send(202, registration(1, kScheduler, sched_port), out), 0) << out;
  ASSERT_EQ(out, "int 0\n");
  ASSERT_TRUE(harness::waitFor([&] {
    return harness::fileContains(c.scheddLog(), "action = SCHEDULER_REGISTRATION_REMOVE");
  }, 60000)) << harness::readFile(c.scheddLog());
  const std::string third = submit(c, "third");
  ASSERT_FALSE(third.empty());
  ASSERT_TRUE(c.logHas("Job " + third + " added to jobpath", 60000)) << c.output();
  EXPECT_EQ(received(c, 187), 1) << harness::readFile(c.file("scheduler.log"));

  // A registration's id and host are the registrant's text: the job-queue
  // daemon logs them escaped, on one line.
  ASSERT_EQ(c.send(202, registration(0, "forged%0aSchedulerRegistration%20=%20%3cx", sched_port), out), 0) << out;
  EXPECT_TRUE(harness::waitFor([&] {
    return harness::fileContains(c.scheddLog(), "SchedulerRegistration = <forged\\x0aSchedulerRegistration = <x, ");
  }, 60000)) << harness::readFile(c.scheddLog());
  EXPECT_FALSE(harness::fileContains(c.scheddLog(), "\nSchedulerRegistration = <x, "));
}

// A job-queue daemon's event delivery gave up on a scheduler (225): the
// resource manager sends it one resource-manager-up event (193) to
// re-establish contact and marks its queue disabled, so a second notice does
// nothing; a notice older than the registration, or for an id not
// registered, changes nothing.
TEST(EventRelay, ADisabledEventQueueGetsOneResourceManagerUpEvent) {
  if (!harness::mungeRunning()) GTEST_SKIP() << "munged is not running";
  ResMgrCluster c({}, "", "D_FULLDEBUG D_DAEMON D_TRACE");
  ASSERT_TRUE(c.ok());
  const int sched_port = harness::freePort();
  ASSERT_TRUE(c.listen("scheduler", sched_port, {"203: ?raw i:0 eor"}));
  c.startResMgr();
  ASSERT_TRUE(c.resmgrListening()) << c.output();
  std::string out;
  ASSERT_EQ(c.send(202, registration(0, kScheduler, sched_port), out), 0) << out;
  ASSERT_EQ(out, "int 0\n") << c.output();
  ASSERT_TRUE(harness::waitFor([&] { return received(c, 198) == 1; }, 60000)) << c.output();

  auto notice = [&](const std::string& id, long long time) {
    std::string o;
    return c.send(225, {"s:" + id, "s:127.0.0.1", "i:" + std::to_string(sched_port), "i:" + std::to_string(time),
                        "i:0", "eor"},
                  o);
  };
  const std::string disabled = "Event queue for scheduler " + kScheduler + " on 127.0.0.1 has been disabled.";
  // Sent before the scheduler registered: not about this registration.
  ASSERT_EQ(notice(kScheduler, 1), 0);
  ASSERT_EQ(notice("no_such_scheduler", 2000000000), 0);
  ASSERT_TRUE(c.logHas("Scheduler registration \"no_such_scheduler\" is not found in RMD.")) << c.output();
  EXPECT_FALSE(harness::fileContains(c.rmLog(), disabled)) << c.output();

  ASSERT_EQ(notice(kScheduler, 2000000000), 0);
  ASSERT_TRUE(c.logHas(disabled)) << c.output();
  EXPECT_TRUE(harness::waitFor([&] { return received(c, 193) == 1; }, 60000))
      << harness::readFile(c.file("scheduler.log")) << c.output();
  ASSERT_EQ(notice(kScheduler, 2000000000), 0);
  // The second notice is served (its own line) but changes nothing.
  EXPECT_TRUE(harness::waitFor([&] {
    return harness::countLines(c.rmLog(), "EventQueueDisabledInboundTransaction transaction received") == 4;
  })) << c.output();
  EXPECT_EQ(harness::countLines(c.rmLog(), disabled), 1);
  EXPECT_EQ(received(c, 193), 1);
}

}  // namespace
