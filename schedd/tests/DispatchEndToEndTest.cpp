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
#include "schedd/StepAccess.h"
#include "schedd/VxJob.h"
#include "schedd/VxStep.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

using harness::countLines;
using harness::fileContains;
using harness::readFile;
using harness::waitFor;
using testutil::ScheddTestCluster;

namespace {

using S = Status;

const std::vector<std::string> kNodes = {"127.0.0.2", "127.0.0.3"};

std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A node daemon's status of one machine, in the fast form, as vnpeer words.
std::vector<std::string> statusWords(int state, int code = 0) {
  Status st;
  st.state = static_cast<S::state_code>(state);
  st.completion_code = code;
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.routeFlag(VN_XactStartd, VN_XactSchedd, JobStatusCmd);
    EXPECT_TRUE(st.routeFastPath(out));
    // An ended step of a node daemon above version 219 with accounting on
    // carries its step and starter usage.
    if (st.isTerminated()) {
      Rusage step_usage, starter_usage;
      step_usage.ru_utime_sec = 2;
      EXPECT_TRUE(step_usage.routeFastPath(out) && starter_usage.routeFastPath(out));
    }
  }
  std::vector<std::string> w;
  for (int i = 0; i + 4 <= buf.dsize; i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf.dptr + i);
    unsigned v = (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
    w.push_back("u:" + std::to_string(v));
  }
  return w;
}


// The job ids a query of every job shows (as the query command asks).
std::set<std::string> queuedJobs(int port) {
  std::set<std::string> ids;
  // The steps name their machines: this process knows them too.
  stepaccess::installFactories();
  for (const auto& n : kNodes) Machine::add_machine(n.c_str());
  std::string why;
  std::unique_ptr<VnStream> stream(connstart::open("127.0.0.1", port, QueryJobsCmd, 10000, 20000, why));
  if (!stream) return ids;
  VnStream& s = *stream;
  QueryParms q;
  q.get_ref("queuedJobs");
  q.query_flags = QueryParms::QUERY_ALL;
  q.uid = static_cast<int>(geteuid());
  q.user_name = connstart::processUser().c_str();
  s.routeFlag(VN_XactCommand, VN_XactSchedd, QueryJobsCmd);
  s.encode();
  Element* qe = &q;
  if (Element::route_encode(s, qe) && s.endofrecord(1)) {
    s.decode();
    for (;;) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) break;
      Job* j = dynamic_cast<Job*>(e);
      if (j) ids.insert(j->job_id.c_str());
      Element::discard(e);
      if (!j) break;
    }
  }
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

// A cluster of the daemon's machine (no node daemon there) and the two fake
// node machines, with the stand-in central manager and accounting on.
class DispatchCluster : public ScheddTestCluster {
 public:
  explicit DispatchCluster(const std::vector<std::string>& extra = {})
      : ScheddTestCluster(with(extra, {"ACCT=A_ON", "SCHEDD_DEBUG=D_DAEMON D_FULLDEBUG D_HIERARCHY",
                                       "NEGOTIATOR_LOG=" + std::string("$(LOG)/NegotiatorLog")})) {
    std::string cfg = readFile(var("CONFIG"));
    // The daemon's own machine runs no node daemon; the fake nodes do.
    std::string host_stanza = var("HOST") + ": type = machine\n    schedd_runs_here = true\n"
                                            "    startd_runs_here = true\n";
    size_t at = cfg.find(host_stanza);
    if (at != std::string::npos)
      cfg.replace(at, host_stanza.size(),
                  var("HOST") + ": type = machine\n    schedd_runs_here = true\n"
                                "    startd_runs_here = false\n");
    for (const auto& n : kNodes)
      cfg += "\n" + n + ": type = machine\n    startd_runs_here = true\n    machine_group = group1\n";
    std::ofstream(var("CONFIG")) << cfg;
  }
  ~DispatchCluster() {
    for (auto& p : nodes_) p.stop(2000);
    negotiator_.stop(3000);
  }

