// ConnectionStart: see ConnectionStart.h.
#include "lib/net/ConnectionStart.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "lib/log/LogText.h"
#include "lib/net/NetCredential.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/util/UserDb.h"

namespace {
// The same limits are passed when writing and when reading, so both ends agree on the longest text
// a record may carry.
constexpr unsigned kMaxUser = 256;
constexpr unsigned kMaxCred = 8192;

// Returns false and leaves the name untouched when the uid has no entry.
bool user_of(unsigned uid, std::string& name) {
  userdb::User u;
  if (!userdb::byUid(uid, u)) return false;
  name = u.name;
  return true;
}
}  // namespace

namespace connstart {

// Falls back to the number as text when the user is unknown, so a process with uid 1234 and no
// entry calls itself "1234".
std::string processUser() {
  std::string name;
  if (!user_of(geteuid(), name)) name = std::to_string(geteuid());
  return name;
}

int write(VnStream& s, int command, std::string& error) {
  std::string user = processUser();
  std::string cred;
  const sockaddr_storage& to = s.peerAddress();
  socklen_t to_len = s.peerAddressLength();
  // An address length of 0 means the stream has no peer address of its own; null is passed then,
  // along with the descriptor.
  std::string destination =
      netcred::destinationOf(s.get_fd(), to_len > 0 ? reinterpret_cast<const sockaddr*>(&to) : nullptr, to_len);
  // The credential is made before anything is written, so a failure here leaves no half-written
  // start in the stream.
  if (!netcred::makeConnection(command, destination, cred, error)) return 0;
  int version = kProtocolVersion;
  s.encode();
  if (!s.routeInt(command) || !s.routeInt(version) ||
      !s.routeText(user, kMaxUser) || !s.routeText(cred, kMaxCred)) {
    error = "cannot write the connection start";
    return 0;
  }
  return 1;
}

int send(VnStream& s, int command, std::string& error, bool more) {
  if (!write(s, command, error)) return 0;
  int options = kMoreTransactions;
  // The options are written only when there is something to say. A start without them ends after
  // the credential, which the receiver reads as 0.
  if ((more && !s.routeInt(options)) || !s.endofrecord(1)) {
    error = "cannot send the connection start";
    return 0;
  }
  return 1;
}

int sendNext(VnStream& s, int command, std::string& error, bool flush) {
  // The credential is left empty on purpose: receiveNext refuses a further start that carries one.
  std::string user = processUser(), cred;
  int version = kProtocolVersion, options = kMoreTransactions;
  s.encode();
  if (!s.routeInt(command) || !s.routeInt(version) || !s.routeText(user, kMaxUser) ||
      !s.routeText(cred, kMaxCred) || !s.routeInt(options) || !s.endofrecord(flush ? 1 : 0)) {
    error = "cannot send the start of the next transaction";
    return 0;
  }
  return 1;
}

namespace {
// The options after a start's credential: none when the record ends there.
int readOptions(VnStream& s) {
  // A failed read is no error here: it is how a record without options looks, and it counts as 0.
  int options = 0;
  if (!s.routeInt(options)) return 0;
  return options;
}
}  // namespace

int receiveNext(VnStream& s, const PeerIdentity& connection, int& command, PeerIdentity& id, int& options,
                std::string& error) {
  // An empty error together with a result of 0 means that the peer has finished, so text left from
  // an earlier call must not remain.
  error.clear();
  int version = -1;
  std::string user, cred;
  s.decode();
  // Nothing at all: the peer has no further transaction.
  if (!s.routeInt(command)) return 0;
  if (!s.routeInt(version) || !s.routeText(user, kMaxUser) || !s.routeText(cred, kMaxCred)) {
    error = "no whole start of the next transaction";
    return 0;
  }
  // Must come before skiprecord, which leaves this record and anything unread in it.
  options = readOptions(s);
  if (!s.skiprecord()) {
    error = "no whole start of the next transaction";
    return 0;
  }
  // Nothing in this function verifies a credential, so one that is present is refused rather than
  // ignored.
  if (!cred.empty()) {
    error = "the next transaction carries a credential of its own";
    return 0;
  }
  if (user != connection.user) {
    error = "the next transaction names another user than the connection's (" + connection.user + ")";
    return 0;
  }
  // Uid, gid, host and user stay those proved by the first start; only the version is taken from
  // this record.
  id = connection;
  id.version = version;
  return 1;
}

int receive(VnStream& s, const std::string& peer_host, int& command, PeerIdentity& id,
            std::string& error, bool end_record, int* options) {
  int version = -1;
  std::string user, cred;
  s.decode();
  if (!s.routeInt(command) || !s.routeInt(version) ||
      !s.routeText(user, kMaxUser) || !s.routeText(cred, kMaxCred)) {
    error = "no connection start";
    return 0;
  }
  // Without end_record the transaction follows in the same record, and reading an int here would
  // swallow its first value.
  int opts = end_record ? readOptions(s) : 0;
  if (options) *options = opts;
  if (end_record && !s.skiprecord()) {
    error = "no connection start";
    return 0;
  }
  unsigned uid = 0, gid = 0;
  std::string real;
  // A datagram's sender is the stream's peer address; a connection's is
  // its socket's.
  const sockaddr_storage& from = s.peerAddress();
  socklen_t from_len = s.peerAddressLength();
  if (!netcred::verifyConnection(cred, command, s.get_fd(),
                                 from_len > 0 ? reinterpret_cast<const sockaddr*>(&from) : nullptr, from_len, uid,
                                 gid, real, error))
    return 0;
  // The credential held, but its uid has no name on this host, so there is nothing to compare the
  // claimed user with.
  if (real.empty()) {
    error = "credential names uid " + std::to_string(uid) + ", unknown here";
    return 0;
  }
  if (real != user) {
    error = "credential of user " + real + " claims to be " + user;
    return 0;
  }
  // The identity is filled only after every check has passed; on refusal it is unchanged, though
  // command and options may already be set.
  id.authenticated = true;
  id.uid = uid;
  id.gid = gid;
  id.user = user;
  id.host = peer_host;
  id.version = version;
  return 1;
}

int sendCluster(VnStream& s, int command, const std::string& cluster, const std::string& host,
                std::string& error) {
  // The route calls serve reading and writing alike and need variables they can change, hence the
  // copies of the const arguments.
  std::string c = cluster, h = host;
  int version = kProtocolVersion;
  s.encode();
  if (!s.routeInt(command) || !s.routeInt(version) || !s.routeText(c, kMaxClusterName) ||
      !s.routeText(h, kMaxHostName) || !s.endofrecord(1)) {
    error = "cannot send the cluster start";
    return 0;
  }
  return 1;
}

namespace {
// Accepts bytes 0x21 to 0x7e. Reading them as unsigned char matters: as signed values, bytes from
// 0x80 up would be negative.
bool printableName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char ch : name)
    if (ch <= 0x20 || ch >= 0x7f) return false;
  return true;
}
}  // namespace

