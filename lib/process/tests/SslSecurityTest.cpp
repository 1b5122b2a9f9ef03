// TLS between the job-queue daemons of two clusters: each side proves its
// cluster with its own key and accepts only the certificates its
// administrator placed in the authorized-keys folder (or its own); a
// certificate that only claims an accepted cluster's name, a cluster not
// accepted, a private key others may read and a peer that never answers are
// all refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <string>
#include <thread>

#include "lib/net/VnStream.h"
#include "lib/process/SslSecurity.h"
#include "tests/harness/ClusterKeys.h"
#include "tests/harness/Harness.h"

namespace {

using harness::has;

using harness::ClusterKeys;

struct Outcome {
  bool server_ok = false, client_ok = false;
  std::string server_peer, client_peer, server_why, client_why, echoed;
};

// A handshake over a socket pair, `server` accepting and `client`
// connecting; on success the client sends a line that the server returns.
Outcome talk(SslSecurity& server, SslSecurity& client, int timeout_ms = 20000) {
  // As in the daemons: a side that was refused may still write to a peer
  // that has gone.
  ::signal(SIGPIPE, SIG_IGN);
  int sv[2];
  Outcome o;
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return o;
  std::thread c([&] {
    SSL* s = client.connect(sv[1], timeout_ms, o.client_peer, o.client_why);
    o.client_ok = s != nullptr;
    if (s) {
      SSL_write(s, "hello\n", 6);
      char buf[16] = {};
      for (int i = 0; i < 1000; ++i) {
        int n = SSL_read(s, buf, sizeof buf - 1);
        if (n > 0) {
          o.echoed.assign(buf, static_cast<size_t>(n));
          break;
        }
        if (SSL_get_error(s, n) != SSL_ERROR_WANT_READ) break;
        ::usleep(10000);
      }
      SSL_free(s);
    }
    ::shutdown(sv[1], SHUT_RDWR);
  });
  SSL* s = server.accept(sv[0], timeout_ms, o.server_peer, o.server_why);
  o.server_ok = s != nullptr;
  if (s) {
    char buf[16] = {};
    for (int i = 0; i < 1000; ++i) {
      int n = SSL_read(s, buf, sizeof buf);
      if (n > 0) {
        SSL_write(s, buf, n);
        break;
      }
      if (SSL_get_error(s, n) != SSL_ERROR_WANT_READ) break;
      ::usleep(10000);
    }
    SSL_free(s);
  }
  ::shutdown(sv[0], SHUT_RDWR);
  c.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return o;
}

TEST(SslSecurity, ClustersThatAcceptEachOtherKnowWhoTheyTalkTo) {
  ClusterKeys alpha("alpha"), beta("beta"), gamma("gamma"), fake("beta");
  ASSERT_TRUE(alpha.ok && beta.ok && gamma.ok && fake.ok);
  alpha.accept(beta, "beta.crt");
  beta.accept(alpha, "alpha.crt");
  gamma.accept(alpha, "alpha.crt");
  fake.accept(alpha, "alpha.crt");

  SslSecurity a, b, g, f;
  std::string why;
  ASSERT_EQ(a.initializeSsl(alpha.release.path(), why), 0) << why;
  ASSERT_EQ(b.initializeSsl(beta.release.path(), why), 0) << why;
  ASSERT_EQ(g.initializeSsl(gamma.release.path(), why), 0) << why;
  ASSERT_EQ(f.initializeSsl(fake.release.path(), why), 0) << why;
  EXPECT_EQ(a.localCluster(), "alpha");
  EXPECT_EQ(a.acceptedCount(), 2u);

  Outcome o = talk(a, b);
  EXPECT_TRUE(o.server_ok && o.client_ok) << o.server_why << " / " << o.client_why;
  EXPECT_EQ(o.server_peer, "beta");
  EXPECT_EQ(o.client_peer, "alpha");
  EXPECT_EQ(o.echoed, "hello\n");

  // A cluster alpha does not accept, and a certificate of another key that
  // only names an accepted cluster.
  for (SslSecurity* stranger : {&g, &f}) {
    o = talk(a, *stranger);
    EXPECT_FALSE(o.server_ok) << o.server_peer;
    EXPECT_TRUE(o.server_peer.empty());
    EXPECT_TRUE(has(o.server_why, "handshake failed") || has(o.server_why, "not accepted")) << o.server_why;
    EXPECT_TRUE(o.echoed.empty());
  }
  // The same refusals when alpha is the one that connects.
  o = talk(g, a);
  EXPECT_FALSE(o.client_ok);
  EXPECT_TRUE(o.client_peer.empty());

  // Once its administrator accepts gamma, alpha takes it after readKeys.
  alpha.accept(gamma, "gamma.crt");
  ASSERT_EQ(a.readKeys(why), 0) << why;
  o = talk(a, g);
  EXPECT_TRUE(o.server_ok && o.client_ok) << o.server_why << " / " << o.client_why;
  EXPECT_EQ(o.server_peer, "gamma");

  // The daemons of one cluster accept each other with the cluster's key.
  SslSecurity a2;
  ASSERT_EQ(a2.initializeSsl(alpha.release.path(), why), 0) << why;
  o = talk(a, a2);
  EXPECT_TRUE(o.server_ok && o.client_ok) << o.server_why << " / " << o.client_why;
  EXPECT_EQ(o.server_peer, "alpha");
}

TEST(SslSecurity, AKeyOthersMayReadAndASilentPeerAreRefused) {
  ClusterKeys alpha("alpha");
  ASSERT_TRUE(alpha.ok);
  ::chmod(alpha.p.key.c_str(), 0644);
  SslSecurity a;
  std::string why;
  EXPECT_EQ(a.initializeSsl(alpha.release.path(), why), -1);
  EXPECT_TRUE(has(why, "must be a regular file that only its owner may read")) << why;
  ::chmod(alpha.p.key.c_str(), 0600);
  ASSERT_EQ(a.initializeSsl(alpha.release.path(), why), 0) << why;

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string peer;
  EXPECT_EQ(a.accept(sv[0], 300, peer, why), nullptr);
  EXPECT_TRUE(has(why, "did not end in time")) << why;
  ::close(sv[0]);
  ::close(sv[1]);

  SslSecurity none;
  EXPECT_EQ(none.initializeSsl(harness::TempDir().path(), why), -1);
  EXPECT_TRUE(has(why, "cannot find the cluster key")) << why;
}

// Record streams of two clusters over the session: records larger than
// what the sockets hold at once go both ways while the other side is still
// writing (the session then waits to write and to read in turn), and a peer
// that goes in the middle of a record ends the read, it does not hang it.
TEST(SslSecurity, RecordStreamsGoThroughTheSession) {
  ::signal(SIGPIPE, SIG_IGN);
  ClusterKeys alpha("alpha"), beta("beta");
  ASSERT_TRUE(alpha.ok && beta.ok);
  alpha.accept(beta, "beta.crt");
  beta.accept(alpha, "alpha.crt");
  SslSecurity a, b;
  std::string why;
  ASSERT_EQ(a.initializeSsl(alpha.release.path(), why), 0) << why;
  ASSERT_EQ(b.initializeSsl(beta.release.path(), why), 0) << why;

  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  VnStream server(sv[0]), client(sv[1]);
  server.setTimeout(30000);
  client.setTimeout(30000);
  std::string server_peer, client_peer, server_why, client_why, server_got;
  int server_rc = -1, server_n = 0;
  std::thread t([&] {
    server_rc = a.secureStream(server, true, 20000, server_peer, server_why);
    if (server_rc != 0) return;
    datum got;
    server.decode();
    if (!server.route(server_n) || !server.route(got) || !server.skiprecord()) {
      server_rc = 1;
      return;
    }
    server_got = std::string(got.dptr ? got.dptr : "", static_cast<size_t>(got.dsize));
    // The answer: the same bytes back, then the count.
    datum back(big.data(), static_cast<int>(big.size()));
    int n = server_n + 1;
    server.encode();
    if (!server.route(back) || !server.route(n) || !server.endofrecord(1)) server_rc = 2;
  });
  int client_rc = b.secureStream(client, false, 20000, client_peer, client_why);
  ASSERT_EQ(client_rc, 0) << client_why;
  EXPECT_TRUE(client.hasTransport());
  datum out(big.data(), static_cast<int>(big.size()));
  int n = 41;
  client.encode();
  EXPECT_TRUE(client.route(n) && client.route(out) && client.endofrecord(1));
  datum back;
  int m = 0;
  client.decode();
  EXPECT_TRUE(client.route(back) && client.route(m) && client.skiprecord());
  t.join();
  EXPECT_EQ(server_rc, 0) << server_why;
  EXPECT_EQ(server_peer, "beta");
  EXPECT_EQ(client_peer, "alpha");
  EXPECT_EQ(server_n, 41);
  EXPECT_TRUE(server_got == big);
  EXPECT_EQ(m, 42);
  EXPECT_TRUE(std::string(back.dptr ? back.dptr : "", static_cast<size_t>(back.dsize)) == big);

  // A peer that sends nothing more: the read ends at the time-out.
  server.setTimeout(300);
  server.decode();
  int z = 0;
  EXPECT_FALSE(server.route(z));
  EXPECT_TRUE(server.failed());

  // The server starts a record and goes: the client's read fails.
  std::thread half([&] {
    server.encode();
    int k = 7;
    server.route(k);
    server.close();
  });
  half.join();
  client.decode();
  datum never;
  int k = 0;
  EXPECT_TRUE(client.route(k) == 0 || client.route(never) == 0);
}

}  // namespace
