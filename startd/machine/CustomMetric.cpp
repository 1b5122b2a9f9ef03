// CustomMetric: the custom metric command's exit code (see CustomMetric.h).
#include "startd/machine/CustomMetric.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "lib/log/dprintfx.h"
#include "lib/process/TrustedProgram.h"
#include "startd/machine/RootProgram.h"

// Splits the configured command into words, resolves the first to a file, has RootProgram check
// and start it, then polls the child until it ends or its time is up. Every failure returns 1,
// which a caller cannot tell from a command that itself exits with 1.
extern char** environ;

namespace startd {

namespace CustomMetric {

namespace {
const char* const kFn = "int StartdMachine::forkCustomMetric(char*)";
}  // namespace

// Quotes switch a mode and are dropped, so they may sit inside a word: a"b c"d becomes the one
// word ab cd. in_word is kept apart from word so that "" still yields an empty argument. A
// backslash is copied like any other character.
bool makeArgs(const std::string& command, std::vector<std::string>& args) {
  args.clear();
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : command) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
      if (in_word) args.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return false;
  if (in_word) args.push_back(word);
  return !args.empty();
}

int forkCustomMetric(const char* command, int timeout_seconds) {
  std::vector<std::string> args;
  if (!command || !makeArgs(command, args)) return 1;
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // It runs as root: only a program nobody else could change.  A name
  // without a folder is found on PATH here, and that file is what runs.
  std::string why;
  std::string program = trusted::onPath(args[0]);
  if (program.empty()) {
    dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", kFn, command);
    return 1;
  }
  if (!RootProgram::trusted(program, why)) {
    dprintfx(D_ALWAYS, "%s:The custom metric program %s is not run: %s.\n", kFn, program.c_str(), why.c_str());
    return 1;
  }
  dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", kFn, command);
  // Its own process group, so a time-out also ends what it started.
  pid_t pid = -1;
  if (RootProgram::spawn(program, argv.data(), environ, -1, pid) != 0) {
    dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", kFn, command);
    return 1;
  }
  dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", kFn, command, static_cast<int>(pid));

  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  for (;;) {
    // WNOHANG keeps the loop free to check the clock between the 10 ms pauses. A timeout_seconds
    // of 0 or less means no limit.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return 1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (timeout_seconds > 0 && elapsed_ms >= timeout_seconds * 1000LL) {
      dprintfx(D_ALWAYS, "%s:Custom Metric Process Command =%s ran past %d seconds and is killed\n", kFn, command,
               timeout_seconds);
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it collects the child so that
      // no zombie stays behind.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return 1;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (!WIFEXITED(status)) return 1;
  int value = WEXITSTATUS(status);
  dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", kFn, value);
  return value;
}

}  // namespace CustomMetric

}  // namespace startd
