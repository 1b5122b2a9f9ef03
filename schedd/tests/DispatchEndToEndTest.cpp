// The road of a job through real programs on loopback: vnrsubmit hands a job
// to Varn_schedd, the stand-in central manager Varn_negotiator chooses
// machines and orders the start, two fake node daemons (vnpeer, each on a
// loopback address of its own, so each is a machine of its own) receive the
// orders and report the step through PENDING, READY, RUNNING and COMPLETED;
// the daemon reports to the central manager, has the nodes remove the step's
// files, writes the history record, removes the job and mails its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/store/JobQueue.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/tests/DispatchCluster.h"
#include "schedd/tests/QueriedJobs.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using namespace schedd;

using harness::countLines;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;
using testutil::DispatchCluster;
using testutil::kNodes;
using testutil::ScheddTestCluster;

namespace {

using S = Status;

// The job ids a query of every job shows (as the query command asks).
std::set<std::string> queuedJobs(int port) {
  std::set<std::string> ids;
  // The steps name their machines: this process knows them too.
  stepaccess::installFactories();
  for (const auto& n : kNodes) Machine::add_machine(n.c_str());
  testutil::forEachQueriedJob(port, [&](Job* j) {
    ids.insert(j->job_id.c_str());
    return false;
  });
  return ids;
}

// The spool files of job `number` still in the spool.
int spoolFiles(const std::string& spool, int number) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "job%06d.", number);
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(spool, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}


// A step stored running before the daemon starts: its machines' completion
// reaches the central manager as 10 with the completion code (after the
// stand-in learned the daemon's machine from its report at the configured
// collector port), and the owner gets the completion mail.
TEST(DispatchEndToEnd, StoredRunningStepCompletes) {
  DispatchCluster c;
  ASSERT_TRUE(c.storeRunningStep({kNodes[0], kNodes[1]}, 1700000000, /*parallel=*/false));
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string sid = c.stepId(1, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
  // The daemon's machine report reaches the stand-in on its one port.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Machine information (19) for " + c.var("HOST")); }))
      << c.everything();

  EXPECT_EQ(c.report(kNodes[1], sid, 0, S::STATE_COMPLETED), "int 99\n") << c.everything();
  EXPECT_EQ(c.report(kNodes[0], sid, 0, S::STATE_COMPLETED, 0x100), "int 1\n") << c.everything();
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + sid) &&
           fileContains(c.cmLog(), ", completion code 256.");
  })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.mails("Subject: stored") == 1; })) << c.everything();
  EXPECT_EQ(c.mails("To: " + connstart::processUser()), 1);
  EXPECT_EQ(c.mails("This job step was dispatched to run 0 time(s)."), 1);
}

// With a mail program configured, the completion mail is piped to it (as a
// sendmail: "-oi --" and the recipient), and no mail file is written.
TEST(DispatchEndToEnd, CompletionMailGoesThroughTheMailProgram) {
  DispatchCluster c({"MAIL=$(LOG)/mailprog"});
  std::string piped = c.var("LOG") + "/piped";
  {
    std::ofstream prog(c.var("LOG") + "/mailprog");
    prog << "#!/bin/sh\necho \"$@\" > " << piped << ".args\ncat > " << piped << ".tmp && mv "
         << piped << ".tmp " << piped << "\n";
  }
  ASSERT_EQ(chmod((c.var("LOG") + "/mailprog").c_str(), 0755), 0);
  ASSERT_TRUE(c.storeRunningStep({kNodes[0], kNodes[1]}, 1700000000, /*parallel=*/false));
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string sid = c.stepId(1, 0);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
  EXPECT_EQ(c.report(kNodes[1], sid, 0, S::STATE_COMPLETED), "int 99\n") << c.everything();
  EXPECT_EQ(c.report(kNodes[0], sid, 0, S::STATE_COMPLETED, 0x100), "int 1\n") << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(piped, "Subject: stored"); })) << c.everything();
  EXPECT_TRUE(fileContains(piped, "To: " + connstart::processUser()));
  EXPECT_TRUE(fileContains(piped + ".args", "-oi -- " + connstart::processUser()));
  EXPECT_EQ(c.mails("Subject: stored"), 0);
}

