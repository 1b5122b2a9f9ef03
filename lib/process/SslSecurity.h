// SslSecurity: the TLS environment of a job-queue daemon that talks to other
// clusters: this cluster's key and certificate, the certificates of the
// clusters it accepts, and the handshake that tells who the peer is.
// Input:  the release directory whose security folder the cluster key
//         command filled (clusterAuthPaths: the private key, the
//         certificate, the authorized_keys folder of accepted certificates,
//         PEM each); a connected socket.
// Action: initializeSsl loads them into one TLS context (TLS 1.2 or later,
//         both sides present a certificate); readKeys loads the accepted
//         certificates again. A handshake succeeds only when the peer's
//         certificate is one of the accepted ones (compared whole, by its
//         SHA-256 digest) or this cluster's own; the peer's cluster is the
//         common name of that certificate.
// Caveat: a private key that its group or others may read, or that is not
//         a regular file, is refused. Handshakes are bounded in time; the
//         socket is left non-blocking afterwards. The caller ignores SIGPIPE
//         (as every daemon does): TLS writes to a peer that has gone. Key
//         material never reaches the log. secureStream puts a record
//         stream's I/O through the accepted session (SslTransport).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "lib/net/StreamTransport.h"

class NetRecordStream;
class VnStream;
struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

// Where a cluster's security material lives under its release directory.
struct ClusterAuthPaths {
  std::string dir;          // <release>/security
  std::string private_dir;  // <release>/security/private
  std::string key;          // <release>/security/private/cluster.key
  std::string cert;         // <release>/security/cluster.crt
  std::string authorized;   // <release>/security/authorized_keys
};
ClusterAuthPaths clusterAuthPaths(const std::string& release_dir);

// What every daemon calls of it (its end, secureStream and startCluster)
// is virtual: a program that never sets TLS up, the starter above all,
// then links no TLS library and starts without loading one.
class SslSecurity {
 public:
  SslSecurity();
  virtual ~SslSecurity();
  SslSecurity(const SslSecurity&) = delete;
  SslSecurity& operator=(const SslSecurity&) = delete;

  // 0, or -1 with the reason in `why`.
  int initializeSsl(const std::string& release_dir, std::string& why);
  // Loads the accepted certificates again; 0, or -1 with `why` (the ones
  // loaded before stay).
  int readKeys(std::string& why);

  // A TLS connection over `fd` after a handshake as server (accept) or
  // client (connect) within `timeout_ms`; null with `why` when it failed.
  // `peer_cluster` is the accepted peer's cluster.
  ssl_st* accept(int fd, int timeout_ms, std::string& peer_cluster, std::string& why);
  ssl_st* connect(int fd, int timeout_ms, std::string& peer_cluster, std::string& why);

  // The handshake over `s`'s socket (as server or client); on success the
  // stream's I/O goes through the session from then on.  0, or -1 with
  // `why` (the stream is left as it was; its connection is of no use).
  virtual int secureStream(NetRecordStream& s, bool server, int timeout_ms, std::string& peer_cluster,
                           std::string& why);

  // The client's start of a connection to another cluster's gateway over
  // `s`: the handshake (the peer must prove cluster `expect`), then the
  // cluster start record for `command` naming this cluster and `host`.
  // 1, or 0 with `why`.
  virtual int startCluster(VnStream& s, int command, const std::string& expect, const std::string& host,
                           int timeout_ms, std::string& why);

  // The cluster of this cluster's own certificate.
  const std::string& localCluster() const { return local_cluster_; }
  // How many certificates are accepted (this cluster's own included).
  size_t acceptedCount() const;

 private:
  ssl_st* handshake(int fd, bool server, int timeout_ms, std::string& peer_cluster, std::string& why);
  static int verify(int ok, x509_store_ctx_st* store);

  ssl_ctx_st* ctx_ = nullptr;
  ClusterAuthPaths paths_;
  std::string local_cluster_;
  std::string local_digest_;
  mutable std::shared_mutex lock_;
  std::map<std::string, std::string> accepted_;  // digest -> cluster
};

// A record stream's I/O through a TLS session; the transport owns it.
class SslTransport : public StreamTransport {
 public:
  explicit SslTransport(ssl_st* ssl);
  ~SslTransport() override;
  SslTransport(const SslTransport&) = delete;
  SslTransport& operator=(const SslTransport&) = delete;
  ssize_t receive(void* buf, size_t len, short& want) override;
  ssize_t transmit(const void* buf, size_t len, short& want) override;
  bool buffered() const override;
  void end() override;

 private:
  ssize_t outcome(int r, short& want);
  ssl_st* ssl_;
};
