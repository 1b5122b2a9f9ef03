// A job-queue daemon that is a gateway of a cluster asking for TLS: with the
// cluster's key and certificate (made by vnrclusterauth) it sets TLS up and
// keeps its multicluster part; without them it says so, mails the
// administrators and takes no part in the multicluster, and goes on serving.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "schedd/tests/ScheddTestCluster.h"
#include "tests/harness/Harness.h"

namespace {

using harness::fileContains;
using testutil::ScheddTestCluster;
using harness::waitFor;

struct TlsGateway {
  explicit TlsGateway(bool keys) : c({"RELEASEDIR=" + release.path(), "SCHEDD_DEBUG=D_DAEMON"}) {
    std::string cfg = harness::readFile(c.var("CONFIG"));
    cfg += "\nalpha: type = cluster\n    local = true\n    ssl = true\n    outbound_hosts = " + c.var("HOST") +
           "\nbeta: type = cluster\n    inbound_hosts = 127.0.0.9\n";
    std::ofstream(c.var("CONFIG")) << cfg;
    if (keys) {
      std::string out;
      made = harness::run({"/usr/bin/env", "VARN_CONFIG_FILE=" + c.var("VARN_CONFIG_FILE"),
                           harness::program("commands/vnrclusterauth"), "-k"},
                          out) == 0;
    }
  }
  harness::TempDir release;
  ScheddTestCluster c;
  bool made = false;
};

const char kUnable[] = "Unable to initialize the SSL security environment. Multi-cluster processing will be disabled.";

TEST(ClusterTls, AGatewayWithTheClusterKeysSetsTlsUp) {
  TlsGateway g(true);
  ASSERT_TRUE(g.made);
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(g.c.log(), "TLS is set up for cluster alpha (1 accepted certificates)."); }))
      << g.c.output();
  EXPECT_FALSE(fileContains(g.c.log(), kUnable));
  EXPECT_EQ(g.c.mailWithSubject("Varnock Problem"), 0);
}

TEST(ClusterTls, AGatewayWithoutKeysLeavesTheMulticlusterAndSaysSo) {
  TlsGateway g(false);
  ASSERT_TRUE(g.c.startPeers());
  ASSERT_TRUE(g.c.startSchedd()) << g.c.output();
  ASSERT_TRUE(waitFor([&] { return fileContains(g.c.log(), kUnable); })) << g.c.output();
  EXPECT_TRUE(fileContains(g.c.log(), "cannot find the cluster key " + g.release.path() + "/security/private/cluster.key"))
      << g.c.output();
  EXPECT_TRUE(fileContains(g.c.log(), "Reporting SSL initialization failure to administrators."));
  ASSERT_TRUE(waitFor([&] { return g.c.mailWithSubject("Varnock Problem") == 1; })) << g.c.output();
  std::string mails = g.c.output();
  EXPECT_TRUE(harness::has(mails, "Varnock is unable to initialize the SSL security environment on machine " +
                                      g.c.var("HOST") + ".\nMulticluster processing will be disabled on the machine."))
      << mails;
  EXPECT_TRUE(g.c.schedd().running());
}

}  // namespace