// A request to complete the whole job (89) is taken only from the job's
// owner (or an administrator) with the job's submission time; the step's
// machines are then told to complete it, and their completion ends the step.
TEST(DispatchEndToEnd, CompleteJobRequestFromTheOwnerOnly) {
  DispatchCluster c;
  const int dispatch = 1700000000, submitted = dispatch - 5;
  ASSERT_TRUE(c.storeRunningStep({kNodes[0]}, dispatch, false, "nobody"));
  ASSERT_TRUE(c.startNodes("89: ?s ?raw i:1 eor\n103: ?raw i:0 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string sid = c.stepId(1, 0), jid = c.var("HOST") + ".1", out;
  ASSERT_TRUE(waitFor([&] { return fileContains(c.log(), "doScanQueueJob: Step " + sid); })) << c.everything();
  std::string when = "i:" + std::to_string(submitted);

  struct Case {
    const char* user;
    std::string job, time;
    const char* answer;
  };
  const Case refused[] = {
      {"daemon", jid, when, "int -1\n"},     // not the owner
      {"nobody", jid, "i:0", "int -1\n"},    // no submission time from outside
      {"nobody", jid, "i:12", "int -1\n"},   // another submission time
      {"nobody", jid + "7", when, "int -1\n"},  // no such job
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(std::string(k.user) + " " + k.job + " " + k.time);
    ASSERT_EQ(c.sendAs(k.user, CompleteJobCmd, {"s:" + k.job, k.time, "eor", "?i"}, out), 0) << out;
    EXPECT_EQ(out, k.answer);
  }
  EXPECT_EQ(c.peerConnections(c.nodeLog(0), CompleteJobCmd), 0);

  ASSERT_EQ(c.sendAs("nobody", CompleteJobCmd, {"s:" + jid, when, "eor", "?i"}, out), 0) << out;
  EXPECT_EQ(out, "int 0\n") << c.everything();
  ASSERT_TRUE(waitFor([&] { return fileContains(c.nodeLog(0), "RECV string " + sid); })) << c.everything();
  // Once is enough: a second request is refused.
  ASSERT_EQ(c.sendAs("nobody", CompleteJobCmd, {"s:" + jid, when, "eor", "?i"}, out), 0);
  EXPECT_EQ(out, "int -1\n");
  EXPECT_EQ(c.peerConnections(c.nodeLog(0), CompleteJobCmd), 1);

  EXPECT_EQ(c.report(kNodes[0], sid, 0, S::STATE_COMPLETED), "int 99\n") << c.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + sid); }))
      << c.everything();
}

// The whole road of a serial job: submitted, matched by the stand-in, the
// start order answered 1 and sent to the chosen node (103), the node's
// reports PENDING, READY, RUNNING and COMPLETED; the central manager hears
// 9 and then 10 with the completion code, the node is told to remove the
// step's files (a second 103), the history record is written, the spool
// files are gone, a query no longer shows the job and its owner has the
// completion mail.
TEST(DispatchEndToEnd, SerialJobFromSubmissionToCompletion) {
  DispatchCluster c;
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n64: ?raw i:1 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string jid = c.submit("serial.cmd", "#!/bin/sh\n#VNR job_name = serial\n#VNR notification = complete\n"
                                           "#VNR executable = /bin/true\n");
  ASSERT_FALSE(jid.empty()) << c.everything();
  std::string sid = jid + ".0";
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Start order for step " + sid + " accepted by"); }))
      << c.everything();
  std::vector<std::string> on = c.matched(sid);
  ASSERT_EQ(on.size(), 1u) << c.everything();
  int node = c.nodeIndex(on[0]);
  ASSERT_GE(node, 0);
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(node), HierarchicalMessageCmd) >= 1; }))
      << c.everything();
  // The peer notes the connection before it reads the record.
  EXPECT_TRUE(waitFor([&] { return fileContains(c.nodeLog(node), sid) || fileContains(c.nodeLog(node), "RECV raw"); }))
      << c.everything();
  EXPECT_EQ(c.peerConnections(c.nodeLog(1 - node), HierarchicalMessageCmd), 0);
  EXPECT_EQ(queuedJobs(c.streamPort()).count(jid), 1u);

  for (int st : {S::STATE_PENDING, S::STATE_READY, S::STATE_RUNNING}) {
    std::string ack = c.report(on[0], sid, 0, st);
    EXPECT_TRUE(ack == "int 1\n" || ack == "int 99\n") << st << " " << ack << c.everything();
  }
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 9 (JobStartedCmd) for step " + sid); }))
      << c.everything();
  EXPECT_EQ(c.report(on[0], sid, 0, S::STATE_COMPLETED, 0), "int 1\n") << c.everything();
  ASSERT_TRUE(waitFor([&] {
    return fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + sid + " from ");
  })) << c.everything();
  EXPECT_TRUE(fileContains(c.cmLog(), ", completion code 0."));
  // The node is told to remove the step's files: a job command whose command
  // field (112002, an integer element) is RmStartdFilesTx (17).
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(node), HierarchicalMessageCmd) >= 2; }))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return fileContains(c.nodeLog(node), "0001b582 0000001d 00000011"); }))
      << c.everything();
  // The job has left the daemon: history, spool, queue; the owner is told.
  EXPECT_TRUE(waitFor([&] { return queuedJobs(c.streamPort()).count(jid) == 0; })) << c.everything();
  int number = std::atoi(jid.substr(jid.rfind('.') + 1).c_str());
  EXPECT_TRUE(waitFor([&] { return spoolFiles(c.spool(), number) == 0; })) << c.everything();
  EXPECT_TRUE(waitFor([&] {
    std::error_code ec;
    return std::filesystem::file_size(c.spool() + "/history", ec) > 0;
  })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.mails("Subject: serial") == 1; })) << c.everything();
  // The mail gives the step's real end: it completed.
  EXPECT_EQ(c.mails("Completed at:"), 1) << c.everything();
  EXPECT_EQ(c.mails("Exited at:"), 0);
}

