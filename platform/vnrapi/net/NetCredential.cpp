// NetCredential: see NetCredential.h.
#include "platform/vnrapi/net/NetCredential.h"

#include <munge.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// Guards g_socket, so setSocket can run while other threads are building contexts.
std::mutex g_sock_lock;
std::string g_socket;

// Picks the path in order: the one given to setSocket, then MUNGE_SOCKET, then empty. It returns a
// copy, so the lock is not held during MUNGE calls.
std::string socket_path() {
  std::lock_guard<std::mutex> hold(g_sock_lock);
  if (!g_socket.empty()) return g_socket;
  const char* env = std::getenv("MUNGE_SOCKET");
  return env ? std::string(env) : std::string();
}

// On success the caller owns the context and must destroy it; on null, `error` is already filled.
munge_ctx_t make_ctx(std::string& error) {
  munge_ctx_t ctx = munge_ctx_create();
  if (!ctx) {
    error = "cannot create a MUNGE context";
    return nullptr;
  }
  std::string path = socket_path();
  // An empty path sets no option, which leaves the library's default socket in force.
  if (!path.empty() && munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.c_str()) != EMUNGE_SUCCESS) {
    error = "bad MUNGE socket " + path;
    munge_ctx_destroy(ctx);
    return nullptr;
  }
  return ctx;
}
}  // namespace

namespace netcred {

void setSocket(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_sock_lock);
  g_socket = path;
}

int encode(const std::string& payload, std::string& cred, std::string& error) {
  munge_ctx_t ctx = make_ctx(error);
  if (!ctx) return -1;
  char* out = nullptr;
  munge_err_t e = munge_encode(&out, ctx, payload.data(), static_cast<int>(payload.size()));
  if (e != EMUNGE_SUCCESS) {
    // The text is read from the context, so it must be copied before the context is destroyed.
    error = std::string("MUNGE encode failed: ") + munge_ctx_strerror(ctx);
    munge_ctx_destroy(ctx);
    if (out) std::free(out);
    return -1;
  }
  cred = out;
  std::free(out);
  munge_ctx_destroy(ctx);
  return 0;
}

int decode(const std::string& cred, unsigned& uid, unsigned& gid, std::string& payload,
           std::string& error) {
  munge_ctx_t ctx = make_ctx(error);
  if (!ctx) return -1;
  void* buf = nullptr;
  int len = 0;
  uid_t u = 0;
  gid_t g = 0;
  munge_err_t e = munge_decode(cred.c_str(), ctx, &buf, &len, &u, &g);
  if (e != EMUNGE_SUCCESS) {
    error = std::string("credential refused: ") + munge_ctx_strerror(ctx);
    // munge_decode can hand back a payload even with an error, for example for a replayed
    // credential, so it is freed here too.
    if (buf) std::free(buf);
    munge_ctx_destroy(ctx);
    return -1;
  }
  uid = u;
  gid = g;
  // The explicit length keeps zero bytes inside the payload; a null buffer gives an empty payload.
  payload.assign(static_cast<const char*>(buf ? buf : ""), buf ? static_cast<size_t>(len) : 0);
  if (buf) std::free(buf);
  munge_ctx_destroy(ctx);
  return 0;
}

}  // namespace netcred
