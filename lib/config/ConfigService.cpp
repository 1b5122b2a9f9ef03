// ConfigService: see ConfigService.h.
#include "lib/config/ConfigService.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "lib/config/ConfigBuffers.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CtlParms.h"
#include "lib/model/Element.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/MungeAuth.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"

namespace config_service {

namespace {

constexpr int kConnectMs = 10000;
// A statistics request waits for a database pass of at most a minute.
constexpr int kStatsReadMs = 90000;
constexpr int kReadMs = 60000;

std::unique_ptr<VnStream> openTo(const std::string& host, int port, int command, int read_ms, const char* op) {
  std::string error;
  VnStream* s = connstart::open(host, port, command, kConnectMs, read_ms, error);
  if (!s) dprintfx(D_ALWAYS, "%s: Cannot connect to %s: %s\n", op, host.c_str(), error.c_str());
  return std::unique_ptr<VnStream>(s);
}

int routeStamp(NetStream& s, FileStamp& f) {
  long long size = f.size, sec = f.mtime_sec, nsec = f.mtime_nsec;
  long long ino = static_cast<long long>(f.ino), dev = static_cast<long long>(f.dev);
  int ok = s.route(size) && s.route(sec) && s.route(nsec) && s.route(ino) && s.route(dev);
  f.size = size;
  f.mtime_sec = sec;
  f.mtime_nsec = nsec;
  f.ino = static_cast<uint64_t>(ino);
  f.dev = static_cast<uint64_t>(dev);
  return ok;
}

}  // namespace

int routeStats(NetStream& s, VnConfigDBStats& stats) {
  string path(stats.master_path.c_str()), dsn(stats.dsn.c_str());
  long long count = stats.change_count;
  int ok = s.route(path, 4096) && s.route(dsn, 4096) && routeStamp(s, stats.master) && s.route(count);
  stats.master_path = path.c_str();
  stats.dsn = dsn.c_str();
  stats.change_count = count;
  return ok;
}

std::string sealPayload(const std::vector<std::string>& buffers) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const std::string& b : buffers) {
    unsigned char n[8];
    uint64_t size = b.size();
    for (int i = 0; i < 8; ++i) n[i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    ok = ok && EVP_DigestUpdate(ctx, n, sizeof n) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  static const char* const hex = "0123456789abcdef";
  std::string out = "RawCfgCmd ";
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int getRawConfig(const std::string& host, int port, std::vector<std::string>& buffers, const char* op,
                 const std::string& daemon_user) {
  buffers.clear();
  std::unique_ptr<VnStream> s = openTo(host, port, RawCfgCmd, kReadMs, op);
  if (!s) return -1;
  const char* server = host.c_str();
  s->encode();
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", op, server);
    return -1;
  }
  dprintfx(D_CONFIGSERVICE, "%s: ConfigStats transaction sent.\n", op);
  s->decode();
  int ack = 0;
  if (!s->route(ack)) {
    dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", op, server);
    return -1;
  }
  dprintfx(D_CONFIGSERVICE, "%s: ConfigStats acknowledgement, %d, received.\n", op, ack);
  if (ack == -1) dprintfx(D_ALWAYS, "%s Varnock on %s is not configured to use a database.\n", op, server);
  if (ack == -2)
    dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n", op, server);
  if (ack != 0) return -1;
  int count = 0;
  if (!s->route(count)) {
    dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", op, server);
    return -1;
  }
  dprintfx(D_CONFIGSERVICE, "%s Receiving count of raw buffers = %d from %s.\n", op, count, server);
  if (count != RAW_CONFIG_BUFFER_COUNT) {
    dprintfx(D_ALWAYS, "%s: Received a count of %d raw buffers from %s; %d were expected.\n", op, count, server,
             static_cast<int>(RAW_CONFIG_BUFFER_COUNT));
    return -1;
  }
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i) {
    datum d;
    if (!s->route(d)) {
      dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", op, server);
      return -1;
    }
    dprintfx(D_CONFIGSERVICE, "%s: Received raw buffer from %s.\n", op, server);
    got.emplace_back(d.dptr ? d.dptr : "", static_cast<size_t>(d.dsize));
  }
  // The seal: made on the configuration host by root or the daemon user,
  // for exactly these buffers.
  string seal;
  if (!s->route(seal, 64 * 1024)) {
    dprintfx(D_ALWAYS, "%s: Error receiving the seal of the raw buffers from %s.\n", op, server);
    return -1;
  }
  AuthInfo who;
  std::string error;
  int rc = verifyCredential(seal.c_str(), who, &error);
  uid_t daemon_uid = static_cast<uid_t>(-1);
  if (!daemon_user.empty()) {
    passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(daemon_user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) daemon_uid = found->pw_uid;
  }
  std::string want = sealPayload(got);
  if (rc != VN_AUTH_OK || (who.uid != 0 && who.uid != daemon_uid) || want.empty() || who.payload != want) {
    dprintfx(D_ALWAYS, "%s: The raw buffers from %s are not sealed by its master (%s); they are not used.\n", op,
             server, rc != VN_AUTH_OK ? authResultText(rc) : "another user or other buffers");
    return -1;
  }
  buffers.swap(got);
  return 0;
}

int getConfigStats(const std::string& host, int port, VnConfigDBStats& stats, const char* op) {
  std::unique_ptr<VnStream> s = openTo(host, port, ConfigStatsCmd, kStatsReadMs, op);
  if (!s) return -3;
  const char* server = host.c_str();
  s->encode();
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", op, server);
    return -3;
  }
  s->decode();
  int ack = 0;
  if (!s->route(ack)) {
    dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", op, server);
    return -3;
  }
  if (ack != 0) return ack;
  s->routeFlag(kStatsRouting);
  if (!routeStats(*s, stats)) {
    dprintfx(D_ALWAYS, "%s: Error receiving the configuration statistics from %s.\n", op, server);
    return -3;
  }
  return 0;
}

int deregisterHost(const std::string& host, int port, const char* op) {
  std::unique_ptr<VnStream> s = openTo(host, port, DeregisterHostCmd, kReadMs, op);
  if (!s) return -1;
  s->encode();
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", op, host.c_str());
    return -1;
  }
  dprintfx(D_CONFIGSERVICE, "%s: DeregisterHostTx transaction sent to %s.\n", op, host.c_str());
  return 0;
}

int requestReconfig(const std::string& host, int port, std::string& error) {
  VnStream* raw = connstart::open(host, port, ControlCmd, kConnectMs, kReadMs, error);
  if (!raw) return -3;
  std::unique_ptr<VnStream> s(raw);
  CtlParms parms;
  parms.ctl_type = CtlParms::REREAD_CONFIG;
  // The master goes by the connection's proven user, not by these.
  parms.uid = static_cast<int>(::getuid());
  s->encode();
  if (!Element::route_encode(*s, &parms) || !s->endofrecord(1)) {
    error = "the request could not be sent";
    return -3;
  }
  s->decode();
  int ack = 0;
  if (!s->route(ack)) {
    error = "no acknowledgement came";
    return -3;
  }
  return ack;
}

}  // namespace config_service
