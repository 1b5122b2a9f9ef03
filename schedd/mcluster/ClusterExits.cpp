/*
 * Runs the site's installation exits and the vnq query as child processes under the
 * administrator's identity, and turns what they print into a result or a message for the user. An
 * exit is started through a small shell command, vnq directly from an argument vector. Both then
 * go through drainChild, which collects the two output streams up to a limit and reaps the child.
 * The callers look at the time limit first and then at the output or exit code. Failures come back
 * as return values with a text in the caller's string, and details go to the log.
 */
#include "schedd/mcluster/ClusterExits.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "lib/log/dprintfx.h"
#include "lib/process/UserIds.h"
#include "lib/ui/VnrApi.h"

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first call only measures, the second writes into a string of that
// size. The first pass uses up `ap`, hence the copy in `aq`. A format error gives an empty string.
std::string fmt(const char* f, ...) {
  va_list ap;
  va_start(ap, f);
  va_list aq;
  va_copy(aq, ap);
  int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, f, aq);
  va_end(aq);
  return s;
}

// Copies the text, cut to 127 characters, because a later strerror call may overwrite the buffer
// it returns.
std::string errText(int e) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s", std::strerror(e));
  return buf;
}

// Writes an exit's error output to the log, line by line, under `label`.
void reportStdErr(const std::string& err, const char* label) {
  size_t at = 0;
  while (at < err.size()) {
    size_t nl = err.find('\n', at);
    std::string line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // Control characters, tabs included, become '?', so that an exit's output cannot break up or
    // forge log lines. Bytes from 0x80 up pass unchanged.
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    dprintfx(D_ALWAYS, "%s: %s\n", label, line.c_str());
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
}

// Logs that `program`, run for `caller`, was killed at the time limit.
void reportTimeLimit(const char* caller, const std::string& program) {
  dprintfx(D_ALWAYS, "(VODEVA) %s: %s did not end within %d seconds; it was killed.\n", caller, program.c_str(),
           mcluster::exitTimeLimit());
}

void closeAll(int fds[3]) {
  for (int i = 0; i < 3; ++i)
    if (fds[i] >= 0) {
      ::close(fds[i]);
      // Marked as closed, so a second pass skips it and does not close a descriptor number that
      // has since been reused.
      fds[i] = -1;
    }
}

}  // namespace

// ---- the processes

VarnProcess::VarnProcess(const std::string& admin) {
  // The identity is taken over only if the lookup succeeds and the result is known. Otherwise no
  // credential is set, and the callers find out through usable() before they start anything.
  if (admin_.getCredentials(admin.c_str()) == ProcessIdentity::CRED_OK && admin_.known()) {
    uid = static_cast<int>(admin_.uid);
    gid = static_cast<int>(admin_.gid);
    setCredential(admin_);
  }
}

VarnProcess::~VarnProcess() { stopDelivery(); }

