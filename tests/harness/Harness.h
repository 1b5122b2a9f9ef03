// Harness: what the cross-program tests need to run real programs.
// Input:  a test's wish for a private cluster folder, ports and processes.
// Action: TempDir makes a folder (removed at the end) with the cluster's
//         sub-folders; freePort picks a port nobody listens on; Process
//         starts a program with an explicit argv (output to a file) and ends
//         only the process it started; waitForPort waits until a program
//         answers a connection; waitFor polls a condition up to a bound.
// Caveat: every wait is bounded and says so when it gives up; nothing
//         sleeps to wait for readiness.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace harness {

// The built program of that name (under the build tree).
std::string program(const std::string& name);

// The build tree's file at `rel` ("startd/Varn_startd").
inline std::string built(const std::string& rel) {
#ifdef VARN_BUILD_DIR
  return std::string(VARN_BUILD_DIR) + "/" + rel;
#else
  return rel;
#endif
}

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A one-machine cluster of a test's own: a temporary folder holding the
// configuration scripts/mkcluster writes (with `sets`, "KEY=VALUE" each),
// and the values it prints (ports, folders, the master configuration file).
// `release`: the cluster's programs are those of this build tree.
class Cluster {
 public:
  explicit Cluster(const std::vector<std::string>& sets = {}, bool release = false);
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  // A value mkcluster printed ("" when it printed none).
  std::string var(const std::string& key) const;
  // path of `name` in the cluster's folder
  std::string file(const std::string& name) const { return dir + "/" + name; }
  // Makes `admin` the cluster's administrator (VarnUserid, VarnGroupid its
  // group) and gives it the execute folder (the cluster's folder open to
  // it), as on an installed machine; to
  // be called before the daemons start.  False when the user is unknown.
  bool administeredBy(const std::string& admin) const;

  TempDir temp;
  const std::string dir = temp.path();
  std::map<std::string, std::string> v;
};

// A port free now for TCP and UDP on `address` and the other test loopback
// addresses, below the kernel's range for outgoing connections, and claimed
// for this process so that no other test process is handed it.
int freePort(const std::string& address = "127.0.0.1");

// The median of `v` (the mean of the middle two for an even count; 0 for
// none), for the benches' figures.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A TCP listener on 127.0.0.1 at a port the kernel picks, which never
// accepts nor answers: a peer's connection is made and then left alone.
// ok() is false when it could not be set up; closed at destruction.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// A TCP listener on 127.0.0.1 at `port` whose queue of accepted
// connections is full: a further connection to the port is neither made nor
// refused (its SYN is dropped; the caller's connect waits and tries again)
// until close(), after which a new listener on the port takes it.
class FullListener {
 public:
  explicit FullListener(int port);
  ~FullListener() { close(); }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool ok() const { return ok_; }
  void close();

 private:
  int fd_ = -1;
  int fillers_[2] = {-1, -1};
  bool ok_ = false;
};

class Process {
 public:
  Process() = default;
  // Starts argv[0] with `argv`, standard output and error to `output`, in
  // a process group of its own.
  Process(const std::vector<std::string>& argv, const std::string& output);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends `sig` to the process (only if it still runs).
  void signal(int sig);
  // Waits up to `timeout_ms` for the end; the exit status (as from waitpid)
  // or -1 when it did not end.
  int wait(int timeout_ms);
  // SIGTERM, then SIGKILL after `grace_ms`.
  void stop(int grace_ms = 5000);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits until a TCP connect to address:port succeeds (or a Unix socket at
// `path` when port is 0); false after `timeout_ms`.
bool waitForPort(const std::string& address, int port, int timeout_ms = 20000);
bool waitForUnixSocket(const std::string& path, int timeout_ms = 20000);

// Polls `cond` every few milliseconds until it holds; false after
// `timeout_ms`.
bool waitFor(const std::function<bool()>& cond, int timeout_ms = 20000);

std::string readFile(const std::string& path);
bool fileContains(const std::string& path, const std::string& text);
int countLines(const std::string& path, const std::string& text);
// How many times `needle` stands in `hay` (overlapping ones counted).
int count(const std::string& hay, const std::string& needle);
// Whether `needle` stands in `hay`.
inline bool has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Runs a program to its end (bounded); answers its exit code (or -1) and
// its standard output.
int run(const std::vector<std::string>& argv, std::string& output, int timeout_ms = 30000);

// Writes a one-machine cluster into `dir` with scripts/mkcluster (each of
// `sets` one --set KEY=VALUE) and answers the NAME=value lines it prints;
// empty when mkcluster fails.
std::map<std::string, std::string> mkcluster(const std::string& dir, const std::vector<std::string>& sets = {},
                                             bool release = false);

// Whether munged answers on this machine.
bool mungeRunning();

// The freezer hierarchy's mount point, "" when the machine has none.
std::string freezerMount();
// Removes the freezer group <mount>/<group> of a node daemon the test ran
// and every group below it, moving processes still in them to the root
// group first (a daemon killed by the test leaves its groups); true when
// none is left.  A group name with '/' or an empty one is left alone.
bool removeFreezerGroup(const std::string& group);
// Removes the freezer group when it goes out of scope: declare it before
// the processes that make the group, so it runs after they ended.
struct FreezerGroupCleanup {
  std::string group;
  explicit FreezerGroupCleanup(std::string g) : group(std::move(g)) {}
  FreezerGroupCleanup(const FreezerGroupCleanup&) = delete;
  FreezerGroupCleanup& operator=(const FreezerGroupCleanup&) = delete;
  ~FreezerGroupCleanup() { removeFreezerGroup(group); }
};

}  // namespace harness
