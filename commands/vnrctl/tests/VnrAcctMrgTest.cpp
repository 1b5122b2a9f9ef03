// The accounting merge command against a scripted job-queue daemon on this
// machine: its command line and messages, and one row per result of a
// history transfer, with what the global file and the daemon are left with.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace fs = std::filesystem;
using harness::readFile;

namespace {

using harness::has;

class AcctMrg : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    out_dir = dir.file("global");
    fs::create_directories(out_dir);
    c = std::make_unique<harness::Cluster>(std::vector<std::string>{});
    ASSERT_FALSE(c->v.empty());
    ::chmod(c->dir.c_str(), 0755);
  }

  // A master file whose cluster file has `extra` keyword lines added.
  std::string masterWith(const std::string& extra) {
    const std::string cfg = dir.file("cfg" + std::to_string(++files));
    std::ofstream(cfg) << readFile(c->v.at("CONFIG")) << extra;
    std::string mf = readFile(c->v.at("VARN_CONFIG_FILE"));
    mf = mf.substr(0, mf.find("VarnConfig")) + "VarnConfig = " + cfg + "\n";
    std::ofstream(cfg + ".master") << mf;
    return cfg + ".master";
  }

  int acctmrg(const std::vector<std::string>& args, std::string& out, const std::string& master = "",
              const std::string& user = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    argv.insert(argv.end(), {"/usr/bin/env", "VARN_CONFIG_FILE=" + (master.empty() ? c->v.at("VARN_CONFIG_FILE") : master),
                             harness::program("commands/vnracctmrg")});
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, out, 60000);
  }

  std::vector<std::string> globalFiles() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(out_dir)) out.push_back(e.path().string());
    return out;
  }

  harness::TempDir dir;
  std::unique_ptr<harness::Cluster> c;
  std::string out_dir;
  int files = 0;
};

TEST_F(AcctMrg, CommandLineAndRefusalsBeforeAnyHost) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string said;
  };
  const std::string usage = "vnracctmrg: Usage: vnracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
  const std::vector<Case> cases = {
      {"unknown option", {"-x"}, 1, usage},
      {"-? wins over -v", {"-v", "-?"}, 0, usage},
      {"left-over word", {"extra"}, 1, usage},
      {"-d without its value", {"-d"}, 1, usage},
      {"extended help", {"-H"}, 0, "-R  Collect reservation history rather than job history."},
      {"version line", {"-v"}, 0, "vnracctmrg       "},
      {"no directory", {"-h", "nohost"}, 1,
       "vnracctmrg: 6381-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output directory."},
      // Every word after -h that is not an option is a host: both are tried.
      {"hosts after -h", {"-h", "127.0.0.2", "extra.invalid", "-d", "DIR"}, 0,
       "vnracctmrg: 6381-021 Cannot connect to Varn_schedd on host extra.invalid."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.args;
    for (std::string& a : args)
      if (a == "DIR") a = out_dir;
    std::string out;
    EXPECT_EQ(acctmrg(args, out), k.exit_code) << out;
    EXPECT_TRUE(has(out, k.said)) << out;
  }
  std::string out;
  EXPECT_EQ(acctmrg({"-h", "127.0.0.2", "extra.invalid", "-d", out_dir}, out), 0);
  EXPECT_TRUE(has(out, "Cannot connect to Varn_schedd on host 127.0.0.2.")) << out;
  EXPECT_TRUE(globalFiles().empty());

  EXPECT_EQ(acctmrg({"-h", "x"}, out, masterWith("VARN_ADMIN =\n")), 1) << out;
  EXPECT_TRUE(has(out, "vnracctmrg: 6381-007 VARN_ADMIN not specified in configuration file!")) << out;
  EXPECT_EQ(acctmrg({"-h", "x"}, out, masterWith("SEC_MECHANISM = ZORVEC\n")), 1) << out;
  EXPECT_TRUE(has(out, "vnracctmrg: 6381-191 ZORVEC is enabled for this Varnock cluster. The SEC_ADMIN_GROUP keyword")) << out;
  EXPECT_EQ(acctmrg({"-h", "x"}, out, dir.file("none")), 1) << out;
  EXPECT_TRUE(has(out, "vnracctmrg: 6381-023 Could not obtain configuration data.")) << out;
  if (geteuid() == 0 && getpwnam("varnuser1")) {
    EXPECT_EQ(acctmrg({"-h", "x", "-d", out_dir}, out, "", "varnuser1"), 1) << out;
    EXPECT_TRUE(has(out, "vnracctmrg: 6381-025 Only the Varnock administrator is permitted to issue this command."))
        << out;
  }
}