// A parallel job on both nodes: the first, the root of the step's tree,
// gets the start order naming both (the fake does not pass it on); once both are
// READY only machine 0 gets the order to start the tasks (64); when the
// master machine completes, the other machine is told to complete (89) and
// the step ends when it reports COMPLETED.
TEST(DispatchEndToEnd, ParallelJobStartsOnMachineZeroAndCompletesOnAll) {
  DispatchCluster c;
  ASSERT_TRUE(c.startNodes("103: ?raw i:0 eor\n64: ?raw i:1 eor\n"));
  ASSERT_TRUE(c.startNegotiator()) << c.everything();
  ASSERT_TRUE(c.startResourceManager());
  ASSERT_TRUE(c.startSchedd()) << c.everything();
  std::string jid = c.submit("parallel.cmd",
                             "#!/bin/sh\n#VNR job_name = parallel\n#VNR job_type = parallel\n#VNR node = 2\n"
                             "#VNR tasks_per_node = 1\n#VNR notification = complete\n"
                             "#VNR executable = /bin/true\n");
  ASSERT_FALSE(jid.empty()) << c.everything();
  std::string sid = jid + ".0";
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Start order for step " + sid + " accepted by"); }))
      << c.everything();
  std::vector<std::string> on = c.matched(sid);
  ASSERT_EQ(on.size(), 2u) << c.everything();
  int master = c.nodeIndex(on[0]), other = c.nodeIndex(on[1]);
  ASSERT_TRUE(master >= 0 && other >= 0);
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(master), HierarchicalMessageCmd) >= 1; }))
      << c.everything();
  for (int i : {0, 1}) c.report(on[i], sid, 0, S::STATE_PENDING);
  for (int i : {0, 1}) c.report(on[i], sid, 0, S::STATE_READY);
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(master), InitiateExecCmd) == 1; }))
      << c.everything();
  EXPECT_EQ(c.peerConnections(c.nodeLog(other), InitiateExecCmd), 0);
  for (int i : {0, 1}) c.report(on[i], sid, 0, S::STATE_RUNNING);
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 9 (JobStartedCmd) for step " + sid); }))
      << c.everything();
  int before = c.peerConnections(c.nodeLog(other), HierarchicalMessageCmd);
  EXPECT_EQ(c.report(on[0], sid, 0, S::STATE_COMPLETED, 0), "int 1\n");
  // The other machine is told to complete; the step waits for it.
  ASSERT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(other), HierarchicalMessageCmd) > before; }))
      << c.everything();
  EXPECT_TRUE(fileContains(c.log(), "handleCompletion: Send CompleteJobCmd for step " + sid + " to 1 machines."));
  EXPECT_FALSE(fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + sid));
  EXPECT_EQ(c.report(on[1], sid, 0, S::STATE_COMPLETED, 0), "int 1\n");
  ASSERT_TRUE(waitFor([&] { return fileContains(c.cmLog(), "Report 10 (JobCompletedCmd) for step " + sid); }))
      << c.everything();
  EXPECT_TRUE(waitFor([&] { return queuedJobs(c.streamPort()).count(jid) == 0; })) << c.everything();
  EXPECT_TRUE(waitFor([&] { return c.mails("Subject: parallel") == 1; })) << c.everything();
}

}  // namespace
