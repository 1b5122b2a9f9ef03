// Spawn: what vnspawn decides from its name and command line, and its
// exchange with a node of the running step.
// Input:  argument 0 (vnspawn, vnspawn.stdio or vnspawn.sshd), the
//         arguments as a remote shell takes them (options -l user, -n, -q,
//         -x, the host, the command), VARN_STEP_ID.
// Action: findHost skips, among the first four arguments, -q, -n, -x (one
//         argument each) and -l with its value; the next is the host.
//         spawnTask asks the host's node daemon to pass the connection to
//         the step's starter (167), answers the manager's pid when the
//         starter asks for it (the master's machine), sends the command and
//         the IO flag and reads the result: a descriptor on which the task's
//         output comes, or -2 (no node daemon), -7 (no task READY), -8 (no
//         such step), -9 (the step has ended), -14 (refused).
// Caveat: only a first command word that is exactly "kill" makes the
//         command a no-op.  The answers are read straight off the socket,
//         a record at a time, so that no byte of the task's output is taken
//         by a buffer.
#pragma once

#include <string>
#include <vector>

namespace vnspawn {

enum Mode { RUN = 0, STDIO = 1, SSHD = 2, BAD_NAME = -1 };
Mode modeOf(const std::string& argv0);

struct Line {
  std::string host;
  std::vector<std::string> rest;  // the arguments but the host
  bool no_host = false;
};
// The host among the arguments (argv[1..]).
Line findHost(const std::vector<std::string>& args);

struct Parsed {
  bool wrong = false;
  std::string command;  // each word followed by one blank
};
// The options left after the host ("+l:nqx"), then the command.
Parsed parseRest(const std::vector<std::string>& rest);
// Whether the command is the launcher's no-op (first word "kill").
bool isKill(const std::string& command);

// The task's connection (>= 0) or a negative code.
int spawnTask(const std::string& host, int port, const std::string& step_id, const std::string& command,
              int stdio_flag, int manager_pid);
// The port of an SSH daemon of the step on `host` (241), or a negative
// code (-2 when the node daemon cannot be reached or serves none).
int spawnSshd(const std::string& host, int port, const std::string& step_id);
// Copies `fd` to descriptor 1 until its end; the bytes copied.
long transferToStdout(int fd);
// The message for a negative code ("" for none of the four).
std::string spawnMessage(const std::string& program, int code, const std::string& host);

}  // namespace vnspawn
