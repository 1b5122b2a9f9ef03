// Varn_startd sends the final status of an ended step found in its
// "terminated" directory to the step's job-queue daemon (command 63), which
// vnpeer plays: the record's layout for current and older steps, the number
// of networks after an acknowledgement of 99, and the removal of the step's
// files when the job-queue daemon does not know the step.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/core/StatusFile.h"
#include "tests/harness/StartdProgramFixture.h"

using namespace startd;

namespace fs = std::filesystem;
using namespace startd_program;

namespace {

const std::string kVnpeer = std::string(VARN_BUILD_DIR) + "/platform/vnpeer/vnpeer";

std::string fastPath(Rusage& r) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  r.routeFastPath(out);
  out.xdrbuf_flush();
  return std::string(buf.dptr, buf.dsize);
}

struct EndedStep {
  std::string id;
  int state;
  int accting_bits;
  int oldest_version;  // 0: not recorded
};

void writeEnded(const std::string& dir, const std::string& host, const EndedStep& s) {
  const std::string path = dir + "/job_status." + s.id;
  StatusFile sf(path.c_str());
  ASSERT_EQ(sf.create(), StatusFile::STATUS_FILE_OK);
  sf.save(StatusFile::CLASS_NAME, std::string("small"));
  sf.save(StatusFile::SCHEDD_HOST, host);
  sf.save(StatusFile::USERID, int32_t(0));
  // The node daemon's other records of an accepted start order.
  sf.save(StatusFile::PARENT_NODE_NAME, std::string(""));
  sf.save(StatusFile::STEP_SOFT_CPU_LIMIT, int64_t(-1));
  sf.save(StatusFile::STEP_HARD_CPU_LIMIT, int64_t(-1));
  sf.save(StatusFile::TASKCOUNT, int32_t(1));
  sf.save(StatusFile::JOB_KEY, int32_t(-1));
  sf.save(StatusFile::STARTER_PID, int32_t(0));
  sf.save(StatusFile::DISPATCH_TIME, int64_t(1700000000));
  sf.save(StatusFile::STATE, int32_t(s.state));
  sf.save(StatusFile::MESSAGE, std::string("step ended"));
  sf.save(StatusFile::ACCTING_BITS, int32_t(s.accting_bits));
  if (s.oldest_version) sf.save(StatusFile::OLDEST_VN_VERSION, int32_t(s.oldest_version));
  Rusage step, starter;
  step.ru_utime_sec = 7;
  step.ru_stime_usec = 250000;
  starter.ru_utime_sec = 1;
  std::string a = fastPath(step), b = fastPath(starter);
  sf.save(StatusFile::ACCUM_USAGE, a.data(), uint32_t(a.size()));
  sf.save(StatusFile::STARTER_USAGE, b.data(), uint32_t(b.size()));
  sf.save(StatusFile::CHILDREN_LIST, std::string(""));
  std::ofstream(dir + "/job_usage." + s.id).close();
}

// The bytes of a "RECV raw ..." line of vnpeer's log (the n-th such line).
std::string rawRecord(const std::string& log, int n) {
  std::istringstream in(log);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    if (line.rfind("RECV raw", 0) != 0) continue;
    if (seen++ != n) continue;
    std::istringstream words(line.substr(8));
    std::string bytes, w;
    while (words >> w) {
      unsigned v = std::stoul(w, nullptr, 16);
      for (int k = 3; k >= 0; --k) bytes += char((v >> (8 * k)) & 0xff);
    }
    return bytes;
  }
  return "<none>";
}

// One daemon's cluster with vnpeer on both job-queue daemon ports, each
// answering 63 by `script` and logging into peer_log.
struct FakeSchedd {
  Cluster c{{"STARTD_DEBUG=D_DAEMON 0x80000000000", "POLLING_FREQUENCY=300"}};
  std::string peer_log;
  std::vector<pid_t> peers;

