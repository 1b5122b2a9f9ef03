// MasterMigrateEndToEndTest: the real master runs the migration programs
// for the job-queue daemon (a logging listener here): stand-in programs in
// the starter's folder note how they were started and print what the
// migrate program prints.
//   - A start runs the migrate program as the job's user with its argv;
//     its progress and its status line come back as a message and a
//     paused update; the verify question is then answered 0.
//   - A program that writes 1 MiB on its standard error does not hang the
//     master: its final update still comes.
//   - An abort interrupts a running program: a failed end with 6381-841,
//     while it ran the verify was answered 1.
//   - A resume that works sends nothing; one that fails ends the migration
//     with the step to vacate.
//   - An order without a known ordinary user is refused before any fork.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "master/tests/MasterFixture.h"

namespace {

using harness::has;
using harness::readFile;
using harness::waitFor;
using mastertest::MasterCluster;

struct MigrateCluster {
  harness::TempDir bin;
  std::string out = bin.file("out");
  std::string schedd_log = bin.file("schedd.peer");
  std::unique_ptr<MasterCluster> cluster;
  std::unique_ptr<harness::Process> master;

  MigrateCluster() {
    ::chmod(bin.path().c_str(), 0755);
    ::mkdir(out.c_str(), 0777);
    ::chmod(out.c_str(), 0777);
    std::ofstream(bin.file("Varn_starter")) << "#!/bin/sh\nexit 0\n";
    ::chmod(bin.file("Varn_starter").c_str(), 0755);
    // The migrate stand-in: notes its user and argv, prints its progress,
    // floods its standard error or waits to be interrupted when asked,
    // then prints its status line.
    std::ofstream(bin.file("vn_vexa-migrate"))
        << "#!/bin/sh\n"
        << "echo \"$(id -un) $*\" > " << out << "/migrate.args\n"
        << "echo 'moving tasks'\n"
        << "if [ -e " << out << "/flood ]; then head -c 1048576 /dev/zero | tr '\\0' x >&2; fi\n"
        << "if [ -e " << out << "/hold ]; then echo run > " << out << "/started; exec sleep 300; fi\n"
        << "printf '$$vn_vexa-migrate:ok|0|0\\n'\n";
    ::chmod(bin.file("vn_vexa-migrate").c_str(), 0755);
    // The resume stand-in: notes its argv, fails when asked.
    std::ofstream(bin.file("vn_vexa-resume"))
        << "#!/bin/sh\n"
        << "echo \"$(id -un) $*\" >> " << out << "/resume.args\n"
        << "if [ -e " << out << "/resume-fails ]; then echo 'no checkpoint' >&2; exit 1; fi\n"
        << "exit 0\n";
    ::chmod(bin.file("vn_vexa-resume").c_str(), 0755);
    std::vector<std::string> sets = {"RESOURCE_MGR_LIST=otherhost", "MASTER_DEBUG=D_FULLDEBUG D_CKPT",
                                     "STARTER=" + bin.file("Varn_starter")};
    sets.push_back("SCHEDD=" + mastertest::listenerDaemon(bin, "Varn_schedd", schedd_log, "239: ?o i:1 eor\n"));
    sets.push_back("STARTD=" + mastertest::listenerDaemon(bin, "Varn_startd", bin.file("startd.peer")));
    sets.push_back("NEGOTIATOR=" + mastertest::listenerDaemon(bin, "Varn_negotiator", bin.file("cm.peer")));
    cluster = std::make_unique<MasterCluster>(sets, true);
    if (!cluster->ok()) return;
    std::ofstream(bin.file("Varn_schedd.port")) << cluster->port("SCHEDD_PORT") << "\n";
    std::ofstream(bin.file("Varn_startd.port")) << cluster->port("STARTD_PORT") << "\n";
    std::ofstream(bin.file("Varn_negotiator.port")) << cluster->port("NEGOTIATOR_PORT") << "\n";
    master = std::make_unique<harness::Process>(
        std::vector<std::string>{mastertest::masterProgram(), "-f"}, bin.file("master.out"));
  }
  ~MigrateCluster() {
    if (master) master->stop(10000);
  }

