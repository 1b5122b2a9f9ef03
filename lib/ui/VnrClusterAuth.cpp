/*
 * Creates a cluster's key pair, self-signed certificate and command key on disk, driven by a
 * null-terminated list of operations. vnr_cluster_auth checks the version and the list, then hands
 * each operation to generateKeys, which reads the configuration, prepares the folders and writes
 * key, certificate and command key in that order. The files go out through writeNewFile, which
 * refuses a name that is already taken. Failures come back as false, null or -1, with the text in
 * the caller's VnError.
 */
#include "lib/ui/VnrClusterAuth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/process/CommandStamp.h"
#include "lib/util/SafeName.h"
#include "lib/ui/VnrApi.h"

namespace {

// The first error wins: a text already set stays, so a general message from a caller cannot hide
// the precise one from deeper down. This needs *error to be null at the start.
void setError(VnError** error, const std::string& text) {
  if (error && !*error) *error = new VnError("", 0, "", "vnr_cluster_auth: " + text);
}

std::string errnoText(int e) { return std::strerror(e); }

// The folder `path` with exactly `mode`, made when missing; a folder that
// exists keeps its owner but gets the mode.
bool ensureDir(const std::string& path, mode_t mode, VnError** error) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    setError(error, "cannot make the folder " + path + ": " + errnoText(errno));
    return false;
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link is refused even when it leads to a folder. The
  // test also settles EEXIST, where the name may belong to a plain file.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    setError(error, path + " is not a folder");
    return false;
  }
  // The umask narrows the mode given to mkdir: 0755 under umask 077 makes 0700. Comparing all of
  // 07777 also catches stray setgid or sticky bits on an older folder.
  if ((st.st_mode & 07777) != mode && chmod(path.c_str(), mode) != 0) {
    setError(error, "cannot set the mode of " + path + ": " + errnoText(errno));
    return false;
  }
  return true;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};

// Writes a new file `path` with `mode` through `write`; the file must not
// exist before. A failed write removes what was begun.
template <class W>
bool writeNewFile(const std::string& path, mode_t mode, W write, VnError** error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    setError(error, "cannot create " + path + ": " + errnoText(errno));
    return false;
  }
  // The mode given to open is subject to the umask, so the exact bits are set here, before any
  // content is written.
  bool ok = fchmod(fd, mode) == 0;
  // BIO_NOCLOSE leaves the descriptor with this function, which still needs it for fsync and close
  // once the BIO is gone.
  std::unique_ptr<BIO, BioFree> bio(ok ? BIO_new_fd(fd, BIO_NOCLOSE) : nullptr);
  ok = bio && write(bio.get()) && BIO_flush(bio.get()) == 1;
  bio.reset();
  // fsync and close stand left of && so that they run after a failed write too; otherwise the
  // descriptor would leak.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(path.c_str());
    setError(error, "cannot write " + path);
  }
  return ok;
}

// Returns null on any failure; each step chained through ok runs only if those before it
// succeeded.
std::unique_ptr<X509, CertFree> selfSigned(EVP_PKEY* key, const std::string& cluster) {
  std::unique_ptr<X509, CertFree> x(X509_new());
  if (!x) return nullptr;
  unsigned char serial[8];
  if (FILE* r = std::fopen("/dev/urandom", "rb")) {
    size_t n = std::fread(serial, 1, sizeof serial, r);
    std::fclose(r);
    if (n != sizeof serial) return nullptr;
  } else {
    return nullptr;
  }
  // Clearing the top bit (0xff becomes 0x7f) lets the serial encode in at most eight bytes,
  // without a leading zero byte to mark it positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  // The version field counts from zero, so 2 means X.509 v3.
  ok = ok && X509_set_version(x.get(), 2) == 1;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(x.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("Varnock"), -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(cluster.c_str()), -1, -1, 0) == 1;
  // The name is copied, so both entries must be in place before it becomes the issuer.
  ok = ok && X509_set_issuer_name(x.get(), name) == 1;
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test for more than 0.
  ok = ok && X509_sign(x.get(), key, EVP_sha256()) > 0;
  if (!ok) return nullptr;
  return x;
}

