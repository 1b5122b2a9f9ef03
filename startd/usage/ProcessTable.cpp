// ProcessTable: the process snapshot as a table with parent links (see
// ProcessTable.h).
#include "startd/usage/ProcessTable.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"
#include "startd/core/Startd.h"

namespace startd {

namespace {

// Turns a process snapshot into an array of entries and answers questions about process trees,
// sessions and usage from it. walk_tree() must succeed first: it fills the range from top to
// bottom, which the table's lookups then search by pid, parent or session. Entries point into the
// snapshot's records, so both are good only until the next walk_tree(). Usage is computed on
// demand, scaled through Startd and added to the caller's totals. readStat(), stillRunning() and
// liveDescendants() bypass the table and read /proc afresh, using the start time to tell a process
// from a later one with the same pid.
constexpr int kMaxProcs = 1024;

// The user-name cache shared by all entries: (uid, name), newest first.
std::mutex g_names_lock;
bool g_names_ready = false;
// Set when the daemon's own user has no name; from then on idtouser() answers with an empty string
// for every uid.
bool g_names_failed = false;
std::vector<std::pair<unsigned, std::string>> g_names;
unsigned g_own_uid = 0;
std::string g_own_name;

bool lookup(unsigned uid, std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[128];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
  name = found->pw_name;
  return true;
}

// Adds times, faults and swaps only; other fields of the target stay as they are.
void addUsage(rusage64& to, const rusage64& from) {
  to.ru_utime.tv_sec += from.ru_utime.tv_sec;
  to.ru_utime.tv_usec += from.ru_utime.tv_usec;
  to.ru_stime.tv_sec += from.ru_stime.tv_sec;
  to.ru_stime.tv_usec += from.ru_stime.tv_usec;
  // Carries full seconds out of the microseconds: 700000 + 600000 becomes one second and 300000
  // microseconds.
  for (auto* tv : {&to.ru_utime, &to.ru_stime})
    while (tv->tv_usec >= 1000000) {
      tv->tv_usec -= 1000000;
      ++tv->tv_sec;
    }
  to.ru_minflt += from.ru_minflt;
  to.ru_majflt += from.ru_majflt;
  to.ru_nswap += from.ru_nswap;
}

// Without a Startd object the figures stay unscaled.
void scale(rusage64* r) {
  if (Startd::theStartd) Startd::theStartd->cpuscaleRusage(r);
}

}  // namespace

// ---------------------------------------------------------------- entries

void ProcessTableEntry::free_node() {
  delete ru;
  delete cru;
  ru = nullptr;
  cru = nullptr;
}

void ProcessTableEntry::clear() {
  free_node();
  pid = ppid = null = uid = 0;
  label[0] = uname[0] = '\0';
  proc = nullptr;
}

int ProcessTableEntry::GetStatus(_ProcInfo* record) {
  pid = record->pi_pid;
  ppid = record->pi_ppid;
  return 1;
}

void ProcessTableEntry::GetProcName(_ProcInfo* record) {
  proc = record;
  uid = int(record->pi_uid);
  std::snprintf(uname, sizeof uname, "%s", idtouser(record->pi_uid).c_str());
  if (record->pi_state == 'Z')
    std::snprintf(label, sizeof label, "%s", "*zombie*");
  else if (record->pi_pid == 0)
    std::snprintf(label, sizeof label, "%s", "*kernel*");
  else
    std::snprintf(label, sizeof label, "%.16s", record->pi_comm);
}

std::string ProcessTableEntry::idtouser(unsigned uid) {
  // Held through the passwd lookup as well, since the cache and the own-user fields are shared by
  // all entries.
  std::lock_guard<std::mutex> g(g_names_lock);
  if (!g_names_ready) {
    g_names_ready = true;
    g_own_uid = getuid();
    g_names_failed = !lookup(g_own_uid, g_own_name);
  }
  if (g_names_failed) return "";
  if (uid == 1) return "init";
  if (uid == 0) return "root";
  if (uid == 2) return "swapper";
  if (uid == g_own_uid) return g_own_name;
  for (const auto& e : g_names)
    if (e.first == uid) return e.second;
  std::string name;
  if (!lookup(uid, name)) return "";
  // Keeps at most ten names: the eleventh pushes out the one inserted longest ago, however often
  // it was used, because hits do not reorder the list.
  if (g_names.size() >= 10) g_names.pop_back();
  g_names.insert(g_names.begin(), {uid, name});
  return name;
}

// Overwrites both records from the raw ticks at each call, so scaling applied after an earlier
// call does not build up. An entry without a process record gets no usage, which is why callers
// test ru and cru.
void ProcessTableEntry::get_usage() {
  if (!proc) return;
  if (!ru) ru = new rusage64{};
  if (!cru) cru = new rusage64{};
  ProcessSnapshot::get_usage(*proc, VN_CLK_TCK(), *ru, *cru);
}

// ---------------------------------------------------------------- table

ProcessTable::ProcessTable() : Node(new ProcessTableEntry[1024]) {
  initialized = snapshot.Initialize();
}

ProcessTable::~ProcessTable() = default;

int ProcessTable::walk_tree() {
  static const char* fn = "int ProcessTable::walk_tree()";
  dprintfx(D_FULLDEBUG, "OS_JITTER: Enter %s\n", fn);
  dprintfx(D_USAGE, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n", int(getuid()), int(geteuid()));
  if (!initialized || !snapshot.GetProcInfo()) {
    // An empty range makes the lookups find nothing rather than entries of an older snapshot.
    top = bottom = EndNode = 0;
    dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", fn);
    return 0;
  }
  // Must come before the entries are reused or replaced: it frees their usage records and drops
  // proc pointers, which the new scan may have left pointing into a freed array.
  for (int i = 0; i < size; ++i) Node[i].clear();
  int n = snapshot.NumProcs;
  // The array grows past the process count and shrinks when fewer than
  // half of it are used.
  int wanted = resizedSize(n, size);
  if (wanted != size) {
    size = wanted > 0 ? wanted : 1;
    Node.reset(new ProcessTableEntry[static_cast<size_t>(size)]);
  }
  dprintfx(D_USAGE, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", n, kMaxProcs, size);
  int used = 0;
  // The records are complete by now, so the addresses stored in the entries will not move until
  // the next scan.
  for (int i = 0; i < n && used < size; ++i) {
    ProcessTableEntry& e = Node[used];
    if (e.GetStatus(&snapshot.Proc[i])) {
      e.GetProcName(&snapshot.Proc[i]);
      ++used;
    }
  }
  top = 0;
  bottom = EndNode = used;
  dprintfx(D_USAGE, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n", int(getuid()), int(geteuid()));
  dprintfx(D_FULLDEBUG, "OS_JITTER: Leave %s\n", fn);
  return 1;
}

// Adds to both totals without clearing them, so the caller must start from zeroed records. The
// starter's own time goes to starter_usage; its ended children and its live descendants go to
// job_usage. Either target may be null.
void ProcessTable::collect_job_usage(ProcessTableEntry* starter, rusage64* starter_usage, rusage64* job_usage) {
  if (!starter) return;
  starter->get_usage();
  if (!starter->ru || !starter->cru) return;
  dprintfx(D_USAGE,
           "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %d.%06d, utime = %d.%06d\n term "
           "chldrn stime = %d.%06d, utime = %d.%06d\n",
           starter->pid, starter->label, int(starter->ru->ru_stime.tv_sec), int(starter->ru->ru_stime.tv_usec),
           int(starter->ru->ru_utime.tv_sec), int(starter->ru->ru_utime.tv_usec),
           int(starter->cru->ru_stime.tv_sec), int(starter->cru->ru_stime.tv_usec),
           int(starter->cru->ru_utime.tv_sec), int(starter->cru->ru_utime.tv_usec));
  scale(starter->ru);
  scale(starter->cru);
  if (starter_usage) addUsage(*starter_usage, *starter->ru);
  // The starter's ended children are finished processes of the job.
  if (job_usage) addUsage(*job_usage, *starter->cru);
  scan_tree(starter->pid, job_usage);
}

// Walks the tree breadth first, with pid_table serving as queue and as list of what was found. If
// starter 10 has children 11 and 12, and 11 has child 13, the table reads 10, 11, 12, 13. It has
// one slot for the starter and one per process in the snapshot, and a slot still 0 ends the walk.
void ProcessTable::scan_tree(int starter_pid, rusage64* job_usage) {
  int n = snapshot.NumProcs;
  std::vector<int> pid_table(size_t(n) + 1, 0);
  pid_table[0] = starter_pid;
  size_t filled = 1;
  dprintfx(D_USAGE, "scan_tree() : starter_pid = %d\n", starter_pid);
  dprintfx(D_USAGE, "scan_tree() : sizeof(pid_table) = %d\n", int(pid_table.size() * sizeof(int)));
  bool fatal = false;
  int processed = 0;
  for (size_t at = 0; at < pid_table.size() && pid_table[at] != 0 && !fatal; ++at) {
    int parent = pid_table[at];
    for (int i = top; i < bottom; ++i) {
      ProcessTableEntry& e = Node[i];
      if (e.ppid != parent || e.pid == parent) continue;
      // No pid is marked as seen here, so a loop in the parent links would append pids again and
      // again; the full table stops it. Usage added up to then stays in job_usage.
      if (filled >= pid_table.size()) {
        dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n", n);
        fatal = true;
        break;
      }
      pid_table[filled++] = e.pid;
      e.get_usage();
      if (!e.ru || !e.cru) continue;
      dprintfx(D_USAGE,
               "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n proc stime = "
               "%d.%06d, utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n",
               e.pid, e.ppid, e.label, int(e.ru->ru_stime.tv_sec), int(e.ru->ru_stime.tv_usec),
               int(e.ru->ru_utime.tv_sec), int(e.ru->ru_utime.tv_usec), int(e.cru->ru_stime.tv_sec),
               int(e.cru->ru_stime.tv_usec), int(e.cru->ru_utime.tv_sec), int(e.cru->ru_utime.tv_usec));
      scale(e.ru);
      scale(e.cru);
      if (job_usage) {
        addUsage(*job_usage, *e.ru);
        // Children already waited for have left the process list, so their time is counted through
        // the parent that collected them.
        addUsage(*job_usage, *e.cru);
      }
    }
    if (++processed > n) {
      dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n", n);
      break;
    }
  }
  dprintfx(D_USAGE, "scan_tree() : Content of pid_table[] :\n");
  for (size_t i = 0; i < filled; ++i) dprintfx(D_USAGE, "  %d\n", pid_table[i]);
}

// Leaves one spare entry whenever it changes the size. From 1024, 300 processes shrink the array
// to 301, 600 keep it at 1024, and 1024 grow it to 1025.
int ProcessTable::resizedSize(int num_procs, int size) {
  if (num_procs < 0) num_procs = 0;  // a snapshot that counted nothing
  return num_procs >= size || num_procs * 2 < size ? num_procs + 1 : size;
}

// Returns direct children only, not deeper descendants. More children than array_size gives 0
// rather than a partial list, although pids has been filled by then, so only the returned count
// tells what may be used.
int ProcessTable::get_child_pids(int starter_pid, int array_size, int* pids) {
  if (!initialized || bottom <= top) return 0;
  int stored = 0;
  for (int i = top; i < bottom; ++i) {
    if (Node[i].ppid != starter_pid || Node[i].pid == starter_pid) continue;
    if (stored >= array_size) {
      dprintfx(D_ALWAYS, "get_child_pids() : Fatal error ... number of processes greater than %d ...\n",
               array_size);
      return 0;
    }
    pids[stored++] = Node[i].pid;
  }
  return stored;
}

// Searches breadth first from pid, which is not part of the result itself. Each pid comes with its
// start time, so that stillRunning() can check it later.
std::vector<ProcessTable::Seen> ProcessTable::descendants(int pid) const {
  std::vector<Seen> out;
  if (pid <= 0 || bottom <= top) return out;
  std::deque<int> todo{pid};
  // Each entry is taken at most once, so a loop in the parent links (a pid
  // reused during the scan) cannot make the walk run for ever.
  std::vector<bool> taken(size_t(bottom), false);
  while (!todo.empty()) {
    int parent = todo.front();
    todo.pop_front();
    for (int i = top; i < bottom; ++i) {
      const ProcessTableEntry& e = Node[i];
      if (taken[size_t(i)] || e.ppid != parent || e.pid == parent || e.pid <= 1) continue;
      taken[size_t(i)] = true;
      out.push_back({e.pid, e.proc ? e.proc->pi_start : 0});
      todo.push_back(e.pid);
    }
  }
  return out;
}

std::vector<ProcessTable::Seen> ProcessTable::inSession(int sid) const {
  std::vector<Seen> out;
  // Sessions 0 and 1 are refused, so system processes are not returned as if they belonged to a
  // job.
  if (sid <= 1) return out;
  for (int i = top; i < bottom; ++i) {
    const ProcessTableEntry& e = Node[i];
    if (e.proc && e.pid > 1 && e.proc->pi_sid == sid) out.push_back({e.pid, e.proc->pi_start});
  }
  return out;
}

// The pointer is valid until the next walk_tree(), which clears the entries and may replace the
// array; null when the pid is not in the table.
ProcessTableEntry* ProcessTable::entry(int pid) {
  for (int i = top; i < bottom; ++i)
    if (Node[i].pid == pid) return &Node[i];
  return nullptr;
}

void ProcessTable::freeNodes() {
  for (int i = top; i < bottom; ++i) Node[i].free_node();
}

bool ProcessTable::readStat(int pid, _ProcInfo& out) {
  if (pid <= 0) return false;
  std::string path = KernelRoot::path("/proc") + "/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  out = _ProcInfo{};
  // The pid in the line must match the one asked for, besides the line having enough items.
  return ProcessSnapshot::setFieldsFromStat(out, buf) && out.pi_pid == pid;
}

// The start time settles identity, since a pid can be reused by a new process. A zombie counts as
// ended, although its stat file remains until its parent waits for it.
bool ProcessTable::stillRunning(const Seen& p) {
  if (p.pid <= 1) return false;
  _ProcInfo now{};
  return readStat(p.pid, now) && now.pi_start == p.start && now.pi_state != 'Z';
}

namespace {

// The children the kernel lists for every thread of `pid`; false when the
// lists are not kept (the process itself may have gone: then none).
bool childrenOf(int pid, std::vector<int>& out) {
  const std::string task = KernelRoot::path("/proc") + "/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task.c_str());
  // No task directory is taken to mean that the process has ended, so it has no children to
  // report.
  if (!d) return true;
  bool listed = true;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE* f = std::fopen((task + "/" + e->d_name + "/children").c_str(), "re");
    if (!f) {
      // A thread that ended meanwhile has no list; one that runs always
      // has one where the kernel keeps them.
      if (errno == ENOENT && ::access((task + "/" + e->d_name).c_str(), F_OK) != 0) continue;
      listed = false;
      break;
    }
    long long child = 0;
    while (std::fscanf(f, "%lld", &child) == 1)
      if (child > 1 && child <= 0x7fffffff) out.push_back(int(child));
    std::fclose(f);
  }
  ::closedir(d);
  return listed;
}

}  // namespace

// Follows the kernel's own child lists instead of a snapshot, so it needs no walk_tree(). A false
// result means that the lists could not be read; out may then hold part of the tree and must not
// be taken as complete.
bool ProcessTable::liveDescendants(int pid, std::vector<Seen>& out) {
  if (pid <= 1) return true;
  std::deque<int> todo{pid};
  std::set<int> taken{pid};
  // Bounded: no tree lists more processes than a machine's pid range.
  constexpr size_t kTreeMax = 1u << 22;
  while (!todo.empty() && taken.size() <= kTreeMax) {
    int parent = todo.front();
    todo.pop_front();
    std::vector<int> kids;
    if (!childrenOf(parent, kids)) return false;
    for (int c : kids) {
      // Marked before the checks below, so each pid is examined at most once even if several lists
      // name it.
      if (!taken.insert(c).second) continue;
      _ProcInfo now{};
      // Reads the parent again because the child may have ended, or its pid may have passed to
      // another process, since the list was read. Such a pid is dropped and its children are not
      // followed.
      if (!readStat(c, now) || now.pi_ppid != parent) continue;
      out.push_back({c, now.pi_start});
      todo.push_back(c);
    }
  }
  return true;
}

}  // namespace startd
