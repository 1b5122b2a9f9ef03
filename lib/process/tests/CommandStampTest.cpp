// The stamp of a command's parameters between clusters: made with the
// issuing cluster's command key, it holds across the wire; any change of
// the parameters, another key, or a key file that is missing, too short or
// readable by others fails the check.  Relay fields a peer sent beyond
// their bounds fail the decoding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/model/ModelFactories.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/UserJobParms.h"
#include "lib/model/tests/ElementBytes.h"
#include "lib/process/CommandStamp.h"
#include "tests/harness/Harness.h"

namespace {

// The folder is spelled out here while the file's path comes from keyPath, so the two must agree
// or the key is not written. The chmod sets the mode exactly, whatever the umask. A second call
// for the same cluster replaces the old key.
void writeKey(const std::string& release, const std::string& cluster, const std::string& bytes, mode_t mode = 0600) {
  std::filesystem::create_directories(release + "/security/private/command_keys");
  const std::string path = commandstamp::keyPath(release, cluster);
  std::ofstream(path) << bytes;
  ::chmod(path.c_str(), mode);
}

// The caller gets the object with one reference, named "test", and gives it back with
// rel_ref("test"). uid keeps the value its constructor gave it, so the later change to 0 counts as
// a change only while that value is not 0.
CancelParms* cancel() {
  register_model_factories();
  auto* p = new CancelParms();
  p->get_ref("test");
  p->user_name = "varnuser1";
  p->job_list.insert(string("alpha01.7"));
  p->user_list.insert(string("varnuser1"));
  auto* rp = new RemoteCmdParms();
  rp->orig_cluster_name = "beta";
  rp->remote_cluster = "alpha";
  rp->socket_port = 40123;
  p->setRemoteCmdParms(rp);
  p->command = 142;
  return p;
}

// The parameters as the receiver decodes them.
CancelParms* across(CancelParms* p) {
  // A failed decoding, or an element of another class, ends as null with no reference taken, so
  // callers assert on the result before they use it.
  Element* e = modeltest::decode(modeltest::encode(p));
  auto* q = dynamic_cast<CancelParms*>(e);
  if (q) q->get_ref("test");
  return q;
}

TEST(CommandStamp, HoldsAcrossTheWireAndFailsOnAnyChangeOrAnotherKey) {
  harness::TempDir release, other;
  writeKey(release.path(), "beta", "beta's command key, 32 bytes or more");
  writeKey(other.path(), "beta", "another key of beta, also long enough");
  CancelParms* p = cancel();
  std::string why;
  ASSERT_EQ(commandstamp::stamp(*p, release.path(), "beta", why), 0) << why;
  EXPECT_EQ(p->stamp.size(), 8);

  CancelParms* q = across(p);
  ASSERT_NE(q, nullptr);
  ASSERT_NE(q->remote_cmd_parms, nullptr);
  EXPECT_EQ(std::string(q->remote_cmd_parms->orig_cluster_name.c_str()), "beta");
  EXPECT_TRUE(commandstamp::check(*q, release.path(), "beta", why)) << why;
  // The second folder holds a different key under the same cluster name, so the key's bytes
  // decide, not the name. The text in why shows that this key was read and compared, not refused
  // as a file.
  EXPECT_FALSE(commandstamp::check(*q, other.path(), "beta", why));
  EXPECT_EQ(why, "the stamp does not match the parameters");

  struct Change {
    const char* what;
    void (*apply)(CancelParms&);
  };
  // Each row alters one thing after the decoding. The issuing cluster becomes "gamma" while the
  // check still asks for beta's key, so a missing gamma key cannot be the cause of that failure.
  // The last row leaves the parameters alone and flips the lowest bit of the stamp's first
  // element.
  const Change changes[] = {
      {"user", [](CancelParms& c) { c.user_name = "varnuser2"; }},
      {"uid", [](CancelParms& c) { c.uid = 0; }},
      {"user list", [](CancelParms& c) { c.user_list.insert(string("root")); }},
      {"job list", [](CancelParms& c) { c.job_list.clear(); }},
      {"command", [](CancelParms& c) { c.command = 39; }},
      {"reply port", [](CancelParms& c) { c.remote_cmd_parms->socket_port = 22; }},
      {"issuing cluster", [](CancelParms& c) { c.remote_cmd_parms->orig_cluster_name = "gamma"; }},
      {"stamp", [](CancelParms& c) { c.stamp[0] ^= 1u; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row keeps the changes from adding up: a failure belongs to that row
    // alone.
    CancelParms* r = across(p);
    ASSERT_NE(r, nullptr);
    c.apply(*r);
    EXPECT_FALSE(commandstamp::check(*r, release.path(), "beta", why));
    r->rel_ref("test");
  }
  q->rel_ref("test");
  p->rel_ref("test");
}

TEST(CommandStamp, AKeyFileMissingShortOrOpenToOthersStampsAndChecksNothing) {
  harness::TempDir release;
  CancelParms* p = cancel();
  std::string why;
  // Nothing has been written yet, so even the key folder is missing.
  EXPECT_EQ(commandstamp::stamp(*p, release.path(), "beta", why), -1);
  EXPECT_NE(why.find("cannot open the command key"), std::string::npos) << why;

  // These are 9 bytes, below the lower bound of 32.
  writeKey(release.path(), "beta", "too short");
  EXPECT_EQ(commandstamp::stamp(*p, release.path(), "beta", why), -1);
  EXPECT_NE(why.find("must hold 32 to 4096 bytes"), std::string::npos) << why;

  // The key now has 36 bytes, which is long enough, so only the read permission for group and
  // others can cause the refusal.
  writeKey(release.path(), "beta", "beta's command key, 32 bytes or more", 0644);
  EXPECT_EQ(commandstamp::stamp(*p, release.path(), "beta", why), -1);
  EXPECT_NE(why.find("only its owner may read"), std::string::npos) << why;

  ::chmod(commandstamp::keyPath(release.path(), "beta").c_str(), 0600);
  // The same bytes pass once the mode is 0600. This also leaves a valid stamp in p, which the
  // checks below rely on.
  ASSERT_EQ(commandstamp::stamp(*p, release.path(), "beta", why), 0) << why;
  // A key reached through a link is not taken.
  const std::string link = commandstamp::keyPath(release.path(), "linked");
  // The link leads to the very key that made the stamp, so wrong key bytes cannot explain the
  // failing check.
  ASSERT_EQ(::symlink(commandstamp::keyPath(release.path(), "beta").c_str(), link.c_str()), 0);
  EXPECT_FALSE(commandstamp::check(*p, release.path(), "linked", why));
  // No key file can be named by a cluster name that leaves the folder.
  EXPECT_FALSE(commandstamp::check(*p, release.path(), "../command_keys/beta", why));
  // The plain name still passes after both refusals, which shows that the stamp and the key stayed
  // good and the names given made the difference.
  EXPECT_TRUE(commandstamp::check(*p, release.path(), "beta", why)) << why;
  p->rel_ref("test");
}

TEST(CommandStamp, RelayFieldsBeyondTheirBoundsFailTheDecoding) {
  struct Case {
    const char* what;
    void (*apply)(RemoteCmdParms&);
  };
  // Each row breaks one field of an otherwise good object; 65536, for example, is one above the
  // highest port number, 65535.
  const Case cases[] = {
      {"long host", [](RemoteCmdParms& r) { r.orig_host_name = string(std::string(1025, 'h').c_str()); }},
      {"port", [](RemoteCmdParms& r) { r.socket_port = 65536; }},
      {"command", [](RemoteCmdParms& r) { r.orig_cmd = -2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CancelParms* p = cancel();
    // The value is set before encoding, so it travels in the bytes as a peer would send it. No
    // stamp or key is involved: the decoding itself has to return null.
    c.apply(*p->remote_cmd_parms);
    EXPECT_EQ(modeltest::decode(modeltest::encode(p)), nullptr);
    p->rel_ref("test");
  }
}

}  // namespace
