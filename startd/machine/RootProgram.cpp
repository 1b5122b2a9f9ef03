// RootProgram: see RootProgram.h.
#include "startd/machine/RootProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "lib/config/MasterConfigData.h"
#include "lib/config/VnConfig.h"
#include "lib/process/TrustedProgram.h"
#include "lib/process/VnNetProcess.h"

namespace startd {

namespace RootProgram {

bool trusted(const std::string& path, std::string& why) {
  VnConfig* cfg = VnNetProcess::theConfig;
  const std::string daemon_user = cfg && cfg->master_config_data ? cfg->master_config_data->varn_userid : "varn";
  return trusted::programIsTrusted(path, {trusted::uidOf(daemon_user)}, why);
}

int spawn(const std::string& path, char* const argv[], char* const envp[], int out_fd, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace RootProgram

}  // namespace startd
