// MungeAuth: MUNGE credentials for connections.
#include "lib/net/MungeAuth.h"

#include "lib/net/HostNames.h"
#include "lib/util/UserDb.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <munge.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Seals and opens MUNGE credentials and ties them to a connection through their payload.
// makeConnectionCredential builds a line of five words and has makeCredential seal it; on the
// other side verifyConnectionCredential opens it through verifyCredential and takes the words
// apart again. Each seal or open uses its own context from newContext, so the configured socket
// path is the only state shared between calls, and g_socket_lock guards it.
std::mutex g_socket_lock;
std::string g_socket;

// The first word of a connection payload. The reader refuses any other tag, so both ends have to
// change it together.
const char kPayloadTag[] = "VNAUTH2";

// Groups munge's errors by what a caller can tell apart. A credential from the future (rewound)
// counts as expired, and errors not listed become VN_AUTH_FAILED.
int mapError(munge_err_t e) {
  switch (e) {
    case EMUNGE_SUCCESS:
      return VN_AUTH_OK;
    case EMUNGE_SOCKET:
    case EMUNGE_TIMEOUT:
      return VN_AUTH_NO_DAEMON;
    case EMUNGE_BAD_CRED:
    case EMUNGE_BAD_VERSION:
    case EMUNGE_BAD_CIPHER:
    case EMUNGE_BAD_MAC:
    case EMUNGE_BAD_ZIP:
    case EMUNGE_BAD_REALM:
    case EMUNGE_CRED_INVALID:
    case EMUNGE_BAD_LENGTH:
    case EMUNGE_CRED_UNAUTHORIZED:
      return VN_AUTH_BAD_CRED;
    case EMUNGE_CRED_EXPIRED:
    case EMUNGE_CRED_REWOUND:
      return VN_AUTH_EXPIRED;
    case EMUNGE_CRED_REPLAYED:
      return VN_AUTH_REPLAYED;
    default:
      return VN_AUTH_FAILED;
  }
}

// A context with the configured socket; null with `error` set on failure.
munge_ctx_t newContext(std::string* error) {
  munge_ctx_t ctx = munge_ctx_create();
  if (!ctx) {
    if (error) *error = "cannot create a MUNGE context";
    return nullptr;
  }
  // This is a copy taken under the lock, so a setMungeSocket on another thread cannot change the
  // text while munge reads it.
  std::string sock = mungeSocket();
  if (!sock.empty()) {
    munge_err_t e = munge_ctx_set(ctx, MUNGE_OPT_SOCKET, sock.c_str());
    if (e != EMUNGE_SUCCESS) {
      // The context's own message is preferred to the general one for the code, and has to be
      // copied before the context is destroyed.
      if (error) *error = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
      munge_ctx_destroy(ctx);
      return nullptr;
    }
  }
  return ctx;
}

std::string userName(uid_t uid) {
  // An unknown uid gives an empty name and is no failure: the credential still proves the number.
  userdb::User u;
  return userdb::byUid(uid, u) ? u.name : std::string();
}

