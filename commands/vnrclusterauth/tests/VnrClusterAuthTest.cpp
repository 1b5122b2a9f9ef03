// The cluster key command on a cluster folder of its own: which command
// lines make keys and which only answer, the files -k makes with their
// modes (the private key readable by its owner alone, in a folder only its
// owner may enter), a certificate that names the local cluster and matches
// the key, a second -k that keeps the first key, and no key material on the
// command's output; the daemons' TLS takes what it makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/process/SslSecurity.h"
#include "tests/harness/Harness.h"

namespace {

using harness::has;

class ClusterAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    c = std::make_unique<harness::Cluster>(std::vector<std::string>{"RELEASEDIR=" + release.path()});
    ASSERT_FALSE(c->v.empty());
    std::string cfg = harness::readFile(c->var("CONFIG"));
    cfg += "\nalpha: type = cluster\n    local = true\n    outbound_hosts = 127.0.0.1\n";
    cfg += "beta: type = cluster\n    inbound_hosts = 127.0.0.9\n";
    std::ofstream(c->var("CONFIG")) << cfg;
    sec = release.path() + "/security";
  }

  // The command with `args`; its standard output and error together.
  int auth(const std::vector<std::string>& args, std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/env", "VARN_CONFIG_FILE=" + c->var("VARN_CONFIG_FILE"), "/bin/sh",
                                     "-c", "exec \"$0\" \"$@\" 2>&1", harness::program("commands/vnrclusterauth")};
    argv.insert(argv.end(), args.begin(), args.end());
    return harness::run(argv, out);
  }

  static int modeOf(const std::string& path) {
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }

  harness::TempDir release;
  std::unique_ptr<harness::Cluster> c;
  std::string sec;
};

TEST_F(ClusterAuth, CommandLinesThatOnlyAnswer) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string said;
  };
  const std::string usage = "Usage: vnrclusterauth { -? | -H | -v |-k }\n";
  const Row rows[] = {
      {{}, 1, usage},
      {{"-k", "-k"}, 1, usage},
      {{"-k", "extra"}, 1, usage},
      {{"-x"}, 1, usage},
      {{"-x", "-?"}, 0, usage},
      {{"-k", "-?"}, 0, usage},
      {{"-H"}, 0, "Creates a public and private key, a security certificate,\n     and a directory for authorized keys."},
      {{"-k", "-v"}, 0, "vnrclusterauth  "},
  };
  for (const Row& r : rows) {
    std::string out;
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    EXPECT_EQ(auth(r.args, out), r.exit_code) << line << out;
    EXPECT_TRUE(has(out, r.said)) << line << out;
    EXPECT_EQ(modeOf(sec), -1) << line << ": no keys are made";
  }
}

TEST_F(ClusterAuth, MakesTheKeyTheCertificateAndTheFolderOnce) {
  std::string out;
  ASSERT_EQ(auth({"-k"}, out), 0) << out;
  EXPECT_FALSE(has(out, "PRIVATE KEY")) << out;
  EXPECT_FALSE(has(out, "BEGIN")) << out;
  EXPECT_EQ(modeOf(sec + "/private"), 0700);
  EXPECT_EQ(modeOf(sec + "/private/cluster.key"), 0600);
  EXPECT_EQ(modeOf(sec + "/cluster.crt"), 0644);
  EXPECT_EQ(modeOf(sec + "/authorized_keys"), 0755);
  std::string key = harness::readFile(sec + "/private/cluster.key");
  EXPECT_TRUE(has(key, "-----BEGIN PRIVATE KEY-----")) << "a key without a passphrase";
  EXPECT_FALSE(has(key, "ENCRYPTED"));

  // The certificate names the local cluster and belongs to the key.
  std::string subject;
  ASSERT_EQ(harness::run({"/usr/bin/openssl", "x509", "-in", sec + "/cluster.crt", "-noout", "-subject"}, subject), 0);
  EXPECT_TRUE(has(subject, "CN = alpha")) << subject;
  std::string from_cert, from_key;
  ASSERT_EQ(harness::run({"/usr/bin/openssl", "x509", "-in", sec + "/cluster.crt", "-noout", "-pubkey"}, from_cert), 0);
  ASSERT_EQ(harness::run({"/usr/bin/openssl", "pkey", "-in", sec + "/private/cluster.key", "-pubout"}, from_key), 0);
  EXPECT_EQ(from_cert, from_key);
  // It is what the daemons' TLS takes.
  SslSecurity tls;
  std::string why;
  EXPECT_EQ(tls.initializeSsl(release.path(), why), 0) << why;
  EXPECT_EQ(tls.localCluster(), "alpha");
  // The cluster's command key: 32 random bytes that only the owner reads,
  // never printed.
  EXPECT_EQ(modeOf(sec + "/private/command_keys"), 0700);
  EXPECT_EQ(modeOf(sec + "/private/command_keys/alpha.key"), 0600);
  const std::string command_key = harness::readFile(sec + "/private/command_keys/alpha.key");
  EXPECT_EQ(command_key.size(), 32u);
  EXPECT_FALSE(has(out, command_key));

  // A second run keeps the key it would otherwise lose, and says why.
  std::string again;
  EXPECT_EQ(auth({"-k"}, again), 1);
  EXPECT_TRUE(has(again, "a cluster key exists already in " + sec + "/private/cluster.key")) << again;
  EXPECT_EQ(harness::readFile(sec + "/private/cluster.key"), key);
  EXPECT_EQ(modeOf(sec + "/cluster.crt"), 0644);
}

TEST_F(ClusterAuth, AWideOpenPrivateFolderIsClosedAndAMissingLocalClusterIsAnError) {
  ASSERT_EQ(::mkdir(sec.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sec + "/private").c_str(), 0777), 0);
  std::string out;
  ASSERT_EQ(auth({"-k"}, out), 0) << out;
  EXPECT_EQ(modeOf(sec + "/private"), 0700);

  std::string cfg = harness::readFile(c->var("CONFIG"));
  cfg.replace(cfg.find("local = true"), 12, "local = false");
  std::ofstream(c->var("CONFIG")) << cfg;
  ASSERT_EQ(::unlink((sec + "/private/cluster.key").c_str()), 0);
  EXPECT_EQ(auth({"-k"}, out), 1);
  EXPECT_TRUE(has(out, "names no local cluster")) << out;
  EXPECT_EQ(modeOf(sec + "/private/cluster.key"), -1);
}

}  // namespace