int receiveCluster(VnStream& s, int& command, int& version, std::string& cluster, std::string& host,
                   std::string& error) {
  s.decode();
  if (!s.routeInt(command) || !s.routeInt(version) || !s.routeText(cluster, kMaxClusterName) ||
      !s.routeText(host, kMaxHostName) || !s.skiprecord()) {
    error = "no cluster start";
    return 0;
  }
  // On refusal the output strings still hold the peer's text unescaped; only the copy in the error
  // is escaped.
  if (!printableName(cluster) || !printableName(host)) {
    error = "the cluster start names cluster \"" + escapeForLog(cluster, kMaxClusterName) + "\" on host \"" +
            escapeForLog(host, kMaxHostName) + "\", not a name";
    return 0;
  }
  return 1;
}

VnStream* open(const std::string& host, int port, int command, int connect_ms, int read_ms,
               std::string& error, const std::string& source, bool more) {
  int fd = source.empty() ? VnSocket::connectTcp(host, port, connect_ms, error)
                          : VnSocket::connectTcp(host, port, connect_ms, error, source);
  if (fd < 0) return nullptr;
  auto* s = new VnStream(fd, true);
  // Set before the start is sent, so the stream is never handed out without its read limit.
  s->setTimeout(read_ms);
  // A stream whose start failed is deleted here, so the caller has nothing to free when it gets
  // null.
  if (!send(*s, command, error, more)) {
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace connstart
