/*
 * Sets up mutual TLS between clusters, where a peer is accepted because the digest of its
 * certificate is in a local set, not because an authority signed it. initializeSsl loads the key
 * and certificate and then fills the set through readKeys; it must succeed before any handshake.
 * accept, connect and secureStream share one handshake routine, which reports the cluster name
 * stored for the peer's digest. secureStream then hands the session to an SslTransport that the
 * stream owns. The accepted set is shared between threads under lock_, so keys can be read again
 * while handshakes run.
 */
#include "lib/process/SslSecurity.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/log/LogText.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/NetRecordStream.h"
#include "lib/net/VnStream.h"

namespace {

// Empties OpenSSL's error queue of this thread while joining the entries with "; ", so a second
// call right after gives "no detail".
std::string sslErrors() {
  std::string out;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no detail" : out;
}

// The digest is 32 raw bytes, not hex, and serves as a map key. An empty result means failure,
// which callers must test for.
std::string digestOf(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(x, EVP_sha256(), md, &n) != 1) return {};
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string commonName(X509* x) {
  char cn[256] = {};
  X509_NAME* name = X509_get_subject_name(x);
  if (!name || X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn) <= 0) return {};
  return cn;
}

// The certificates of one PEM file, added as digest -> cluster.
int readCertificates(const std::string& path, std::map<std::string, std::string>& into) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return -1;
  int n = 0;
  // The loop ends when no further certificate can be read, which is also how a normal end of file
  // shows. A certificate without a digest or common name is skipped, and a digest seen before
  // takes the later name.
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    std::string d = digestOf(x), cn = commonName(x);
    if (!d.empty() && !cn.empty()) {
      into[d] = cn;
      ++n;
    }
    X509_free(x);
  }
  // Reaching the end of the file leaves an error in OpenSSL's queue; left there, it could be
  // mistaken for the failure of a later TLS call.
  ERR_clear_error();
  std::fclose(f);
  return n;
}

// The slot number is reserved once per process, and the code that stores the object and the
// callback that fetches it must use the same one.
int sslIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

ClusterAuthPaths clusterAuthPaths(const std::string& release_dir) {
  ClusterAuthPaths p;
  p.dir = release_dir + "/security";
  p.private_dir = p.dir + "/private";
  p.key = p.private_dir + "/cluster.key";
  p.cert = p.dir + "/cluster.crt";
  p.authorized = p.dir + "/authorized_keys";
  return p;
}

SslSecurity::SslSecurity() = default;

SslSecurity::~SslSecurity() {
  if (ctx_) SSL_CTX_free(ctx_);
}

int SslSecurity::initializeSsl(const std::string& release_dir, std::string& why) {
  paths_ = clusterAuthPaths(release_dir);
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the key fails the regular-file
  // test below.
  if (lstat(paths_.key.c_str(), &st) != 0) {
    why = "cannot find the cluster key " + paths_.key;
    return -1;
  }
  // Any group or other permission bit refuses the key: 0600 passes, while 0640 leaves 040 after
  // the mask.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    why = "the cluster key " + paths_.key + " must be a regular file that only its owner may read";
    return -1;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) {
    why = "cannot make a TLS context: " + sslErrors();
    return -1;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_file(ctx, paths_.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, paths_.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    why = "cannot use the cluster key " + paths_.key + " with the certificate " + paths_.cert + ": " + sslErrors();
    SSL_CTX_free(ctx);
    return -1;
  }
  // A borrowed pointer that belongs to the context, so it is not freed here.
  X509* own = SSL_CTX_get0_certificate(ctx);
  local_digest_ = digestOf(own);
  local_cluster_ = commonName(own);
  if (local_digest_.empty() || local_cluster_.empty()) {
    why = "the certificate " + paths_.cert + " names no cluster";
    SSL_CTX_free(ctx);
    return -1;
  }
  // Set on servers too, so a client without a certificate is turned away; the callback makes the
  // decision on the certificate itself.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &SslSecurity::verify);
  // The static callback finds this object through the context, so the object must stay at its
  // address as long as sessions are being set up.
  SSL_CTX_set_ex_data(ctx, sslIndex(), this);
  // The old context goes only after the new one is complete. Sessions already made hold their own
  // reference to it and carry on.
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = ctx;
  return readKeys(why);
}