int generateKeys(VnError** error) {
  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) {
    if (error && !*error) *error = new VnError(*e);
    return -1;
  }
  VnCluster* c = config.cluster;
  if (!c || c->release_dir.length() == 0) {
    setError(error, "the configuration gives no RELEASEDIR to hold the cluster keys");
    return -1;
  }
  std::string cluster;
  if (VnMCluster* mc = c->getMCluster()) {
    // The name is copied out before the reference is given back, so it no longer depends on the
    // object.
    cluster = mc->_name.c_str();
    mc->rel_ref("vnr_cluster_auth");
  }
  if (cluster.empty()) {
    setError(error, "the configuration names no local cluster (a cluster stanza with local = true)");
    return -1;
  }
  ClusterAuthPaths p = clusterAuthPaths(c->release_dir.c_str());
  struct stat st{};
  // Tested before anything on disk is touched. With lstat even a dangling link counts as an
  // existing key.
  if (lstat(p.key.c_str(), &st) == 0) {
    setError(error, "a cluster key exists already in " + p.key + "; remove it to make a new one");
    return -1;
  }
  // p.dir goes first: mkdir makes one level only, and the other two folders lie inside it.
  if (!ensureDir(p.dir, 0755, error) || !ensureDir(p.private_dir, 0700, error) ||
      !ensureDir(p.authorized, 0755, error))
    return -1;

  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) {
    setError(error, "the key pair could not be generated");
    return -1;
  }
  std::unique_ptr<X509, CertFree> cert = selfSigned(key.get(), cluster);
  if (!cert) {
    setError(error, "the certificate could not be made");
    return -1;
  }
  // A certificate left from an earlier key belongs to no key any more.
  unlink(p.cert.c_str());
  if (!writeNewFile(
          p.key, 0600,
          [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
          error))
    return -1;
  if (!writeNewFile(p.cert, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; }, error)) {
    // Without this the leftover key would make the next run stop at the existing-key check.
    unlink(p.key.c_str());
    return -1;
  }
  // The cluster's command key, which every gateway of every cluster holds a
  // copy of: made once, an existing one is kept.
  const std::string command_key = commandstamp::keyPath(c->release_dir.c_str(), cluster);
  // Key and certificate are already in place here, so a cluster name unfit for a file name, or a
  // command key already present, ends in success without writing one.
  if (safename::hasControlOrSlash(cluster) || cluster == "." || cluster == ".." || lstat(command_key.c_str(), &st) == 0)
    return 0;
  if (!ensureDir(p.private_dir + "/command_keys", 0700, error)) return -1;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    setError(error, "the command key could not be generated");
    return -1;
  }
  const bool written = writeNewFile(
      command_key, 0600, [&](BIO* b) { return BIO_write(b, bytes, sizeof bytes) == static_cast<int>(sizeof bytes); },
      error);
  // Wipes the stack copy whether or not the write succeeded; a plain memset of a buffer no longer
  // used could be optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  return written ? 0 : -1;
}

}  // namespace

int vnr_cluster_auth(int version, vnr_cluster_auth_param** params, VnError** error) {
  if (error) *error = nullptr;
  if (version != VNR_API_VERSION) {
    setError(error, "interface version " + std::to_string(version) + " is not supported (" +
                        std::to_string(VNR_API_VERSION) + " is)");
    return -1;
  }
  if (!params || !params[0]) {
    setError(error, "no operation was given");
    return -1;
  }
  // Operations run in order and the first failure ends the list, while the results of earlier ones
  // stay. Two GENKEY entries therefore return -1: the second finds the key the first has just
  // made.
  for (vnr_cluster_auth_param** p = params; *p; ++p) {
    if ((*p)->op != VNR_CLUSTER_AUTH_GENKEY) {
      setError(error, "operation " + std::to_string(static_cast<int>((*p)->op)) + " is not known");
      return -1;
    }
    if (generateKeys(error) != 0) return -1;
  }
  return 0;
}

void vnr_error(VnError** error, int) {
  if (!error || !*error) return;
  vnr_explain(*error);
  delete *error;
  *error = nullptr;
}
