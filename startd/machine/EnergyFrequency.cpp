// EnergyFrequency: see EnergyFrequency.h.
#include "startd/machine/EnergyFrequency.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/process/TrustedProgram.h"
#include "lib/util/VnEnergyUtil.h"
#include "startd/machine/RootProgram.h"

// Runs an external program with a pipe for its output, turns the first line into a frequency and
// applies that to the CPUs, with the nominal frequency as the fallback. programFrequency spawns,
// reads and reaps under one deadline counted from a single start time; set_freq_by_ext_progam
// calls it and then makes the change. cal_gips_gbs is separate arithmetic on counter values and
// shares no state with them.
extern char** environ;

namespace startd {

namespace EnergyFrequency {

namespace {

constexpr const char* kFn = "int StartdStep::set_freq_by_ext_progam()";

long long msSince(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// A decimal number at the start of the line (blanks before it allowed), or
// -1.
int leadingNumber(const std::string& line) {
  const char* p = line.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old value would
  // reject a good number.
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  // Text after the digits is ignored: "2400 MHz" gives 2400. "fast", "0" and "-5" give -1.
  if (end == p || errno || v < 1 || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

}  // namespace

int programFrequency(const std::string& program, const std::string& energy_tag, int timeout_seconds) {
  if (program.empty()) return -1;
  dprintfx(D_FULLDEBUG, "%s: cmd_buf: %s.\n", kFn, program.c_str());
  const std::string path = trusted::onPath(program);
  std::string why;
  if (path.empty() || !RootProgram::trusted(path, why)) {
    dprintfx(D_ALWAYS, "%s: The energy frequency program %s is not run: %s.\n", kFn, program.c_str(),
             path.empty() ? "not found" : why.c_str());
    return -1;
  }
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of other programs the daemon may start meanwhile; a stray
  // copy of the write end would hold back the end of output.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // The environment of the daemon plus the tag.
  std::vector<std::string> env_store;
  // An inherited VNENERGYTAGINFO is left out so that the program finds exactly one, with this
  // step's tag.
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("VNENERGYTAGINFO=", 0) != 0) env_store.emplace_back(*e);
  env_store.push_back("VNENERGYTAGINFO=" + energy_tag);
  std::vector<char*> envp;
  // The pointers are taken only once env_store is complete, since growing the vector may move its
  // strings.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = -1;
  // The daemon's own write end is closed straight after the spawn, whether or not it worked: while
  // it is open, read() cannot report the end of output.
  const int rc = RootProgram::spawn(path, argv, envp.data(), fds[1], pid);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  // The first line, at most 1024 bytes, read within the time limit.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::string line;
  bool killed = false;
  char buf[1024];
  for (;;) {
    // The time left is worked out anew on each turn, so a program that prints slowly cannot
    // stretch the limit. A limit of 0 or less has run out at once.
    const long long left = timeout_seconds * 1000LL - msSince(start);
    if (left <= 0) {
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int pr = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    // A read may end anywhere in the line, so pieces are gathered until a newline or 1024 bytes.
    // With 1000 bytes held, a read of 500 makes 1500, which ends the loop and is cut to 1023
    // below.
    if (line.size() < sizeof buf) line.append(buf, static_cast<size_t>(n));
    if (line.find('\n') != std::string::npos || line.size() >= sizeof buf) break;
  }
  ::close(fds[0]);
  if (line.size() > sizeof buf - 1) line.resize(sizeof buf - 1);
  const size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl);
  // Wait for it to end, within what is left of the limit.
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    // killed is already true when the read loop ran out of time. The waitpid above still goes
    // first, so a program that has ended by then is only reaped, but the result stays -1.
    if (killed || msSince(start) >= timeout_seconds * 1000LL) {
      if (!killed)
        dprintfx(D_ALWAYS, "%s: The energy frequency program %s ran past %d seconds and is killed.\n", kFn,
                 program.c_str(), timeout_seconds);
      killed = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return killed ? -1 : leadingNumber(line);
}

int set_freq_by_ext_progam(const std::string& program, const std::string& energy_tag, int timeout_seconds) {
  int freq = programFrequency(program, energy_tag, timeout_seconds);
  // A program that gave no frequency does not fail the call; -1 is returned only when
  // set_all_cpu_freqs reports nothing set.
  if (freq < 1) {
    dprintfx(D_ALWAYS, "%s: Failed to set frequency by the external program, set nominal frequency by default.\n",
             kFn);
    freq = VnEnergyUtil::get_nominal_freq(0);
  }
  dprintfx(D_ALWAYS, "%s: Current freq = %d, need to set node frequency to %d.\n", kFn,
           VnEnergyUtil::get_current_frequency(0), freq);
  const int set = VnEnergyUtil::set_all_cpu_freqs(freq);
  dprintfx(D_ALWAYS, "%s: After set, current freq = %d.\n", kFn, VnEnergyUtil::get_current_frequency(0));
  return set > 0 ? freq : -1;
}

Figures cal_gips_gbs(const Counters& c, int elapse_time, int threads, int nominal_freq) {
  static const char* fn = "int StartdStep::cal_gips_gbs()";
  dprintfx(D_FULLDEBUG | D_ERROR, "CORE peroformance counters:\n");
  dprintfx(D_FULLDEBUG | D_ERROR, "    UNHALTED_CORE_CYCLES    = %f\n", c.unhalted_core_cycles);
  dprintfx(D_FULLDEBUG | D_ERROR, "    INSTRUCTIONS_RETIRED    = %f\n", c.instr_ret);
  dprintfx(D_FULLDEBUG | D_ERROR, "UNCORE peroformance counters:\n");
  dprintfx(D_FULLDEBUG | D_ERROR, "    UNC_LLC_MISS:READ       = %f\n", c.mem_read);
  dprintfx(D_FULLDEBUG | D_ERROR, "    UNC_QMC_WRITES:FULL_ANY = %f\n", c.write_full);
  dprintfx(D_FULLDEBUG | D_ERROR, "\nelapse_time = %d, cpu threads = %d, norminal freq = %d\n\n", elapse_time,
           threads, nominal_freq);
  Figures f;
  double readBW = 0, writeBW = 0;
  if (c.instr_ret != 0) {
    f.cpi = c.unhalted_core_cycles / c.instr_ret;
  } else {
    dprintfx(D_ALWAYS, "%s: no instructions were counted: cpi and gips are 0.\n", fn);
  }
  // Reads of 6e11 and writes of 3e11 over 60 seconds give 10 + 5, so gbs is 15.
  if (elapse_time != 0) {
    writeBW = c.write_full / elapse_time / 1000000000.0;
    readBW = c.mem_read / elapse_time / 1000000000.0;
    f.gbs = readBW + writeBW;
  } else {
    dprintfx(D_ALWAYS, "%s: the elapsed time is 0: gbs is 0.\n", fn);
  }
  if (f.cpi != 0) {
    // The product is formed as long long because 1000 threads times 2600000 already exceeds an
    // int. With 32 threads, 2600000 and a cpi of 2, gips is 83200000 / 2 / 10^6 = 41.6.
    f.gips = static_cast<double>(static_cast<long long>(threads) * nominal_freq) * (1 / f.cpi) / 1000000.0;
  } else if (c.instr_ret != 0) {
    dprintfx(D_ALWAYS, "%s: no cycles were counted: gips is 0.\n", fn);
  }
  dprintfx(D_FULLDEBUG | D_ERROR, "cpi = %f, readBW = %f, writeBW = %f\n", f.cpi, readBW, writeBW);
  dprintfx(D_ALWAYS | D_ERROR, "gips = %f, gbs = %f\n", f.gips, f.gbs);
  return f;
}

}  // namespace EnergyFrequency

}  // namespace startd