  // A migration order of `type` for step `sid` as the job-queue daemon.
  std::string order(int type, const std::string& sid, const std::string& user = "varnuser1") {
    std::string obj = "o:215{37005=s:" + sid + ",155002=s:42,155003=i:" + std::to_string(type) +
                      ",155006=i:1,155007=sa:nodeB,155008=sa:nodeC" +
                      (user.empty() ? "" : ",155010=o:18{18001=s:" + user + "}") + "}";
    std::string o;
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", cluster->var("MASTER_PORT"), "238",
                  obj, "eor"},
                 o, 30000);
    return o;
  }
  // The master's answer to the verify question for `sid`.
  std::string verify(const std::string& sid) {
    std::string o;
    harness::run({harness::program("vnpeer"), "send", "-h", "127.0.0.1", "-p", cluster->var("MASTER_PORT"), "239",
                  "o:216{156001=s:" + sid + ",156002=i:4}", "eor", "?i"},
                 o, 30000);
    return o;
  }
  std::string logs() const {
    return readFile(cluster->log()) + "\n--- out\n" + readFile(bin.file("master.out")) + "\n--- schedd\n" +
           readFile(schedd_log);
  }
};

bool canRun() { return ::geteuid() == 0 && ::getpwnam("varnuser1") != nullptr; }

TEST(MasterMigrateEndToEnd, StartAbortFloodAndRefusal) {
  if (!canRun()) GTEST_SKIP() << "needs root and the test user varnuser1";
  MigrateCluster c;
  ASSERT_TRUE(c.cluster->ok());
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.schedd_log), "LISTENING"); }, 60000)) << c.logs();

  // A start: the program runs as the user with the argv of a start; the
  // progress and the paused update come back.
  c.order(0, "h.1.0");
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.schedd_log), "{156001=h.1.0,156002=1,"); }, 60000)) << c.logs();
  EXPECT_EQ(readFile(c.out + "/migrate.args"), "varnuser1 -F nodeB -T nodeC -j 42\n");
  std::string got = readFile(c.schedd_log);
  // A message (the progress), then the paused update.
  EXPECT_TRUE(has(got, "{156001=h.1.0,156002=3,")) << got;
  EXPECT_TRUE(has(got, "156008=moving tasks\n")) << got;
  EXPECT_TRUE(has(got, "{156001=h.1.0,156002=1,")) << got;
  EXPECT_TRUE(has(c.verify("h.1.0"), "int 0"));

  // A flood on standard error: the final update still comes.
  std::ofstream(c.out + "/flood") << "1\n";
  c.order(0, "h.2.0");
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.schedd_log), "{156001=h.2.0,156002=1,"); }, 120000)) << c.logs();
  ::unlink((c.out + "/flood").c_str());

  // An abort while the program runs.
  std::ofstream(c.out + "/hold") << "1\n";
  c.order(0, "h.3.0");
  ASSERT_TRUE(waitFor([&] { return ::access((c.out + "/started").c_str(), F_OK) == 0; }, 60000)) << c.logs();
  EXPECT_TRUE(has(c.verify("h.3.0"), "int 1"));
  c.order(1, "h.3.0");
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.cluster->log()), "6381-841"); }, 60000)) << c.logs();
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.schedd_log), "{156001=h.3.0,156002=2,"); }, 60000)) << c.logs();
  EXPECT_TRUE(has(readFile(c.schedd_log), "156006=1,156007=,156008=Varn_master: 6381-841")) << c.logs();
  EXPECT_TRUE(waitFor([&] { return has(c.verify("h.3.0"), "int 0"); }, 60000));

  // A resume that works sends nothing; one that fails a vacating end with
  // its standard error.
  c.order(2, "h.6.0");
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.out + "/resume.args"), "varnuser1 -j 42\n"); }, 60000))
      << c.logs();
  std::ofstream(c.out + "/resume-fails") << "1\n";
  c.order(2, "h.7.0");
  ASSERT_TRUE(waitFor([&] { return has(readFile(c.schedd_log), "{156001=h.7.0,156002=2,"); }, 60000)) << c.logs();
  EXPECT_TRUE(has(readFile(c.schedd_log), "156006=2,156007=,156008=no checkpoint\n")) << c.logs();
  EXPECT_FALSE(has(readFile(c.schedd_log), "156001=h.6.0")) << c.logs();
  EXPECT_TRUE(waitFor([&] { return has(c.verify("h.7.0"), "int 0"); }, 60000));

  // No credential, or root's: refused before any fork.
  ::unlink((c.out + "/migrate.args").c_str());
  c.order(0, "h.4.0", "");
  c.order(0, "h.5.0", "root");
  EXPECT_TRUE(waitFor([&] { return harness::count(readFile(c.cluster->log()), "is refused") >= 2; }, 60000))
      << c.logs();
  EXPECT_NE(::access((c.out + "/migrate.args").c_str(), F_OK), 0);
  EXPECT_TRUE(waitFor([&] { return has(readFile(c.schedd_log), "{156001=h.5.0,156002=2,"); }, 60000)) << c.logs();
}

}  // namespace
