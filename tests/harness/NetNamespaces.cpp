// NetNamespaces: see NetNamespaces.h.
#include "tests/harness/NetNamespaces.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/harness/Harness.h"

namespace harness {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr const char* kLeaseDir = "/tmp/varn-netns";
constexpr int kCommandMs = 30000;

// Shared by available() and the constructor, so a probe and every set made in one process get
// different numbers in their names.
std::atomic<int> sets{0};

// Signal 0 delivers nothing and only tests for existence. An error other than ESRCH, such as
// EPERM, still means that the process exists. Pids of 0 and below are refused first, because
// kill() would take them as process groups.
bool alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// The pid in a name "<prefix><pid>-...", or 0.
int pidOf(const std::string& name, const std::string& prefix) {
  // With prefix "vb", both "vb123-0" and an added subnet's "vb123-0s1" give 123. A name with
  // another prefix, no dash or a non-digit before the dash gives 0, which removeStale() takes as
  // not its own and leaves alone.
  if (name.rfind(prefix, 0) != 0) return 0;
  size_t end = name.find('-', prefix.size());
  if (end == std::string::npos || end == prefix.size()) return 0;
  std::string digits = name.substr(prefix.size(), end - prefix.size());
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  return std::atoi(digits.c_str());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

bool NetNamespaces::usableWith(const std::vector<std::string>& users, std::string& why) {
  if (!available(why)) return false;
  if (!mungeRunning()) {
    why = "munged does not run";
    return false;
  }
  for (const std::string& u : users) {
    if (!::getpwnam(u.c_str())) {
      why = "no user " + u;
      return false;
    }
  }
  return true;
}

bool NetNamespaces::available(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return false;
  }
  if (::access(kIp, X_OK) != 0 || ::access(kUnshare, X_OK) != 0) {
    why = std::string("no ") + kIp + " or " + kUnshare;
    return false;
  }
  // Root and the two programs may still not be enough, for example in a restricted container, so a
  // real namespace is made and deleted again.
  std::string probe = "vntprobe" + std::to_string(::getpid()) + "-" + std::to_string(sets++);
  std::string out;
  bool ok = harness::run({kIp, "netns", "add", probe}, out, kCommandMs) == 0;
  harness::run({kIp, "netns", "del", probe}, out, kCommandMs);
  if (!ok) why = "cannot make a network namespace: " + out;
  return ok;
}

// The processes in namespace `ns` (by "ip netns pids").
static std::vector<int> pidsIn(const std::string& ns) {
  std::string out;
  std::vector<int> pids;
  // A failing command gives the same empty list as a namespace without processes.
  if (harness::run({kIp, "netns", "pids", ns}, out, kCommandMs) != 0) return pids;
  for (const std::string& l : lines(out)) {
    int pid = std::atoi(l.c_str());
    // atoi gives 0 for a line that is no number. Leaving out 0, 1 and this process keeps killIn()
    // from signalling a process group, init or the test itself.
    if (pid > 1 && pid != ::getpid()) pids.push_back(pid);
  }
  return pids;
}

// Signals the processes of one listing, then lists again until none is left or ten seconds have
// passed. The count is that of the first listing, whether or not the wait succeeded.
int NetNamespaces::killIn(const std::string& ns) {
  std::vector<int> pids = pidsIn(ns);
  for (int pid : pids) ::kill(pid, SIGKILL);
  if (!pids.empty()) harness::waitFor([&] { return pidsIn(ns).empty(); }, 10000);
  return int(pids.size());
}

std::vector<int> NetNamespaces::processes(size_t i) const {
  return i < machines_.size() ? pidsIn(machines_[i].ns) : std::vector<int>{};
}

int NetNamespaces::endProcesses(size_t i) { return i < machines_.size() ? killIn(machines_[i].ns) : 0; }

// The command goes through a shell unquoted, so its parts must hold no shell characters. Standard
// error is joined to the output to give error_ its text, and an error already noted is kept, since
// later failures are often only its consequences.
bool NetNamespaces::sh(const std::string& command) {
  std::string out;
  int rc = harness::run({"/bin/sh", "-c", command + " 2>&1"}, out, kCommandMs);
  if (rc != 0 && error_.empty()) error_ = command + ": " + out;
  return rc == 0;
}

// The maker's pid in each name decides: while that process lives its set is left alone, so tests
// running in parallel don't remove each other's namespaces.
void NetNamespaces::removeStale() {
  std::string out;
  harness::run({kIp, "netns", "list"}, out, kCommandMs);
  for (const std::string& l : lines(out)) {
    std::string name = l.substr(0, l.find(' '));
    int pid = pidOf(name, "vnt");
    if (pid == 0 || alive(pid)) continue;
    // Processes must go before the name does: deleting the name doesn't end them, and "ip netns
    // pids" could no longer find them by it.
    killIn(name);
    std::string ignored;
    harness::run({kIp, "netns", "del", name}, ignored, kCommandMs);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
  }
  harness::run({kIp, "-o", "link", "show", "type", "bridge"}, out, kCommandMs);
  for (const std::string& l : lines(out)) {
    // "12: vb123-0: <...>"
    size_t a = l.find(": ");
    if (a == std::string::npos) continue;
    size_t b = l.find(':', a + 2);
    // In "12: vb123-0: <...>" a is 2 and b is 11, so 7 characters from index 4 are taken:
    // "vb123-0".
    std::string name = l.substr(a + 2, b == std::string::npos ? std::string::npos : b - a - 2);
    int pid = pidOf(name, "vb");
    if (pid == 0 || alive(pid)) continue;
    std::string ignored;
    harness::run({kIp, "link", "del", name}, ignored, kCommandMs);
  }
}

NetNamespaces::NetNamespaces(int machines) {
  removeStale();
  // A subnet of this set's own.
  ::mkdir(kLeaseDir, 01777);
  // Takes the lowest number from 1 to 254 whose file can be locked without waiting. The lock, not
  // the file, is the lease: it ends when the descriptor closes, even if the process is killed, so
  // files left behind block nobody. O_CLOEXEC keeps started programs from holding it on.
  for (int n = 1; n < 255 && subnet_ < 0; ++n) {
    std::string f = std::string(kLeaseDir) + "/" + std::to_string(n);
    int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      subnet_ = n;
      lease_fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  // Returning here leaves the machine list and bridge_ empty, so the destructor finds nothing to
  // remove.
  if (subnet_ < 0) {
    error_ = "no free subnet";
    return;
  }
  // Linux allows interface names of 15 characters at most; the remainder keeps the counter to two
  // digits, as the tag is part of each link's name.
  tag_ = std::to_string(::getpid()) + "-" + std::to_string(sets++ % 100);
  bridge_ = "vb" + tag_;
  std::string net = "10.213." + std::to_string(subnet_) + ".";
  gateway_ = net + "1";
  gateway_host_ = "vn" + tag_ + "-gw";
  // The list is filled before anything is made, so the destructor also cleans up a set that failed
  // halfway. Machine 0 gets .2, as .1 is the bridge.
  for (int i = 0; i < machines; ++i)
    machines_.push_back({"vnt" + tag_ + "-" + std::to_string(i), "vn" + tag_ + "-m" + std::to_string(i),
                         net + std::to_string(i + 2)});
  std::string hosts = "127.0.0.1 localhost\n" + gateway_ + " " + gateway_host_ + "\n";
  for (const Machine& m : machines_) hosts += m.address + " " + m.host + "\n";

  ok_ = sh(std::string(kIp) + " link add " + bridge_ + " type bridge") &&
        sh(std::string(kIp) + " addr add " + gateway_ + "/24 dev " + bridge_) &&
        sh(std::string(kIp) + " link set " + bridge_ + " up");
  for (size_t i = 0; ok_ && i < machines_.size(); ++i) {
    const Machine& m = machines_[i];
    std::string outside = "vh" + tag_ + "-" + std::to_string(i), inside = "vp" + tag_ + "-" + std::to_string(i);
    std::string ip = kIp;
    // The inner end is renamed to eth0 only after its move, since that name may be taken in the
    // root namespace. Loopback is down in a new namespace and has to be brought up too.
    ok_ = sh(ip + " netns add " + m.ns) &&
          sh(ip + " link add " + outside + " type veth peer name " + inside) &&
          sh(ip + " link set " + inside + " netns " + m.ns) && sh(ip + " -n " + m.ns + " link set " + inside + " name eth0") &&
          sh(ip + " -n " + m.ns + " addr add " + m.address + "/24 dev eth0") &&
          sh(ip + " -n " + m.ns + " link set eth0 up") && sh(ip + " -n " + m.ns + " link set lo up") &&
          sh(ip + " link set " + outside + " master " + bridge_) && sh(ip + " link set " + outside + " up");
    if (ok_) {
      std::error_code ec;
      // "ip netns exec" mounts the files of this folder over those in /etc, which is how a program
      // on the machine sees its own hosts table.
      std::filesystem::create_directories("/etc/netns/" + m.ns, ec);
      std::ofstream("/etc/netns/" + m.ns + "/hosts") << hosts;
      std::ofstream("/etc/netns/" + m.ns + "/hostname") << m.host << "\n";
      // The stream writes report nothing here, so the hosts file is read back to see that it was
      // written.
      ok_ = !ec && fileContains("/etc/netns/" + m.ns + "/hosts", m.host);
      if (!ok_) error_ = "cannot write /etc/netns/" + m.ns + "/hosts";
    }
  }
}

// The lease is given up last, so that no other set takes the subnet while this bridge still has
// its address. Deletions that fail are ignored, as parts of a half-made set may not exist.
NetNamespaces::~NetNamespaces() {
  for (auto& m : munged_) m->stop(3000);
  munged_.clear();
  std::string out;
  for (const Machine& m : machines_) {
    killIn(m.ns);
    harness::run({kIp, "netns", "del", m.ns}, out, kCommandMs);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + m.ns, ec);
  }
  if (!bridge_.empty()) harness::run({kIp, "link", "del", bridge_}, out, kCommandMs);
  for (const std::string& b : subnet_bridges_) harness::run({kIp, "link", "del", b}, out, kCommandMs);
  if (lease_fd_ >= 0) ::close(lease_fd_);
}

std::vector<std::string> NetNamespaces::run(size_t i, const std::vector<std::string>& argv) const {
  const Machine& m = machines_.at(i);
  // The shell takes the argument after its script as $0, here the host name, and the rest as "$@",
  // so argv keeps its word boundaries. The separate UTS namespace keeps hostname from renaming the
  // real machine, and exec puts the program in the shell's place, so signals to the started pid
  // reach it.
  std::vector<std::string> out = {kIp,     "netns",     "exec", m.ns, kUnshare, "--uts", "/bin/sh", "-c",
                                  "hostname \"$0\" && exec \"$@\"", m.host};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string NetNamespaces::startMunge(size_t i, const std::string& dir) {
  const Machine& m = machines_.at(i);
  return launchMunge(m.host, m.address, dir, [&](const std::vector<std::string>& argv) { return run(i, argv); });
}

std::string NetNamespaces::startGatewayMunge(const std::string& dir) {
  if (!ok_) return "";
  // The test's side already is in the root namespace, so the command line is passed on unwrapped.
  return launchMunge(gateway_host_, gateway_, dir, [](const std::vector<std::string>& argv) { return argv; });
}

std::string NetNamespaces::launchMunge(const std::string& host, const std::string& address, const std::string& dir,
                                       const std::function<std::vector<std::string>(const std::vector<std::string>&)>& on) {
  std::string d = dir + "/munge-" + host;
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  ::chmod(d.c_str(), 0755);
  // The cluster's key, readable by root alone.
  std::string key = d + "/munge.key";
  // Every daemon gets a copy of the same key, without which one could not decode another's
  // credentials.
  std::filesystem::copy_file("/etc/munge/munge.key", key, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error_ = "cannot copy the MUNGE key: " + ec.message();
    return "";
  }
  ::chown(key.c_str(), 0, 0);
  ::chmod(key.c_str(), 0400);
  std::string sock = d + "/munge.socket";
  // Kept in munged_ before the wait, so a daemon that starts too late is still ended by the
  // destructor. -F keeps it in the foreground, as the child that Process can stop.
  munged_.push_back(std::make_unique<Process>(
      on({"/usr/sbin/munged", "-F", "-f", "--socket=" + sock, "--key-file=" + key, "--pid-file=" + d + "/munged.pid",
          "--seed-file=" + d + "/munged.seed", "--log-file=" + d + "/munged.log", "--origin=" + address}),
      d + "/munged.out"));
  if (!waitForUnixSocket(sock, 20000)) {
    error_ = "munged of " + host + " did not start: " + readFile(d + "/munged.out") + readFile(d + "/munged.log");
    return "";
  }
  return sock;
}

// Only eth0 goes down; interfaces from addSubnet() and addInterface() stay as they are.
bool NetNamespaces::setLink(size_t i, bool up) {
  return sh(std::string(kIp) + " -n " + machines_.at(i).ns + " link set eth0 " + (up ? "up" : "down"));
}

}  // namespace harness

namespace harness {

std::vector<std::string> NetNamespaces::addSubnet(const std::vector<size_t>& members, const std::string& ifname) {
  if (!ok_) return {};
  const size_t k = subnet_bridges_.size() + 1;
  const std::string bridge = "vb" + tag_ + "s" + std::to_string(k);
  const std::string ip = kIp;
  if (!sh(ip + " link add " + bridge + " type bridge")) return {};
  // Noted as soon as it exists, so the destructor removes it even if a later step fails.
  subnet_bridges_.push_back(bridge);
  if (!sh(ip + " link set " + bridge + " up")) return {};
  // For the first added subnet of a set leasing 7 this is "10.214.7.", and its first member gets
  // .2 whatever its machine index. The second octet limits a set to 42 such subnets. The bridge
  // gets no address, so the test's side is not on the subnet.
  const std::string net = "10." + std::to_string(213 + k) + "." + std::to_string(subnet_) + ".";
  std::vector<std::string> addresses;
  for (size_t j = 0; j < members.size(); ++j) {
    const Machine& m = machines_.at(members[j]);
    const std::string tail = std::to_string(k) + "x" + std::to_string(members[j]);
    const std::string outside = "vx" + tag_ + tail, inside = "vy" + tag_ + tail;
    const std::string address = net + std::to_string(j + 2);
    if (!(sh(ip + " link add " + outside + " type veth peer name " + inside) &&
          sh(ip + " link set " + inside + " netns " + m.ns) &&
          sh(ip + " -n " + m.ns + " link set " + inside + " name " + ifname) &&
          sh(ip + " -n " + m.ns + " addr add " + address + "/24 dev " + ifname) &&
          sh(ip + " -n " + m.ns + " link set " + ifname + " up") && sh(ip + " link set " + outside + " master " + bridge) &&
          sh(ip + " link set " + outside + " up")))
      return {};
    addresses.push_back(address);
  }
  return addresses;
}

std::string NetNamespaces::addInterface(size_t i, const std::string& ifname) {
  if (!ok_) return "";
  const Machine& m = machines_.at(i);
  const std::string ip = kIp;
  // The link names depend on the machine alone, so each machine can have one such interface; a
  // second call fails at "link add".
  const std::string outside = "vx" + tag_ + "a" + std::to_string(i), inside = "vy" + tag_ + "a" + std::to_string(i);
  // Stays clear of the eth0 addresses, which start at .2, as long as the set has at most 98
  // machines.
  const std::string address = "10.213." + std::to_string(subnet_) + "." + std::to_string(100 + i);
  if (!(sh(ip + " link add " + outside + " type veth peer name " + inside) &&
        sh(ip + " link set " + inside + " netns " + m.ns) &&
        sh(ip + " -n " + m.ns + " link set " + inside + " name " + ifname) &&
        sh(ip + " -n " + m.ns + " addr add " + address + "/24 dev " + ifname) &&
        sh(ip + " -n " + m.ns + " link set " + ifname + " up") && sh(ip + " link set " + outside + " master " + bridge_) &&
        sh(ip + " link set " + outside + " up")))
    return "";
  return address;
}

bool NetNamespaces::setInterface(size_t i, const std::string& ifname, bool up) {
  // An index out of range answers false and leaves error_ unchanged, whereas setLink() throws
  // through at().
  return i < machines_.size() &&
         sh(std::string(kIp) + " -n " + machines_[i].ns + " link set " + ifname + (up ? " up" : " down"));
}

}  // namespace harness