// Builds the new set without the lock and then swaps it in, so a handshake sees either the old set
// or the new one, never a half-read one. A certificate whose file was removed drops out with the
// swap.
int SslSecurity::readKeys(std::string& why) {
  std::map<std::string, std::string> found;
  // The cluster's own certificate is accepted even without a file in the folder, so its own
  // daemons can connect to each other.
  found[local_digest_] = local_cluster_;
  DIR* d = opendir(paths_.authorized.c_str());
  if (!d) {
    // Returning before the swap keeps the previous accepted set in force.
    why = "cannot read the folder " + paths_.authorized;
    return -1;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    std::string path = paths_.authorized + "/" + n;
    struct stat st{};
    // stat follows links here, so a linked certificate file counts. A file that cannot be opened
    // is passed over and the rest are still read.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) readCertificates(path, found);
  }
  std::unique_lock<std::shared_mutex> g(lock_);
  accepted_ = std::move(found);
  return 0;
}

size_t SslSecurity::acceptedCount() const {
  std::shared_lock<std::shared_mutex> g(lock_);
  return accepted_.size();
}

// The first argument, OpenSSL's own verdict, is ignored, so a self-signed certificate passes when
// its digest is in the accepted set.
int SslSecurity::verify(int, X509_STORE_CTX* store) {
  // Only the peer's own certificate counts; the chain above it is not used.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<SslSecurity*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslIndex())) : nullptr;
  X509* peer = X509_STORE_CTX_get_current_cert(store);
  if (!self || !peer) return 0;
  std::string d = digestOf(peer);
  std::shared_lock<std::shared_mutex> g(self->lock_);
  if (self->accepted_.count(d) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  // Clears an error OpenSSL may have noted for the chain; otherwise the session's verify result
  // would still report it.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

ssl_st* SslSecurity::accept(int fd, int timeout_ms, std::string& peer_cluster, std::string& why) {
  return handshake(fd, true, timeout_ms, peer_cluster, why);
}

ssl_st* SslSecurity::connect(int fd, int timeout_ms, std::string& peer_cluster, std::string& why) {
  return handshake(fd, false, timeout_ms, peer_cluster, why);
}

// On success the caller owns the returned session. On failure the result is null with why set, and
// the descriptor stays open, since freeing the session does not close it. The socket is left
// non-blocking either way.
ssl_st* SslSecurity::handshake(int fd, bool server, int timeout_ms, std::string& peer_cluster, std::string& why) {
  if (!ctx_) {
    why = "TLS is not initialised";
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    why = "cannot make the socket non-blocking";
    return nullptr;
  }
  SSL* ssl = SSL_new(ctx_);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    why = "cannot make a TLS connection: " + sslErrors();
    SSL_free(ssl);
    return nullptr;
  }
  // One deadline covers the whole handshake. With 5000 ms allowed and 3000 used, the next poll
  // waits 2000 at most, so a slow peer cannot extend it by sending little by little.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    // Either side may need to read or write at any step, so OpenSSL's answer picks the event to
    // wait for. Zero means a real failure, not a wait.
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events) {
      // A rejected certificate is reported by its verify error, which says more than the general
      // error queue.
      long v = SSL_get_verify_result(ssl);
      why = std::string("the TLS handshake failed: ") +
            (v != X509_V_OK ? X509_verify_cert_error_string(v) : sslErrors().c_str());
      SSL_free(ssl);
      return nullptr;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = "the TLS handshake did not end in time";
      SSL_free(ssl);
      return nullptr;
    }
    pollfd p{fd, events, 0};
    // An interrupted or timed-out poll is not an error here: the loop tries the handshake once
    // more and then checks the deadline.
    if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      why = "the TLS handshake failed: poll";
      SSL_free(ssl);
      return nullptr;
    }
  }
  // This call gives a reference of our own, released once the digest is taken.
  X509* peer = SSL_get1_peer_certificate(ssl);
  std::string d = peer ? digestOf(peer) : std::string();
  if (peer) X509_free(peer);
  {
    std::shared_lock<std::shared_mutex> g(lock_);
    // Looked up again because the callback returns no cluster name, does not run for a resumed
    // session, and may have used a set that readKeys has since replaced.
    auto it = accepted_.find(d);
    if (d.empty() || it == accepted_.end()) {
      g.unlock();
      why = "the peer's certificate is not accepted";
      SSL_free(ssl);
      return nullptr;
    }
    peer_cluster = it->second;
  }
  return ssl;
}

