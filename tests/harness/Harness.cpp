// Harness: see Harness.h.
#include "tests/harness/Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/net/NetCredential.h"

namespace harness {

std::string program(const std::string& name) {
#ifdef VARN_BUILD_DIR
  const std::string build = VARN_BUILD_DIR;
#else
  const std::string build = ".";
#endif
  for (const char* sub : {"/tests/", "/platform/vnpeer/", "/"}) {
    std::string p = build + sub + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return build + "/" + name;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/varn-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
  for (const char* sub : {"spool", "log", "execute", "comm"})
    std::filesystem::create_directories(path_ + "/" + sub);
}

TempDir::~TempDir() {
  std::error_code ec;
  if (path_.rfind("/tmp/varn-test-", 0) == 0) std::filesystem::remove_all(path_, ec);
}

namespace {

// The kernel hands out the local ports of outgoing connections from its
// ephemeral range; a test port taken from there can be grabbed by somebody's
// connect() between the pick and the daemon's bind.  Test ports therefore come
// from below that range.
void portRange(int& lo, int& hi) {
  int eph_lo = 32768, eph_hi = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  if (in) in >> eph_lo >> eph_hi;
  if (eph_lo > 12000) {
    lo = 10000;
    hi = eph_lo - 1;
  } else {
    lo = eph_hi + 1;
    hi = 65535;
  }
}

bool bindable(int type, const char* address, int port) {
  int f = ::socket(AF_INET, type, 0);
  if (f < 0) return false;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  inet_pton(AF_INET, address, &b.sin_addr);
  b.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(f, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
  ::close(f);
  return ok;
}

// How long a port handed out stays taken after its taker is gone: time
// enough for the daemons of a cluster written by mkcluster to bind it.
constexpr long long kPortLeaseSeconds = 120;

// A port handed to one test process is claimed with a lock on a file named
// after it, held until that process exits, so tests running side by side
// never get the same number.  The file also holds a lease (the time until
// which the port stays taken): scripts/mkcluster, which exits before its
// daemons bind, leaves one behind, and a port whose lease runs is skipped
// here as it is there.
bool claim(int port) {
  const char* dir = "/tmp/varn-test-ports";
  ::mkdir(dir, 01777);
  std::string path = std::string(dir) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock folder: the bind checks still apply
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  char text[32] = {0};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  long long until = n > 0 ? std::atoll(text) : 0;
  long long now = static_cast<long long>(::time(nullptr));
  if (until > now) {
    ::close(fd);
    return false;
  }
  std::string lease = std::to_string(now + kPortLeaseSeconds) + "\n";
  // Without the lease the lock alone still guards the port while this
  // process runs.
  bool leased = ::ftruncate(fd, 0) == 0 &&
                ::pwrite(fd, lease.data(), lease.size(), 0) == static_cast<ssize_t>(lease.size());
  (void)leased;
  return true;  // fd stays open (and locked) for the life of the process
}

}  // namespace

int freePort(const std::string& address) {
  int lo = 0, hi = 0;
  portRange(lo, hi);
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(lo, hi);
  for (int attempt = 0; attempt < 500; ++attempt) {
    int port = pick(rng);
    if (!bindable(SOCK_STREAM, address.c_str(), port)) continue;
    // The same port must be free on every loopback address the tests use,
    // for streams and datagrams alike.
    bool free_everywhere = true;
    for (const char* other : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      if (!bindable(SOCK_STREAM, other, port) || !bindable(SOCK_DGRAM, other, port)) {
        free_everywhere = false;
        break;
      }
    }
    if (free_everywhere && claim(port)) return port;
  }
  return -1;
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

FullListener::FullListener(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0)
    return;
  // Two connections fill a queue of length 0 (the kernel takes one more
  // than the length asked for).
  for (int& f : fillers_) {
    f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (f >= 0) (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ok_ = true;
}

void FullListener::close() {
  for (int& f : fillers_) {
    if (f >= 0) ::close(f);
    f = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Process::Process(const std::vector<std::string>& argv, const std::string& output) {
  // Everything the child needs is made before the fork: a test that starts
  // programs from several threads at once forks while other threads may
  // hold the allocator's locks, and the child then calls only what is safe
  // after a fork (no allocation).
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* out = output.c_str();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A process group of its own: a signal the program sends to its own
    // group (kill(0, ...)) never reaches the test and the run above it.
    ::setpgid(0, 0);
    int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
}

Process::~Process() { stop(2000); }

Process::Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    stop(2000);
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  if (running()) ::kill(pid_, sig);
}

int Process::wait(int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

void Process::stop(int grace_ms) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (wait(grace_ms) == -1 && running()) {
    ::kill(pid_, SIGKILL);
    wait(5000);
  }
}

bool waitForPort(const std::string& address, int port, int timeout_ms) {
  return waitFor(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout_ms);
}

bool waitForUnixSocket(const std::string& path, int timeout_ms) {
  return waitFor(
      [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout_ms);
}

bool waitFor(const std::function<bool()>& cond, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fileContains(const std::string& path, const std::string& text) {
  return readFile(path).find(text) != std::string::npos;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

int countLines(const std::string& path, const std::string& text) {
  std::istringstream in(readFile(path));
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

int run(const std::vector<std::string>& argv, std::string& output, int timeout_ms) {
  char tmpl[] = "/tmp/varn-run-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  int rc;
  {
    Process p(argv, tmpl);
    int st = p.wait(timeout_ms);
    rc = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  }
  output = readFile(tmpl);
  ::unlink(tmpl);
  return rc;
}

bool mungeRunning() {
  return netcred::available();
}

std::map<std::string, std::string> mkcluster(const std::string& dir, const std::vector<std::string>& sets,
                                             bool release) {
  std::vector<std::string> argv = {"/bin/bash", std::string(VARN_SOURCE_DIR) + "/scripts/mkcluster", dir};
  if (release) {
    argv.push_back("--release");
    argv.push_back(VARN_BUILD_DIR);
  }
  for (const std::string& s : sets) {
    argv.push_back("--set");
    argv.push_back(s);
  }
  std::string out;
  std::map<std::string, std::string> v;
  if (run(argv, out) != 0) return v;
  std::istringstream lines(out);
  std::string l;
  while (std::getline(lines, l)) {
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string val = l.substr(eq + 1);
    if (val.size() >= 2 && val.front() == '\'') val = val.substr(1, val.size() - 2);
    v[l.substr(0, eq)] = val;
  }
  return v;
}

Cluster::Cluster(const std::vector<std::string>& sets, bool release) : v(mkcluster(dir, sets, release)) {}

bool Cluster::administeredBy(const std::string& admin) const {
  passwd* pw = ::getpwnam(admin.c_str());
  if (!pw) return false;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  group* gr = ::getgrgid(gid);
  if (!gr) return false;
  const std::string gname = gr->gr_name;
  const std::string master = var("VARN_CONFIG_FILE");
  std::istringstream lines(readFile(master));
  std::string out;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("VarnUserid", 0) == 0)
      l = "VarnUserid = " + admin;
    else if (l.rfind("VarnGroupid", 0) == 0)
      l = "VarnGroupid = " + gname;
    out += l + "\n";
  }
  std::ofstream(master) << out;
  return ::chmod(dir.c_str(), 0755) == 0 && ::chown(var("EXECUTE").c_str(), uid, gid) == 0;
}

std::string Cluster::var(const std::string& key) const {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

std::string freezerMount() {
  std::ifstream mounts("/proc/mounts");
  std::string dev, dir, type, opts, line;
  while (std::getline(mounts, line)) {
    std::istringstream in(line);
    if (!(in >> dev >> dir >> type >> opts)) continue;
    if (type != "cgroup") continue;
    std::istringstream o(opts);
    for (std::string opt; std::getline(o, opt, ',');)
      if (opt == "freezer") return dir;
  }
  return "";
}

bool removeFreezerGroup(const std::string& group) {
  if (group.empty() || group.find('/') != std::string::npos || group == "." || group == "..") return true;
  const std::string mount = freezerMount();
  if (mount.empty()) return true;
  namespace fs = std::filesystem;
  const fs::path top = fs::path(mount) / group;
  std::error_code ec;
  if (!fs::is_directory(top, ec)) return true;
  // Deepest groups first.
  std::vector<fs::path> groups = {top};
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) groups.push_back(it->path());
  std::sort(groups.begin(), groups.end(),
            [](const fs::path& a, const fs::path& b) { return a.string().size() > b.string().size(); });
  for (const fs::path& g : groups) {
    std::ofstream(g / "freezer.state") << "THAWED\n";
    for (int attempt = 0; attempt < 50 && ::rmdir(g.c_str()) != 0 && errno == EBUSY; ++attempt) {
      std::ifstream procs(g / "cgroup.procs");
      for (std::string pid; std::getline(procs, pid);)
        if (!pid.empty()) std::ofstream(fs::path(mount) / "cgroup.procs") << pid << "\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return !fs::exists(top, ec);
}

}  // namespace harness
