// vnrunproxy: runs a command on a machine of a running job step, as the
// step's owner and in the step's environment.
// Input:  -s <step id> <command> [arguments...], or -v; VN_COMMAND_DEBUG
//         (the log goes to /tmp/<program>.<pid>).
// Action: asks the step's starter on this machine (QueryUserEnv, 242) for
//         the owner and the environment, then replaces itself with the
//         owner's login shell running the command ("-c", the text).
// Caveat: run by root it becomes the owner; run by anybody else it runs
//         only as the caller, and only when the caller is the owner.  Exit
//         codes: 1 too few arguments, 255 (-1) any other failure.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/vnrunproxy/RunProxy.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/ui/VnrApi.h"

namespace {

std::string program;
FILE* log_out = stderr;

void say(const char* fmt, const std::string& a, const std::string& b = "") {
  std::fprintf(log_out, fmt, a.c_str(), b.c_str());
  std::fflush(log_out);
}

}  // namespace

int main(int argc, char** argv) {
  program = argc > 0 && argv[0] ? argv[0] : "vnrunproxy";
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  const bool debug = std::getenv("VN_COMMAND_DEBUG") != nullptr;
  if (debug) {
    std::string path = "/tmp/" + program + "." + std::to_string(getpid());
    if (FILE* f = std::fopen(path.c_str(), "a")) log_out = f;
  }
  dprintf_open_log("/dev/null", 0, 0);
  runproxy::Args a = runproxy::parseArgs(argc, argv);
  if (a.version) {
    std::printf("%-16s %s  %s  %s  %s  %d\n", program.c_str(), "1.0", "0", "2026/12/29", "Linux", 231);
    return 0;
  }
  if (a.too_few) {
    say("%s: Not enough arguments specified.  Cannot continue!\n", program);
    return 1;
  }
  if (a.wrong) {
    say("%s: Error processing arguments.  Cannot continue!\n", program);
    return -1;
  }
  const std::string command = runproxy::commandText(a.command);
  if (debug) std::fprintf(log_out, "%s: stepid: %s COMMAND: %s\n", program.c_str(), a.step_id.c_str(), command.c_str());
  std::string user, error;
  std::vector<std::string> env;
  void* handle = nullptr;
  VnError* verr = nullptr;
  VnCluster* cluster = nullptr;
  if (vnr_init_resmgr(VNR_API_VERSION, &handle, &verr) == 0 && ResourceManagerApiProcess::theResourceManagerApiProcess)
    cluster = ResourceManagerApiProcess::theResourceManagerApiProcess->cluster();
  delete verr;
  const std::string comm = cluster ? cluster->comm_dir.c_str() : "";
  if (comm.empty() || !runproxy::fetchUserEnv(comm, a.step_id, user, env, error)) {
    if (debug) std::fprintf(log_out, "%s: %s\n", program.c_str(), error.c_str());
    say("%s: Failed to fetch job step environment variables to run \"%s\".\n", program, command);
    return -1;
  }
  // The owner, as this machine knows it.
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    say("%s: Failed to fetch job step environment variables to run \"%s\".\n", program, command);
    return -1;
  }
  if (debug) std::fprintf(log_out, "User name is %s.\n", user.c_str());
  std::string shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
  const uid_t me = getuid();
  if (me == 0) {
    if (found->pw_uid == 0 || initgroups(found->pw_name, found->pw_gid) != 0 || setgid(found->pw_gid) != 0 ||
        setuid(found->pw_uid) != 0) {
      say("%s: exec of \"%s\" failed.\n", program, command);
      return -1;
    }
  } else if (found->pw_uid != me || geteuid() != me) {
    // An ordinary user runs only as itself.
    say("%s: exec of \"%s\" failed.\n", program, command);
    return -1;
  }
  const std::string text = runproxy::shellText(command);
  std::vector<std::string> args = {shell};
  if (!text.empty()) {
    args.push_back("-c");
    args.push_back(text);
  }
  if (debug) {
    std::fprintf(log_out, "%s:\n", program.c_str());
    for (size_t i = 0; i < args.size(); ++i) std::fprintf(log_out, "arguments[%d]=%s ", int(i), args[i].c_str());
    std::fprintf(log_out, "\n");
    std::fflush(log_out);
  }
  std::vector<char*> av, ev;
  for (std::string& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  for (std::string& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  execve(shell.c_str(), av.data(), ev.data());
  say("%s: exec of \"%s\" failed.\n", program, command);
  return -1;
}
