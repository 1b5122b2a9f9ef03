// CommandStamp: the keyed MAC of a command's parameters.
#include "lib/process/CommandStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/model/CmdParms.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace commandstamp {

namespace {

// Makes and checks a keyed MAC over a command's encoded parameters. stamp() and check() run the
// same path: the cluster name is vetted, readKey() loads that cluster's key, and mac() encodes the
// parameters without their stamp. stamp() then packs the 32 bytes into eight words, while check()
// unpacks the carried words and compares. Both wipe the key as soon as the MAC is made, and set
// `why` on failure.
constexpr size_t kMinKey = 32;
constexpr size_t kMaxKey = 4096;
constexpr int kWords = 8;

// The name becomes part of a file path, so a slash or a leading dot must not pass: "../x" is
// refused, "east-1.a" is accepted.
bool safeName(const std::string& cluster) {
  if (cluster.empty() || cluster.size() > 64 || cluster[0] == '.' || cluster[0] == '-') return false;
  for (char c : cluster)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

bool readKey(const std::string& path, std::vector<unsigned char>& key, std::string& why) {
  // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot open the command key " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  // Checked on the open descriptor, so the answers concern the very file that is read below. Mode
  // 0600 passes and 0640 fails; the owner must be root or this process's effective or real user.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
      (st.st_uid != 0 && st.st_uid != ::geteuid() && st.st_uid != ::getuid())) {
    ::close(fd);
    why = "the command key " + path + " is not a regular file that only its owner may read";
    return false;
  }
  if (st.st_size < static_cast<off_t>(kMinKey) || st.st_size > static_cast<off_t>(kMaxKey)) {
    ::close(fd);
    why = "the command key " + path + " must hold 32 to 4096 bytes";
    return false;
  }
  key.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file also stops the loop; a file that shrank since fstat leaves `got` short and is
    // refused below.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != key.size()) {
    OPENSSL_cleanse(key.data(), key.size());
    why = "cannot read the command key " + path;
    return false;
  }
  return true;
}

// The MAC of `p` with its stamp left out.
bool mac(CmdParms& p, const std::vector<unsigned char>& key, unsigned char out[32]) {
  // The stamp cannot cover itself, so it is taken out for the encoding and put back on success and
  // failure alike. `p` is changed meanwhile, so no other thread may use it during the call.
  Vector<unsigned int> kept = p.stamp;
  p.stamp.clear();
  datum buf;
  bool ok;
  {
    VnStream s(buf, XDR_ENCODE);
    s.routeFlag(VN_XactSchedd, VN_XactSchedd, p.command);
    ok = Element::route_encode(s, &p) && s.xdrbuf_flush();
  }
  p.stamp = kept;
  if (!ok || !buf.dptr || buf.dsize <= 0) return false;
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(buf.dptr),
              static_cast<size_t>(buf.dsize), out, &len) != nullptr &&
         len == 32;
}

}  // namespace

std::string keyPath(const std::string& release_dir, const std::string& cluster) {
  return release_dir + "/security/private/command_keys/" + cluster + ".key";
}

int stamp(CmdParms& p, const std::string& release_dir, const std::string& cluster, std::string& why) {
  if (!safeName(cluster)) {
    why = "no command key can belong to that cluster name";
    return -1;
  }
  std::vector<unsigned char> key;
  if (!readKey(keyPath(release_dir, cluster), key, why)) return -1;
  unsigned char m[32];
  const bool ok = mac(p, key, m);
  // Wiped before `ok` is looked at, so the failure return leaves no key bytes behind either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    why = "the parameters cannot be encoded";
    return -1;
  }
  p.stamp.clear();
  for (int i = 0; i < kWords; ++i) {
    // Most significant byte first, whatever the host's byte order: bytes 01 02 03 04 become
    // 0x01020304. check() undoes exactly this.
    const unsigned int w = (static_cast<unsigned int>(m[4 * i]) << 24) | (static_cast<unsigned int>(m[4 * i + 1]) << 16) |
                           (static_cast<unsigned int>(m[4 * i + 2]) << 8) | static_cast<unsigned int>(m[4 * i + 3]);
    p.stamp.insert(w);
  }
  return 0;
}

bool check(CmdParms& p, const std::string& release_dir, const std::string& cluster, std::string& why) {
  if (!safeName(cluster)) {
    why = "no command key can belong to that cluster name";
    return false;
  }
  // Also guards the loop below, which indexes eight words.
  if (p.stamp.size() != kWords) {
    why = "the parameters carry no stamp";
    return false;
  }
  std::vector<unsigned char> key;
  if (!readKey(keyPath(release_dir, cluster), key, why)) return false;
  unsigned char m[32];
  const bool ok = mac(p, key, m);
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    why = "the parameters cannot be encoded";
    return false;
  }
  unsigned char got[32];
  for (int i = 0; i < kWords; ++i) {
    const unsigned int w = p.stamp[i];
    got[4 * i] = static_cast<unsigned char>(w >> 24);
    got[4 * i + 1] = static_cast<unsigned char>(w >> 16);
    got[4 * i + 2] = static_cast<unsigned char>(w >> 8);
    got[4 * i + 3] = static_cast<unsigned char>(w);
  }
  // Takes the same time wherever the first difference lies, unlike memcmp, so timing does not tell
  // how many leading bytes matched.
  if (CRYPTO_memcmp(got, m, sizeof m) != 0) {
    why = "the stamp does not match the parameters";
    return false;
  }
  return true;
}

}  // namespace commandstamp