// Host name and payload words never hold blanks; anything else is refused.
bool cleanWord(const std::string& w) {
  // The limit of 255 matches the %255s fields with which verifyConnectionCredential reads these
  // words back.
  if (w.empty() || w.size() > 255) return false;
  for (unsigned char c : w) {
    if (c <= ' ' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

void setMungeSocket(const char* path) {
  std::lock_guard<std::mutex> g(g_socket_lock);
  g_socket = path ? path : "";
}

std::string mungeSocket() {
  std::lock_guard<std::mutex> g(g_socket_lock);
  return g_socket;
}

int makeCredential(const std::string& payload, std::string& cred, std::string* error) {
  cred.clear();
  munge_ctx_t ctx = newContext(error);
  if (!ctx) return VN_AUTH_FAILED;
  char* out = nullptr;
  munge_err_t e = munge_encode(&out, ctx, payload.data(), static_cast<int>(payload.size()));
  int rc = mapError(e);
  if (e == EMUNGE_SUCCESS && out) {
    cred = out;
  } else if (error) {
    *error = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
  }
  // munge_encode allocates the text with malloc; on failure `out` can be null, which free accepts.
  std::free(out);
  munge_ctx_destroy(ctx);
  return rc;
}

int verifyCredential(const char* cred, AuthInfo& out, std::string* error) {
  // Cleared first, so a refused credential leaves no identity from an earlier call behind.
  out = AuthInfo();
  if (!cred || !*cred) {
    if (error) *error = "empty credential";
    return VN_AUTH_BAD_CRED;
  }
  munge_ctx_t ctx = newContext(error);
  if (!ctx) return VN_AUTH_FAILED;
  void* data = nullptr;
  int len = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  munge_err_t e = munge_decode(cred, ctx, &data, &len, &uid, &gid);
  int rc = mapError(e);
  // munge_decode can hand back ids and data for an expired, rewound or replayed credential too;
  // they are copied only on full success, while the data is freed in either case.
  if (e == EMUNGE_SUCCESS) {
    out.uid = uid;
    out.gid = gid;
    // Copied by length, so zero bytes inside the payload are kept and count towards its size.
    if (data && len > 0) out.payload.assign(static_cast<const char*>(data), static_cast<size_t>(len));
    struct in_addr addr {};
    // Without an origin address, `address` and `host` stay empty and the credential is still
    // accepted here; originMatches decides what an unknown origin means.
    if (munge_ctx_get(ctx, MUNGE_OPT_ADDR4, &addr) == EMUNGE_SUCCESS) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &addr, text, sizeof text);
      out.address = text;
      {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = addr;
        // This can wait for a name server when the address is not in the table of HostNames.
        out.host = hostnames::ofAddress(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      }
    }
    time_t t = 0;
    if (munge_ctx_get(ctx, MUNGE_OPT_ENCODE_TIME, &t) == EMUNGE_SUCCESS) out.encode_time = t;
    int ttl = 0;
    if (munge_ctx_get(ctx, MUNGE_OPT_TTL, &ttl) == EMUNGE_SUCCESS) out.ttl = ttl;
    out.user_name = userName(uid);
  } else if (error) {
    *error = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
  }
  std::free(data);
  munge_ctx_destroy(ctx);
  return rc;
}

int verifyCredentialAs(const char* cred, uid_t claimed_uid, AuthInfo& out, std::string* error) {
  int rc = verifyCredential(cred, out, error);
  if (rc != VN_AUTH_OK) return rc;
  // On this refusal `out` keeps the ids of the real maker, so callers have to go by the result and
  // not by whether `out` is filled.
  if (out.uid != claimed_uid) {
    if (error) {
      *error = "credential made by uid " + std::to_string(out.uid) + ", not by the claimed uid " +
               std::to_string(claimed_uid);
    }
    return VN_AUTH_WRONG_USER;
  }
  return VN_AUTH_OK;
}

std::string makeConnectionCredential(int command, const std::string& destination, std::string* error) {
  if (!cleanWord(destination)) {
    if (error) *error = "no destination for the credential";
    return "";
  }
  unsigned char nonce[16];
  // A short read counts as failure, since the rest of the nonce would be uninitialized bytes.
  if (getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
    if (error) *error = "no random bytes for the nonce";
    return "";
  }
  char hex[sizeof nonce * 2 + 1];
  // Each call writes two digits and a zero byte that the next pair overwrites; the last zero lands
  // on hex[32], the final place of the 33.
  for (size_t i = 0; i < sizeof nonce; ++i) std::snprintf(hex + 2 * i, 3, "%02x", nonce[i]);
  std::string host = hostnames::local();
  // An unusable host name is replaced, whereas an unusable destination is refused: the receiver
  // compares the destination, and the host is only a claim.
  if (!cleanWord(host)) host = "localhost";
  std::string payload =
      std::string(kPayloadTag) + " " + std::to_string(command) + " " + host + " " + destination + " " + hex;
  std::string cred;
  if (makeCredential(payload, cred, error) != VN_AUTH_OK) return "";
  return cred;
}

int verifyConnectionCredential(const char* cred, int command, AuthInfo& out, std::string* error) {
  int rc = verifyCredential(cred, out, error);
  if (rc != VN_AUTH_OK) return rc;
  // "VNAUTH2 <command> <host> <destination> <nonce>"
  char tag[16], host[256], destination[256], nonce[64];
  int cmd = -1;
  int n = 0;
  // The longest payload made here has 7 + 11 + 255 + 255 + 32 characters and 4 blanks, 564 in all,
  // so 700 leaves room. %n does not count among the 5 results; it gives the characters read, and
  // comparing it with the size refuses trailing text, embedded zero bytes and an overlong nonce.
  if (out.payload.size() > 700 ||
      std::sscanf(out.payload.c_str(), "%15s %d %255s %255s %63s%n", tag, &cmd, host, destination, nonce, &n) != 5 ||
      static_cast<size_t>(n) != out.payload.size() || std::strcmp(tag, kPayloadTag) != 0 || cmd < 0) {
    if (error) *error = "not a connection credential";
    return VN_AUTH_WRONG_PAYLOAD;
  }
  out.command = cmd;
  out.claimed_host = host;
  out.destination = destination;
  // The fields of `out` are already filled here, so a caller can still see which command the
  // credential names.
  if (command >= 0 && cmd != command) {
    if (error) *error = "credential for command " + std::to_string(cmd) + ", not " + std::to_string(command);
    return VN_AUTH_WRONG_PAYLOAD;
  }
  return VN_AUTH_OK;
}

const char* authResultText(int result) {
  switch (result) {
    case VN_AUTH_OK:
      return "accepted";
    case VN_AUTH_NO_DAEMON:
      return "the MUNGE daemon cannot be reached";
    case VN_AUTH_BAD_CRED:
      return "invalid credential";
    case VN_AUTH_EXPIRED:
      return "expired credential";
    case VN_AUTH_REPLAYED:
      return "replayed credential";
    case VN_AUTH_WRONG_USER:
      return "credential of another user";
    case VN_AUTH_WRONG_PAYLOAD:
      return "credential for another purpose";
    default:
      return "authentication failure";
  }
}
