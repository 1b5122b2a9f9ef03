// StartdEnvironment: the environment switches that tune the network-table
// exchange, and the process environment the daemon's children inherit.
// Input:  VN_BARRIER, VN_RESOLVE_ADDRESSES, VN_NTBL_TX_CONNECTIONS,
//         VN_PROCESS_NTBL_THREAD, VN_EXTRA_NTBL_BUFFER,
//         VN_BYPASS_VERSION_HANDSHAKE (values compared exactly, case
//         included); the process environment.
// Action: readEnvironmentSwitches() sets the bits of
//         startd_environment_flags and logs each choice; init_environ()
//         extends PATH by ":/etc:/usr/etc" (or adds a default PATH).
// Caveat: the switches are read at start-up only.  The new environment array
//         is never freed: the process keeps it until it ends.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"

extern char** environ;

namespace startd {

namespace {

// Decimal integer of the text; text that is no number counts as 0.
int decimal(const char* s) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (end == s || errno != 0 || v > 0x7fffffff || v < -0x7fffffff) return 0;
  return int(v);
}

}  // namespace

void Startd::readEnvironmentSwitches() {
  const unsigned long long D = D_TRACE;
  unsigned int& f = startd_environment_flags;
  const char* v = getenv("VN_BARRIER");
  if (v && !std::strcmp(v, "network_table")) {
    f = (f | BARRIER_NETTABLE) & ~(BARRIER_READY_STATUS | BARRIER_COMPLETE_STATUS);
    dprintfx(D, "Network Table Barrier enabled.\n");
  } else if (v && !std::strcmp(v, "ready_status")) {
    f = (f | BARRIER_READY_STATUS) & ~(BARRIER_NETTABLE | BARRIER_COMPLETE_STATUS);
    dprintfx(D, "Ready Status Barrier enabled.\n");
  } else if (v && !std::strcmp(v, "complete_status")) {
    f = (f | BARRIER_COMPLETE_STATUS) & ~(BARRIER_NETTABLE | BARRIER_READY_STATUS);
    dprintfx(D, "Complete Status Barrier enabled.\n");
  } else {
    f &= ~BARRIER_NETTABLE;
    dprintfx(D, "No Barrier is enabled.\n");
  }

  v = getenv("VN_RESOLVE_ADDRESSES");
  if (v && !std::strcmp(v, "no")) {
    f &= ~RESOLVE_ADDRESSES;
    dprintfx(D, "Resolve configured addresses disabled.\n");
  } else {
    f |= RESOLVE_ADDRESSES;
    dprintfx(D, "Resolve configured addresses enabled.\n");
  }

  v = getenv("VN_NTBL_TX_CONNECTIONS");
  if (v && !std::strcmp(v, "per_transaction")) {
    f = (f | CONNECTION_PER_NETTABLE_TX) & ~CONNECTION_PER_NETTABLE;
    dprintfx(D, "Connections per Network Transaction enabled.\n");
  } else if (v && !std::strcmp(v, "per_node")) {
    f &= ~(CONNECTION_PER_NETTABLE_TX | CONNECTION_PER_NETTABLE);
    dprintfx(D, "Connections per Node enabled.\n");
  } else {
    f = (f | CONNECTION_PER_NETTABLE) & ~CONNECTION_PER_NETTABLE_TX;
    dprintfx(D, "Connections per Network Table enabled.\n");
  }

  v = getenv("VN_PROCESS_NTBL_THREAD");
  if (v && !std::strcmp(v, "no")) {
    f &= ~PROCESS_NTBL_THREAD;
    dprintfx(D, "Separate thread to process ntbl is NOT enabled.\n");
  } else {
    f |= PROCESS_NTBL_THREAD;
    dprintfx(D, "Separate thread to process ntbl is enabled.\n");
  }

  v = getenv("VN_EXTRA_NTBL_BUFFER");
  if (v) {
    int n = decimal(v);
    if (n >= 1) {
      f |= EXT_NTBL_BUFFER;
      ntbl_scale_factor = n;
      dprintfx(D, "Extra NTBL buffer is enabled. (%d)\n", n);
    } else {
      f &= ~EXT_NTBL_BUFFER;
      ntbl_scale_factor = 1;
      dprintfx(D, "Extra NTBL buffer is NOT enabled.\n");
    }
  } else {
    if (ntbl_scale_factor < 1) {
      f &= ~EXT_NTBL_BUFFER;
      ntbl_scale_factor = 1;
    }
    dprintfx(D, "Extra NTBL buffer is NOT enabled.\n");
  }

  v = getenv("VN_BYPASS_VERSION_HANDSHAKE");
  if (v && !std::strcmp(v, "yes")) {
    protocol_flags |= 0x01;
    dprintfx(D, "Bypass VERSION handshake.\n");
  } else {
    dprintfx(D, "VERSION handshake enabled.\n");
  }
}

void Startd::init_environ() {
  int n = 0;
  while (environ && environ[n]) ++n;
  char** env = static_cast<char**>(calloc(size_t(n) + 25 + 1, sizeof(char*)));
  if (!env) return;
  int k = 0;
  bool had_path = false;
  for (int i = 0; i < n; ++i) {
    // Only the PATH variable itself is extended, not every name that
    // merely begins with "PATH".
    if (!std::strncmp(environ[i], "PATH=", 5)) {
      std::string s = std::string(environ[i]) + ":/etc:/usr/etc";
      env[k++] = strdup(s.c_str());
      had_path = true;
    } else {
      env[k++] = environ[i];
    }
  }
  if (!had_path) env[k++] = strdup("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
  env[k] = nullptr;
  // Kept for the life of the process, as is every earlier array.
  static auto* made = new std::vector<std::pair<char**, std::vector<char*>>>;
  std::vector<char*> own;
  for (int i = 0; env[i]; ++i)
    if (i >= n || env[i] != environ[i]) own.push_back(env[i]);
  made->emplace_back(env, std::move(own));
  environ = env;
  dprintfx(D_FULLDEBUG, "New environment\n");
  for (int i = 0; env[i]; ++i) dprintfx(D_FULLDEBUG, "%s\n", env[i]);
}

}  // namespace startd