int VarnProcess::initialize() {
  // Effective root is regained only where the real user is root. A process whose real user is
  // someone else returns 0 with its ids unchanged.
  if (::geteuid() != 0 && ::getuid() == 0 && ::seteuid(0) != 0) {
    char line[96];
    int n = std::snprintf(line, sizeof line, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
    if (n > 0) (void)!::write(2, line, static_cast<size_t>(n));
    return -1;
  }
  return 0;
}

void VarnProcess::init_failure() {
  static const char text[] = "Error: cannot take the administrator's identity.\n";
  (void)!::write(2, text, sizeof text - 1);
}

VodevaVarnProcess::~VodevaVarnProcess() { stopDelivery(); }

// With path /x/exit and arguments j1 and 2 the command is: sh -c 'exec "$@"' sh /x/exit j1 2. The
// second sh fills $0, so the path becomes $1. The quoted "$@" passes each argument as one word, so
// blanks or shell characters in a name are not interpreted. exec replaces the shell, so a signal
// sent to the child's process id reaches the exit itself.
int VodevaVarnProcess::openExit(int fds[3], const std::string& exit_path, const std::vector<std::string>& args) {
  if (!usable()) {
    // Callers report errno after a negative return, so this path has to set one too.
    errno = ESRCH;
    return -1;
  }
  // The program and its arguments are the shell's positional parameters.
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\"", "sh", exit_path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> v;
  // These pointers refer into the strings of `argv`, which must therefore stay unchanged until
  // open has returned.
  for (std::string& s : argv) v.push_back(s.data());
  v.push_back(nullptr);
  return open(nullptr, fds, "/bin/sh", v.data());
}

namespace mcluster {

// Takes the exit code from bits 8 to 15 of the wait status and reads values above 128 as negative:
// status 0xff00 gives 255 and so -1, while 128 stays 128. A signal is not visible here; it is in
// the low seven bits.
int ChildOutput::exitCode() const {
  int code = (status >> 8) & 0xff;
  return code > 128 ? code - 256 : code;
}

// The environment variable can only shorten the limit. "5" gives 5 seconds; "5s", an empty text, 0
// or a number above kExitTimeLimit gives kExitTimeLimit, as does an overflowing number, for which
// strtol returns its extreme value.
int exitTimeLimit() {
  const char* v = std::getenv("VARN_TEST_EXIT_TIME_LIMIT");
  if (!v || !*v) return kExitTimeLimit;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 1 || n > kExitTimeLimit) return kExitTimeLimit;
  return static_cast<int>(n);
}

// Reads both pipes until each reaches its end or the time limit passes, then closes what is left
// and reaps the child. The descriptors in `fds` are taken over: all three are -1 afterwards.
ChildOutput drainChild(Process& p, int fds[3], size_t out_max, size_t err_max) {
  ChildOutput r;
  // The child gets no input: closing this end first lets a program that reads its standard input
  // see end of file instead of waiting.
  if (fds[0] >= 0) {
    ::close(fds[0]);
    fds[0] = -1;
  }
  // A fixed deadline on the steady clock: output that keeps trickling in does not extend it, and a
  // change of the system time does not move it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(exitTimeLimit());
  char buf[8192];
  while (fds[1] >= 0 || fds[2] >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      // Killed, and its pipes closed: a program it started that keeps them
      // open holds nobody.
      r.timed_out = true;
      (void)p.kill(SIGKILL);
      break;
    }
    pollfd pf[2];
    int n = 0;
    // Maps a poll slot back to its pipe. Once standard output is closed, slot 0 holds standard
    // error, so the slot number alone would not tell the two apart.
    int which[2];
    for (int i = 1; i <= 2; ++i)
      if (fds[i] >= 0) {
        pf[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    // One wait lasts at most 60000 ms, which also keeps the value within an int. With 90000 ms
    // left, poll may return 0 after 60000; no slot has events then, and the loop computes the
    // remaining time anew.
    if (::poll(pf, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 60000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR count as readable too, because it is the read that drains the last
      // bytes and then reports the end of the pipe.
      if (!(pf[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = which[k];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      std::string& into = i == 1 ? r.out : r.err;
      size_t max = i == 1 ? out_max : err_max;
      // Output beyond the limit is read but dropped, since a child facing a full pipe would block.
      // With a limit of 8192, 8000 bytes stored and 500 read, 192 are kept.
      if (into.size() < max) into.append(buf, std::min(static_cast<size_t>(got), max - into.size()));
    }
  }
  closeAll(fds);
  r.status = p.wait(-1);
  return r;
}

std::string firstLine(const std::string& out) {
  std::string s = out.substr(0, out.find('\n'));
  // The buffer the answer is read into is zeroed: a NUL ends it too.
  return s.substr(0, s.find('\0'));
}

// Tests with the effective ids (AT_EACCESS). Existence comes first, so a missing file shows up as
// such in errno, which the callers read right after a failure.
int accessTest(const std::string& path) {
  for (int mode : {F_OK, R_OK, X_OK})
    if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) != 0) return -1;
  return 0;
}

int checkClusterMetric(const std::string& path, const std::string& job_id, std::string& message) {
  dprintfx(D_MCLUSTER, "(VODEVA) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
  if (path.empty()) {
    message = fmt("%s6317-828 The job %s requested %s decision, but the cluster is not configured for %s.\n",
                  "vnsubmit: ", job_id.c_str(), "cluster_metric", "CLUSTER_METRIC");
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s", "processClusterMetric", message.c_str());
    return 3;
  }
  if (accessTest(path) != 0) {
    // Saved at once, because the calls that build and log the message may change errno.
    int e = errno;
    std::string text = errText(e);
    dprintfx(D_ALWAYS,
             "(VODEVA) processClusterMetric: Cannot access cluster metric installation exit %s. Job not submitted, "
             "errno=%d [%s].\n",
             path.c_str(), e, text.c_str());
    message = fmt("%s6317-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "vnsubmit: ",
                  "cluster_metric", path.c_str(), e, text.c_str());
    return 3;
  }
  return 0;
}

// Does not test the path itself; checkClusterMetric does that and words the message for it.
// `chosen` is written only when 0 is returned.
int runClusterMetric(const std::string& admin, const std::string& path, const std::string& job_id,
                     const std::vector<std::string>& clusters, std::string& chosen, std::string& message) {
  const std::string failed =
      fmt("%s6317-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
          "vnsubmit: ", job_id.c_str(), "cluster_metric", "cluster_metric");
  // The exit receives the job identifier, the number of clusters and then their names: for
  // clusters a and b the arguments are the identifier, 2, a, b.
  std::vector<std::string> args = {job_id, std::to_string(clusters.size())};
  args.insert(args.end(), clusters.begin(), clusters.end());
  VodevaVarnProcess p(admin);
  int fds[3] = {-1, -1, -1};
  if (p.openExit(fds, path, args) < 0) {
    int e = errno;
    std::string text = errText(e);
    dprintfx(D_ALWAYS, "(VODEVA) %s: Process::open failed to spawn %s, errno=%d [%s].\n", "metricProcess",
             path.c_str(), e, text.c_str());
    message = failed;
    return -1;
  }
  if (dprintf_flag_is_set(D_MCLUSTER)) {
    std::string list;
    for (const std::string& c : clusters) list += c + " ";
    dprintfx(D_MCLUSTER, "(VODEVA) metricProcess: invoked program %s with jobid %s, size %s, cluster list : %s\n",
             path.c_str(), job_id.c_str(), args[1].c_str(), list.c_str());
  }
  ChildOutput r = drainChild(p, fds, 8192, 8192);
  reportStdErr(r.err, "Cluster Metric");
  if (r.timed_out) {
    reportTimeLimit("metricProcess", path);
    message = failed;
    return -1;
  }
  std::string answer = firstLine(r.out);
  if (!answer.empty()) dprintfx(D_ALWAYS, "(VODEVA) metricProcess: metric returned cluster %s.\n", answer.c_str());
  int code = r.exitCode();
  dprintfx(code != 0 ? D_ALWAYS : D_MCLUSTER, "(VODEVA) metricProcess: metric program exited with %d\n", code);
  // The exit code is judged before the answer, so a name printed by a program that then failed is
  // not used.
  if (code != 0) {
    message = failed;
    return -1;
  }
  if (answer.empty()) {
    message = fmt("%s The %s installation exit returned NULL cluster name.\n", "vnsubmit: ", "cluster_metric");
    return -1;
  }
  chosen = answer;
  return 0;
}

// Returns 0 with the name in `mapped`, or -1 with a text in `message`. `mapped` is filled before
// the exit code is judged, so it counts only when 0 is returned.
int userMapperProcess(const std::string& admin, const std::string& path, const std::string& user,
                      const std::string& cluster, std::string& mapped, std::string& message) {
  if (accessTest(path) != 0) {
    int e = errno;
    message = fmt("%s6317-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n", "",
                  "cluster_user_mapper", path.c_str(), e, errText(e).c_str());
    dprintfx(D_ALWAYS, "%s", message.c_str());
    return -1;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) userMapperProcess: Invoking user mapper installation exit: %s \n", path.c_str());
  VodevaVarnProcess p(admin);
  int fds[3] = {-1, -1, -1};
  if (p.openExit(fds, path, {user, cluster, "1"}) < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "(VODEVA) %s: Process::open failed to spawn %s, errno=%d [%s].\n", "userMapperProcess",
             path.c_str(), e, errText(e).c_str());
    message = fmt("%s6317-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
                  "invoking the user mapper installation exit.\n",
                  "", user.c_str(), cluster.c_str());
    return -1;
  }
  ChildOutput r = drainChild(p, fds, 8192, 8192);
  reportStdErr(r.err, "Cluster User Mapper");
  if (r.timed_out) {
    reportTimeLimit("userMapperProcess", path);
    message = fmt("%s6317-830 User mapping was requested for user name %s on cluster %s, but an error occurred "
                  "invoking the user mapper installation exit.\n",
                  "", user.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "%s", message.c_str());
    return -1;
  }
  bool failed = false;
  if (r.out.empty()) {
    message = fmt("%s6317-831 The Schedd did not receive the mapped user name from the user mapper program %s.\n", "",
                  path.c_str());
    dprintfx(D_ALWAYS, "%s", message.c_str());
    failed = true;
  } else {
    mapped = firstLine(r.out);
    dprintfx(D_ALWAYS, "(VODEVA) userMapperProcess: User mapper exit mapped user name %s from cluster %s to user name %s.\n",
             user.c_str(), cluster.c_str(), mapped.c_str());
  }
  int code = r.exitCode();
  // In the wait status the low seven bits are the signal and 0x80 marks a core dump: status 0x8b
  // is logged as termsig 11, coredump 1, retcode 0.
  dprintfx(D_ALWAYS, "(VODEVA) User Mapper program %s completed, termsig = %d, coredump = %d, retcode = %d\n",
           path.c_str(), r.status & 0x7f, (r.status & 0x80) ? 1 : 0, code);
  // Only a negative code, that is an exit value above 128, fails here: 255 becomes -1 and fails, 1
  // does not. With no output the earlier message stands and is not replaced by this one.
  if (code < 0 && !failed) {
    message = fmt("%s6317-832 The user mapper program %s failed with rc = %d.\n", "", path.c_str(), code);
    dprintfx(D_ALWAYS, "%s", message.c_str());
    failed = true;
  }
  return failed ? -1 : 0;
}

// Splits the list at blanks and tabs and accepts it only if every word is a step identifier with a
// plain host name. A word with a leading dash is refused, since vnq could take it for an option.
// An empty or blank list gives false. After false, `ids` may still hold the words accepted before
// the bad one.
bool stepIdentifiers(const std::string& step_list, std::vector<std::string>& ids) {
  ids.clear();
  size_t at = 0;
  while (at < step_list.size()) {
    size_t b = step_list.find_first_not_of(" \t", at);
    if (b == std::string::npos) break;
    size_t e = step_list.find_first_of(" \t", b);
    std::string w = step_list.substr(b, e == std::string::npos ? std::string::npos : e - b);
    at = e == std::string::npos ? step_list.size() : e;
    std::string host;
    int job = 0, step = 0;
    if (w[0] == '-' || !ConvertToProcId(w.c_str(), host, job, step) || host.empty() || host[0] == '-') return false;
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    ids.push_back(w);
  }
  return !ids.empty();
}

// Returns EINVAL for a bad step list, -1 if vnq cannot be accessed, 1 if it cannot be started or
// runs past the limit, and 0 once it has ended. 0 does not mean that vnq succeeded: its exit code
// is only logged.
int vnqsProcess(const std::string& admin, const std::string& bin_dir, const std::string& step_list,
                const std::string& cluster, std::string& output) {
  dprintfx(D_MCLUSTER, "(VODEVA) vnqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n",
           cluster.c_str(), step_list.c_str());
  std::string program = bin_dir + "/vnq";
  // For messages and the log only; the child is started from the separate argument vector below.
  std::string line = program + " -s " + step_list;
  std::vector<std::string> ids;
  if (!stepIdentifiers(step_list, ids)) {
    output = fmt("%1$s6317-833 The ArgList creation returned the error %2$d while creating the argument list to "
                 "process the remote vnq command: %3$s. The vnq -s command failed for the remote node in cluster "
                 "%4$s.\n",
                 "vnq: ", EINVAL, line.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "%s", output.c_str());
    return EINVAL;
  }
  if (accessTest(program) != 0) {
    int e = errno;
    output = fmt("%1$s6317-834 The Schedd cannot access the Varnock vnq binary %2$s. The vnq -s command failed for "
                 "the remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                 "", program.c_str(), cluster.c_str(), e, errText(e).c_str());
    return -1;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) vnqsProcess: Invoking vnq as a child process: %s\n", line.c_str());
  // The "--" ends the options, so what follows is taken as step identifiers. No shell is involved,
  // and each identifier is an argument of its own.
  std::vector<std::string> argv = {program, "-s", "--"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  std::vector<char*> v;
  for (std::string& s : argv) v.push_back(s.data());
  v.push_back(nullptr);
  VarnProcess p(admin);
  int fds[3] = {-1, -1, -1};
  if (!p.usable() || p.open(nullptr, fds, program.c_str(), v.data()) < 0) {
    output = fmt("%1$s6317-835 %2$s was requested on cluster %3$s, but an error occurred invoking the vnq binary.\n",
                 "", line.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "%s", output.c_str());
    return 1;
  }
  ChildOutput r = drainChild(p, fds, kMaxQueryOutput, kMaxQueryOutput);
  if (r.timed_out) {
    reportTimeLimit("vnqsProcess", program);
    output = fmt("%1$s6317-835 %2$s was requested on cluster %3$s, but an error occurred invoking the vnq binary.\n",
                 "", line.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "%s", output.c_str());
    return 1;
  }
  // Error text follows all of the normal output, whatever order vnq wrote them in. Each part has
  // its own limit, so the result can reach twice kMaxQueryOutput.
  output = r.out + r.err;
  dprintfx(D_ALWAYS, "(VODEVA) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
           r.status & 0x7f, (r.status & 0x80) ? 1 : 0, r.exitCode());
  return 0;
}

}  // namespace mcluster
