// The connection credential is good only where it was made for: at the
// destination it names (address and port of the receiving socket) and from
// the machine that made it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/net/NetCredential.h"

namespace {

sockaddr_in inetAddress(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A listening socket on address:port (port 0: any); -1 when it cannot be had.
int listenOn(const char* address, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = inetAddress(address, port);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connectTo(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = inetAddress(address, port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Listener {
  const char* address;
  int port = 0;
  int fd = -1;
};

}  // namespace

// Three listeners: 127.0.0.2 and 127.0.0.3 (two machines) on one port, and
// 127.0.0.2 on another port (another daemon of that machine).  A credential
// made for a connection to the first is accepted there and refused at the
// other two.
TEST(NetCredential, ACredentialIsGoodOnlyAtTheDestinationItWasMadeFor) {
  if (!netcred::available()) GTEST_SKIP() << "munged does not answer";
  std::vector<Listener> at = {{"127.0.0.2"}, {"127.0.0.3"}, {"127.0.0.2"}};
  for (int tries = 0; tries < 20 && (at[0].fd < 0 || at[1].fd < 0); ++tries) {
    for (Listener& l : at)
      if (l.fd >= 0) ::close(l.fd);
    at[0].port = 0;
    at[0].fd = listenOn(at[0].address, at[0].port);
    at[1].port = at[0].port;
    at[1].fd = listenOn(at[1].address, at[1].port);
  }
  at[2].fd = listenOn(at[2].address, at[2].port);
  for (const Listener& l : at) ASSERT_GE(l.fd, 0) << l.address;
  struct Case {
    const char* what;
    int sent_to;
    bool accepted;
  } cases[] = {{"the destination it was made for", 0, true},
               {"another machine, the same port", 1, false},
               {"another port of the same machine", 2, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int made_for = connectTo(at[0].address, at[0].port);
    ASSERT_GE(made_for, 0);
    std::string cred, error;
    std::string destination = netcred::destinationOf(made_for);
    EXPECT_EQ(destination, "inet:127.0.0.2:" + std::to_string(at[0].port));
    ASSERT_EQ(netcred::makeConnection(75, destination, cred, error), 1) << error;
    int client = k.sent_to == 0 ? made_for : connectTo(at[k.sent_to].address, at[k.sent_to].port);
    ASSERT_GE(client, 0);
    int server = ::accept4(at[k.sent_to].fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    unsigned uid = 0, gid = 0;
    std::string user;
    EXPECT_EQ(netcred::verifyConnection(cred, 75, server, nullptr, 0, uid, gid, user, error), k.accepted ? 1 : 0)
        << error;
    if (k.accepted) {
      EXPECT_EQ(uid, geteuid());
    } else {
      EXPECT_NE(error.find("made for another destination"), std::string::npos) << error;
    }
    ::close(server);
    if (client != made_for) ::close(client);
    ::close(made_for);
    // The first connection of a listener that was not sent to waits in its
    // backlog; take it so that it ends.
    if (k.sent_to != 0) {
      int left = ::accept4(at[0].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (left >= 0) ::close(left);
    }
  }
  for (const Listener& l : at) ::close(l.fd);
}

// The machine MUNGE names as a credential's maker against the connection's
// peer (192.0.2.0/24 and 198.51.100.0/24 are no machine's).
TEST(NetCredential, TheMachineThatMadeACredentialMustBeTheConnectionsPeer) {
  struct Case {
    const char* origin;
    const char* peer;  // null: a Unix-domain peer, this machine
    bool matches;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},      // the peer made it
      {"192.0.2.1", "198.51.100.7", false},  // made on one machine, sent from another
      {"192.0.2.1", "127.0.0.1", false},     // made elsewhere, sent from here
      {"127.0.0.1", "192.0.2.1", false},     // made here, sent from elsewhere
      {"127.0.0.1", "127.0.0.2", true},      // both this machine
      {"127.0.0.1", nullptr, true},
      {"192.0.2.1", nullptr, false},
      {"", "127.0.0.1", true},               // MUNGE does not know its machine: only from here
      {"0.0.0.0", "192.0.2.1", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.origin) + " from " + (k.peer ? k.peer : "a Unix-domain socket"));
    if (!k.peer) {
      EXPECT_EQ(netcred::originMatches(k.origin, nullptr, 0), k.matches);
      continue;
    }
    sockaddr_in p = inetAddress(k.peer, 4000);
    EXPECT_EQ(netcred::originMatches(k.origin, reinterpret_cast<const sockaddr*>(&p), sizeof p), k.matches);
  }
}
