// vnspawn: starts a task of the current job step on another machine of the
// step, in place of a remote shell, for a parallel job launcher.
// Input:  [-l user] [-n] [-q] [-x] host command [arguments...];
//         VARN_STEP_ID; VN_COMMAND_DEBUG (messages to /tmp/<name>.<pid>).
// Action: vnspawn has the step's starter on the host run the command as the
//         step's owner (its output going to the step's files);
//         vnspawn.stdio has the task's standard input, output and error be
//         the connection and copies its output to standard output;
//         vnspawn.sshd asks for an SSH daemon of the step on the host and
//         prints its port (or the negative code).
// Caveat: a spawn that fails prints its message on standard output and
//         ends with 0, as a launcher expects; wrong arguments end with 1
//         (too few) or 255.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/common/CommandLog.h"
#include "commands/vnspawn/Spawn.h"
#include "lib/log/dprintfx.h"
#include "lib/ui/VnrApi.h"

namespace {

FILE* log_out = stderr;

void onLimit(int) { _exit(1); }

}  // namespace

int main(int argc, char** argv) {
  const std::string argv0 = argc > 0 && argv[0] ? argv[0] : "vnspawn";
  std::string program = argv0.substr(argv0.rfind('/') == std::string::npos ? 0 : argv0.rfind('/') + 1);
  const vnspawn::Mode mode = vnspawn::modeOf(argv0);
  if (mode == vnspawn::BAD_NAME) {
    std::fprintf(stderr, "%s: Binary is named incorrectly. It must be vnspawn or vnspawn.stdio.  Cannot continue!\n",
                 program.c_str());
    return -1;
  }
  if (FILE* f = openCommandLogFile(program.c_str())) log_out = f;
  dprintf_open_log("/dev/null", 0, 0);
  signal(SIGXCPU, onLimit);
  signal(SIGXFSZ, onLimit);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "-v") {
    std::printf("%-16s %s  %s  %s  %s  %d\n", program.c_str(), "1.0", "0", "2026/12/29", "Linux", 231);
    return 0;
  }
  if (mode != vnspawn::SSHD && args.size() < 2) {
    std::fprintf(log_out, "%s: Not enough arguments specified.  Cannot continue!\n", program.c_str());
    return 1;
  }
  vnspawn::Line line = mode == vnspawn::SSHD ? vnspawn::Line{} : vnspawn::findHost(args);
  if (mode == vnspawn::SSHD) {
    if (args.empty()) line.no_host = true;
    else line.host = args[0];
  }
  if (line.no_host) {
    std::fprintf(log_out, "%s: Not enough arguments specified.  Cannot continue!\n", program.c_str());
    return 1;
  }
  const char* sid = std::getenv("VARN_STEP_ID");
  if (!sid) {
    std::fprintf(log_out, "%s: VARN_STEP_ID is not set! Cannot continue!\n", program.c_str());
    return -1;
  }
  vnspawn::Parsed p;
  if (mode != vnspawn::SSHD) {
    p = vnspawn::parseRest(line.rest);
    if (p.wrong) {
      std::fprintf(log_out, "%s: Error processing arguments.  Cannot continue!\n", program.c_str());
      return -1;
    }
    if (vnspawn::isKill(p.command)) return 0;
  }
  void* handle = nullptr;
  VnError* err = nullptr;
  int port = 9611;
  if (vnr_init_resmgr(VNR_API_VERSION, &handle, &err) == 0 && ResourceManagerApiProcess::theResourceManagerApiProcess)
    port = ResourceManagerApiProcess::theResourceManagerApiProcess->startd_port;
  delete err;
  if (mode == vnspawn::SSHD) {
    int r = vnspawn::spawnSshd(line.host, port, sid);
    if (std::getenv("VN_COMMAND_DEBUG"))
      std::fprintf(log_out, "%s - DEBUG - The sshd process is started on host %s, listening on port %d.\n",
                   program.c_str(), line.host.c_str(), r);
    std::printf("%d", r);
    std::fflush(stdout);
    return 0;
  }
  if (std::getenv("VN_COMMAND_DEBUG"))
    std::fprintf(log_out, "%s - DEBUG - host: %s, step_id: %s COMMAND: %s\n", program.c_str(), line.host.c_str(), sid,
                 p.command.c_str());
  // Descriptor 0 is in use before any socket is made.
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull > 0) ::close(devnull);
  int fd = vnspawn::spawnTask(line.host, port, sid, p.command, mode == vnspawn::STDIO ? 1 : 0, int(getppid()));
  if (fd < 0) {
    std::string m = vnspawn::spawnMessage(program, fd, line.host);
    if (m.empty()) m = program + ": The task could not be started on " + line.host + " (" + std::to_string(fd) + ").\n";
    std::fputs(m.c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  long n = vnspawn::transferToStdout(fd);
  if (std::getenv("VN_COMMAND_DEBUG"))
    std::fprintf(log_out, "%s - DEBUG - %ld bytes of std i/o received from host %s. The file descriptor is = %d.\n",
                 program.c_str(), n, line.host.c_str(), fd);
  ::close(fd);
  return 0;
}