  explicit FakeSchedd(const std::string& script) {
    fs::create_directories(terminated());
    // The administrator's, as the daemon makes it, whoever that is.
    struct stat exec {};
    if (::stat(c.v.at("EXECUTE").c_str(), &exec) == 0) (void)::chown(terminated().c_str(), exec.st_uid, exec.st_gid);
    std::ofstream(c.dir + "/script") << "63: " << script << "\n";
    peer_log = c.dir + "/schedd.log";
    for (const char* port : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"}) {
      pid_t p = fork();
      if (p == 0) {
        std::string pt = c.v.at(port), s = c.dir + "/script";
        execl(kVnpeer.c_str(), kVnpeer.c_str(), "listen", "-p", pt.c_str(), "-l",
              peer_log.c_str(), "-s", s.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      peers.push_back(p);
    }
    for (const char* port : {"SCHEDD_PORT", "SCHEDD_STATUS_PORT"})
      harness::waitForPort("127.0.0.1", std::stoi(c.v.at(port)));
  }
  ~FakeSchedd() {
    for (pid_t p : peers) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  std::string terminated() const { return c.v.at("EXECUTE") + "/terminated"; }
};

TEST(StatusToScheddProgram, FinalStatusCarriesStatusAndUsagesAndIsAcknowledged) {
  struct Case {
    EndedStep step;
    bool usages;
  } cases[] = {
      {{"", 11, 1, 231}, true},   // completed, accounting on: usages follow
      {{"", 12, 2, 0}, true},     // rejected, detailed, version not recorded (current)
      {{"", 13, 0, 231}, false},  // removed, accounting off: no usages
  };
  for (Case& k : cases) {
    FakeSchedd r("?s ?i ?raw i:1 eor");
    k.step.id = r.c.v.at("HOST") + ".20." + std::to_string(k.step.state);
    writeEnded(r.terminated(), r.c.v.at("HOST"), k.step);
    Daemon d(r.c, "VarnTestUnused");
    ASSERT_TRUE(waitFor([&] {
      return contains(slurp(r.c.log()), "Acknowledgement, 1, received from Schedd");
    })) << slurp(r.c.log()) << slurp(r.peer_log);
    const std::string log = slurp(r.peer_log);
    EXPECT_TRUE(contains(log, "CONNECTION command=63 ")) << log;
    EXPECT_TRUE(contains(log, "RECV string " + k.step.id)) << log;
    EXPECT_TRUE(contains(log, "RECV int 1700000000")) << log;
    // The rest of the record: the status in the fast path, then the usages.
    std::string rest = rawRecord(log, 0);
    datum buf(rest.data(), int(rest.size()));
    VnStream in(buf, XDR_DECODE);
    Status st;
    ASSERT_TRUE(st.routeFastPath(in)) << k.step.state;
    EXPECT_EQ(int(st.state), k.step.state);
    ASSERT_EQ(st.messages.count, 1);
    EXPECT_STREQ(st.messages.rep[0].c_str(), "step ended");
    EXPECT_STREQ(st.machine_name.c_str(), r.c.v.at("HOST").c_str());
    Rusage step, starter;
    if (k.usages) {
      ASSERT_TRUE(step.routeFastPath(in) && starter.routeFastPath(in)) << k.step.state;
      EXPECT_EQ(step.ru_utime_sec, 7);
      EXPECT_EQ(step.ru_stime_usec, 250000);
      EXPECT_EQ(starter.ru_utime_sec, 1);
    }
    int more = 0;
    EXPECT_FALSE(xdr_int(in.stream, &more)) << "nothing after the " << (k.usages ? "usages" : "status");
    // Accepted: the files stay until the job-queue daemon orders them away.
    EXPECT_TRUE(fs::exists(r.terminated() + "/job_status." + k.step.id));
    EXPECT_TRUE(d.stop()) << "status " << d.status << "\n" << slurp(r.c.dir + "/stderr") << slurp(r.c.log());
  }
}

TEST(StatusToScheddProgram, AnOlderStepSendsAnEmptyRecordAfterItsStatus) {
  EndedStep s{"", 11, 1, 219};
  FakeSchedd r("?s ?i ?raw skip ?raw i:1 eor");
  s.id = r.c.v.at("HOST") + ".21.0";
  writeEnded(r.terminated(), r.c.v.at("HOST"), s);
  Daemon d(r.c, "VarnTestUnused");
  ASSERT_TRUE(waitFor([&] {
    return contains(slurp(r.c.log()), "Acknowledgement, 1, received from Schedd");
  })) << slurp(r.c.log()) << slurp(r.peer_log);
  const std::string log = slurp(r.peer_log);
  // No usages below 220: the status alone, then an empty record.
  std::string rest = rawRecord(log, 0);
  datum buf(rest.data(), int(rest.size()));
  VnStream in(buf, XDR_DECODE);
  Status st;
  ASSERT_TRUE(st.routeFastPath(in));
  int more = 0;
  EXPECT_FALSE(xdr_int(in.stream, &more));
  EXPECT_EQ(rawRecord(log, 1), "");
  EXPECT_TRUE(d.stop());
}

TEST(StatusToScheddProgram, NetworksOnRequestAndUnknownStepLosesItsFiles) {
  {
    EndedStep s{"", 11, 0, 231};
    FakeSchedd r("?s ?i ?raw i:99 eor skip ?i");
    s.id = r.c.v.at("HOST") + ".22.0";
    writeEnded(r.terminated(), r.c.v.at("HOST"), s);
    Daemon d(r.c, "VarnTestUnused");
    ASSERT_TRUE(waitFor([&] { return contains(slurp(r.peer_log), "END command=63"); }))
        << slurp(r.c.log()) << slurp(r.peer_log);
    const std::string log = slurp(r.peer_log);
    // No aggregate adapters: 0 networks, in a record of its own.
    EXPECT_TRUE(contains(log, "RECV int 0\nEND command=63")) << log;
    EXPECT_TRUE(waitFor([&] {
      return contains(slurp(r.c.log()), "QRN: virtual void SendStatusOutboundTransaction::do_command(): "
                                        "Send number_of_network=0 to Schedd");
    })) << slurp(r.c.log());
    EXPECT_TRUE(fs::exists(r.terminated() + "/job_status." + s.id));
    EXPECT_TRUE(d.stop());
  }
  {
    EndedStep s{"", 11, 0, 231};
    FakeSchedd r("?s ?i ?raw i:-1 eor");
    s.id = r.c.v.at("HOST") + ".23.0";
    writeEnded(r.terminated(), r.c.v.at("HOST"), s);
    Daemon d(r.c, "VarnTestUnused");
    ASSERT_TRUE(waitFor([&] { return !fs::exists(r.terminated() + "/job_status." + s.id); }))
        << slurp(r.c.log()) << slurp(r.peer_log);
    // The usage file goes right after the status file.
    EXPECT_TRUE(waitFor([&] { return !fs::exists(r.terminated() + "/job_usage." + s.id); }));
    const std::string log = slurp(r.c.log());
    EXPECT_TRUE(contains(log, "does not recognize terminated job step " + s.id +
                                  ".  Files for this job step will be removed"))
        << log;
    EXPECT_TRUE(d.stop());
  }
}

}  // namespace