// Returns 0 on failure, unlike secureStream, where 0 is success. The peer has to be the expected
// cluster and not just any accepted one, and the command is sent only after that check.
int SslSecurity::startCluster(VnStream& s, int command, const std::string& expect, const std::string& host,
                              int timeout_ms, std::string& why) {
  std::string peer;
  if (secureStream(s, false, timeout_ms, peer, why) != 0) return 0;
  if (peer != expect) {
    why = "the peer's certificate is cluster " + escapeForLog(peer) + ", not " + escapeForLog(expect);
    return 0;
  }
  return connstart::sendCluster(s, command, local_cluster_, host, why);
}

int SslSecurity::secureStream(NetRecordStream& s, bool server, int timeout_ms, std::string& peer_cluster,
                              std::string& why) {
  // A handshake needs a real socket, so a memory stream is refused before anything is touched.
  if (s.get_fd() < 0 || s.inMemory()) {
    why = "the stream has no connection";
    return -1;
  }
  SSL* ssl = handshake(s.get_fd(), server, timeout_ms, peer_cluster, why);
  if (!ssl) return -1;
  // From here the stream's transport owns the session and frees it.
  s.setTransport(std::make_unique<SslTransport>(ssl));
  return 0;
}

SslTransport::SslTransport(SSL* ssl) : ssl_(ssl) {
  // The stream retries what did not go from its own buffer, which may have
  // moved, and takes what went in part.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

SslTransport::~SslTransport() { SSL_free(ssl_); }

// Turns an OpenSSL result into the stream's convention: a positive count, 0 when the peer closed
// the session in order, or -1. With -1, a non-zero want names the event to wait for before
// retrying, and zero means failure. SSL_get_error has to come before the queue is cleared, because
// it reads that queue.
ssize_t SslTransport::outcome(int r, short& want) {
  if (r > 0) return r;
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  return -1;
}

ssize_t SslTransport::receive(void* buf, size_t len, short& want) {
  if (len == 0) return 0;
  // SSL_read takes an int, so the length is capped at 1 GiB; a larger buffer is simply filled over
  // several calls.
  int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1u << 30)));
  return outcome(r, want);
}

ssize_t SslTransport::transmit(const void* buf, size_t len, short& want) {
  if (len == 0) return 0;
  int r = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1u << 30)));
  ssize_t n = outcome(r, want);
  // A session that ended in order takes nothing more.
  if (n == 0) want = 0;
  // For a sender, 0 would look like a write that made no progress, so an ended session becomes -1
  // with no event to wait for.
  return n == 0 ? -1 : n;
}

// Bytes already decrypted sit inside the session, where poll on the socket cannot see them; a
// reader has to ask here before it waits.
bool SslTransport::buffered() const { return SSL_pending(ssl_) > 0; }

void SslTransport::end() {
  (void)SSL_shutdown(ssl_);
  // The shutdown is tried once without waiting for the peer's answer, and any error it leaves is
  // dropped so that it does not colour the next TLS call on this thread.
  ERR_clear_error();
}