// A scripted job-queue daemon answers 49 one way per row.
TEST_F(AcctMrg, OneMessagePerTransferResult) {
  struct Case {
    const char* name;
    std::string answer;  // vnpeer steps after reading the request; "" for no daemon
    std::string extra;   // configuration lines
    std::vector<std::string> said;
    std::string global;  // what the global file then holds
    std::string ack;     // the daemon's last read: what it was told ("" for nothing)
  };
  const std::string h = "127.0.0.1";
  const std::vector<Case> cases = {
      {"transferred", "i:1 l:3 d:616263 eor skip ?i", "",
       {"vnracctmrg: History transferred successfully from " + h + " (3 bytes)"}, "abc", "RECV int 1"},
      {"cannot connect", "", "", {"vnracctmrg: 6381-021 Cannot connect to Varn_schedd on host " + h + "."}, "", ""},
      {"no answer", "close", "", {"vnracctmrg: 6381-017 Command transmission to Varn_schedd on host " + h + " failed."},
       "", ""},
      {"empty file", "i:-1 eor", "", {"vnracctmrg: History file has a length of 0 on host " + h + "."}, "", ""},
      {"no file", "i:-2 eor", "", {"vnracctmrg: No history file is available on host " + h + "."}, "", ""},
      {"cut file", "i:1 l:100 d:616263 eor skip ?i", "", {"vnracctmrg: Error receiving history file from " + h + "."}, "",
       "RECV int 0"},
      {"refused", "i:-3 eor", "", {"vnracctmrg: Error receiving history file from " + h + "."}, "", ""},
      {"refused under ZORVEC", "i:-3 eor", "SEC_MECHANISM = ZORVEC\nSEC_ADMIN_GROUP = wheel\n",
       {"vnracctmrg: Error receiving history file from " + h + ".",
        "vnracctmrg: 6381-193 ZORVEC is enabled for this Varnock cluster. Only members of the ZORVEC group wheel are "
        "permitted to issue this command."},
       "", ""},
  };
  const std::string port = c->v.at("SCHEDD_PORT");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(out_dir);
    fs::create_directories(out_dir);
    const std::string script = dir.file("script"), log = dir.file("peer.log");
    std::ofstream(script) << "49: ?i " << k.answer << "\n";
    std::ofstream(log, std::ios::trunc) << "";
    harness::Process peer;
    if (!k.answer.empty()) {
      peer = harness::Process({harness::program("vnpeer"), "listen", "-a", h, "-p", port, "-l", log, "-s", script},
                              dir.file("peer.out"));
      ASSERT_TRUE(harness::waitForPort(h, std::stoi(port), 20000));
    }
    std::string out;
    EXPECT_EQ(acctmrg({"-h", h, "-d", out_dir}, out, k.extra.empty() ? "" : masterWith(k.extra)), 0) << out;
    for (const std::string& s : k.said) EXPECT_TRUE(has(out, s)) << s << "\n" << out;
    std::vector<std::string> files = globalFiles();
    if (k.global.empty()) {
      EXPECT_TRUE(files.empty() || readFile(files[0]).empty()) << (files.empty() ? "" : readFile(files[0]));
    } else {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(readFile(files[0]), k.global);
      EXPECT_EQ(fs::path(files[0]).filename().string().rfind("globalhist.", 0), 0u) << files[0];
    }
    if (!k.ack.empty()) {
      // The daemon's last read is the command's answer: kept (1) or not (0).
      auto last = [&] {
        const std::string l = readFile(log);
        size_t at = l.rfind("RECV ");
        return at == std::string::npos ? std::string() : l.substr(at, l.find('\n', at) - at);
      };
      EXPECT_TRUE(harness::waitFor([&] { return has(readFile(log), "END command=49"); }, 20000)) << readFile(log);
      EXPECT_EQ(last(), k.ack) << readFile(log);
      EXPECT_FALSE(has(readFile(log), "FAILED"))
          << readFile(log);
    }
    if (!k.answer.empty()) {
      EXPECT_TRUE(has(readFile(log), "RECV int 0")) << "the request asks for job history\n" << readFile(log);
    }
    peer.stop(2000);
  }
}

}  // namespace