  static std::vector<std::string> with(std::vector<std::string> extra, const std::vector<std::string>& base) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  }

  std::string cmLog() const { return var("LOG") + "/NegotiatorLog"; }
  std::string nodeLog(int i) const { return var("LOG") + "/node" + std::to_string(i) + ".log"; }
  std::string mailFolder() const { return var("LOG") + "/mail"; }

  // The fake node daemons: each takes every order it is sent and answers
  // a communique with "no machine failed".
  bool startNodes(const std::string& script) {
    std::string s = var("LOG") + "/node.script";
    std::ofstream(s) << script;
    for (size_t i = 0; i < kNodes.size(); ++i)
      nodes_.emplace_back(std::vector<std::string>{harness::program("vnpeer"), "listen", "-a", kNodes[i], "-p",
                                                   var("STARTD_PORT"), "-l", nodeLog(int(i)), "-s", s},
                          nodeLog(int(i)) + ".out");
    return waitFor([&] {
      for (size_t i = 0; i < kNodes.size(); ++i)
        if (!fileContains(nodeLog(int(i)), "LISTENING")) return false;
      return true;
    });
  }

  bool startNegotiator() {
    setenv("VARN_CONFIG_FILE", var("VARN_CONFIG_FILE").c_str(), 1);
    negotiator_ = harness::Process({std::string(VARN_BUILD_DIR) + "/platform/negotiator/Varn_negotiator", "-f",
                                    "-L", cmLog()},
                                   var("LOG") + "/negotiator.out");
    return harness::waitForPort("127.0.0.1", std::atoi(var("NEGOTIATOR_PORT").c_str()), 20000);
  }

  // A resource manager that hands out the job key range.
  bool startResourceManager() {
    std::string s = var("LOG") + "/rm.script";
    std::ofstream(s) << "22: ?raw i:196608 eor\n19: ?raw\n203: ?raw i:1 eor\n";
    rm_ = harness::Process({harness::program("vnpeer"), "listen", "-a", "127.0.0.1", "-p", var("RESMGR_PORT"),
                            "-l", var("LOG") + "/rm.log", "-s", s},
                           var("LOG") + "/rm.out");
    return waitFor([&] { return fileContains(var("LOG") + "/rm.log", "LISTENING"); });
  }

  // Submits a job command file; answers the job id ("" when refused).
  std::string submit(const std::string& name, const std::string& jcf) {
    std::string path = var("LOG") + "/" + name;
    std::ofstream(path) << jcf;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    std::string out;
    int rc = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + var("VARN_CONFIG_FILE"),
                           std::string(VARN_BUILD_DIR) + "/platform/submit/vnrsubmit", "-q", path},
                          out, 20000);
    if (rc != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // A 63 from the node at `from`: answers the acknowledgement read.
  std::string report(const std::string& from, const std::string& step_id, int dispatch, int state,
                     int code = 0) {
    std::vector<std::string> steps = cat({{"s:" + step_id, "i:" + std::to_string(dispatch)},
                                          statusWords(state, code), {"eor", "?i"}});
    // Asked for the number of networks (99), the node sends it: one.
    steps.push_back("i:1");
    steps.push_back("eor");
    std::string out;
    std::vector<std::string> argv = {harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p",
                                     var("SCHEDD_STATUS_PORT"), "-b", from, std::to_string(JobStatusCmd)};
    argv.insert(argv.end(), steps.begin(), steps.end());
    harness::run(argv, out, 20000);
    return out;
  }

  // The machines the central manager chose for the step, in order.
  std::vector<std::string> matched(const std::string& step_id) {
    std::smatch m;
    std::string text = readFile(cmLog());
    std::regex re("Step " + std::regex_replace(step_id, std::regex("\\."), "\\.") + " matched to ([^;]+);");
    if (!std::regex_search(text, m, re)) return {};
    std::vector<std::string> out;
    std::string list = m[1];
    for (size_t b = 0; b < list.size();) {
      size_t e = list.find_first_of(", ", b);
      if (e == std::string::npos) e = list.size();
      if (e > b) out.push_back(list.substr(b, e - b));
      b = e + 1;
    }
    return out;
  }

  // Stores job 1 with one running step on `machines` (the first is the
  // master), through the daemon's own queue code, before the daemon starts.
  bool storeRunningStep(const std::vector<std::string>& machines, int dispatch, bool parallel,
                        const std::string& owner = connstart::processUser()) {
    stepaccess::installFactories();
    JobQueue q(spool(), O_RDWR | O_CREAT, 0660, nullptr);
    q.setNextIDKey("VnObject.Job.next");
    VxJob* job = static_cast<VxJob*>(VxJob::createVxJob());
    job->get_ref("storeRunningStep");
    job->schedd_host = var("HOST").c_str();
    job->job_number = 1;
    job->spool_number = 1;
    job->job_id = (var("HOST") + ".1").c_str();
    job->job_name = "stored";
    job->submit_time = dispatch - 5;
    auto* cred = new Credential();
    cred->initFromUser(owner.c_str());
    job->credential(*cred);
    VxStep* st = static_cast<VxStep*>(VxStep::createVxStep());
    st->step_id = stepId(1, 0).c_str();
    st->_name = "0";
    st->state = Step::STATE_RUNNING;
    st->dispatch_time = dispatch;
    st->start_time = dispatch;
    st->oldest_vn_version = 231;
    st->parallel_type = parallel ? Step::PARALLEL : Step::SERIAL;
    auto* vars = new StepVars();
    vars->notification = StepVars::NOTIFY_COMPLETE;
    st->setStepVars(vars);
    for (const auto& name : machines) {
      Status* s = new Status();
      s->machine_name = name.c_str();
      s->state = S::STATE_RUNNING;
      st->addMachineStatus(*static_cast<VnMachine*>(Machine::add_machine(name.c_str())), s);
    }
    job->steps.add(st);
    st->job(job);
    int rc = q.store(*job);
    job->rel_ref("storeRunningStep");
    return rc == 0 && q.setNextID(2) == 0;
  }

  int nodeIndex(const std::string& name) const {
    for (size_t i = 0; i < kNodes.size(); ++i)
      if (kNodes[i] == name) return int(i);
    return -1;
  }

  // The dispatch time the daemon logged for the step.
  int dispatchTime(const std::string& step_id) {
    std::smatch m;
    std::string text = readFile(log());
    std::regex re("Step " + std::regex_replace(step_id, std::regex("\\."), "\\.") + " dispatch_time = ([0-9]+)");
    return std::regex_search(text, m, re) ? std::atoi(m[1].str().c_str()) : 0;
  }

  int mails(const std::string& text) const {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(mailFolder(), ec))
      if (fileContains(e.path().string(), text)) ++n;
    return n;
  }

  std::string everything() {
    std::string t = output() + "\n--- negotiator\n" + readFile(var("LOG") + "/negotiator.out") +
                    readFile(cmLog());
    for (size_t i = 0; i < kNodes.size(); ++i) t += "\n--- node " + kNodes[i] + "\n" + readFile(nodeLog(int(i)));
    return t;
  }

 private:
  std::vector<harness::Process> nodes_;
  harness::Process negotiator_, rm_;
};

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
  // The node removes the step's files.
  EXPECT_TRUE(waitFor([&] { return c.peerConnections(c.nodeLog(node), HierarchicalMessageCmd) >= 2; }))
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
  EXPECT_EQ(c.mails("Completed at:") + c.mails("Exited at:"), 1);
}

// A parallel job on both nodes: both get the start order; once both are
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
  ASSERT_TRUE(waitFor([&] {
    return c.peerConnections(c.nodeLog(0), HierarchicalMessageCmd) >= 1 &&
           c.peerConnections(c.nodeLog(1), HierarchicalMessageCmd) >= 1;
  })) << c.everything();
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
