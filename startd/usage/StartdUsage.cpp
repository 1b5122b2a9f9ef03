// StartdUsage: what a step's processes consume on this node, and its
// accounting.
// Input:  a snapshot of the process table (the starter of each active step
//         and every process below it); accounting events (preempt, resume,
//         checkpoint, an administrator's request, the end of a run).
// Action: a measuring pass takes one snapshot for all active steps and puts
//         each step's starter and job usage into its dispatch usage; the
//         accounting timers write each step's usage file and send its
//         totals to the job-queue daemon (AcctUpdate, command 60, or the
//         node tree's accounting cycle); at the end of a run the dispatch
//         usage and the cumulative usages settle on the measurement with the
//         most user time.
// Caveat: the starter-table lock is held only while the active steps are
//         copied (each with a reference); the usages are summed under the
//         process-table lock alone and put into each step under its lock
//         afterwards, so a measuring pass never holds the process-table lock
//         and a step lock together (kill and vacate take them the other way
//         round).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Ref.h"
#include "lib/model/Status.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/trans/AllCommands.h"
#include "startd/usage/AcctUpdateCommand.h"
#include "startd/usage/ProcessTable.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

void toRusage(const rusage64& in, Rusage& out) {
  out.zero();
  out.ru_utime_sec = in.ru_utime.tv_sec;
  out.ru_utime_usec = in.ru_utime.tv_usec;
  out.ru_stime_sec = in.ru_stime.tv_sec;
  out.ru_stime_usec = in.ru_stime.tv_usec;
  out.ru_maxrss = long(in.ru_maxrss);
  out.ru_ixrss = long(in.ru_ixrss);
  out.ru_idrss = long(in.ru_idrss);
  out.ru_isrss = long(in.ru_isrss);
  out.ru_minflt = long(in.ru_minflt);
  out.ru_majflt = long(in.ru_majflt);
  out.ru_nswap = long(in.ru_nswap);
  out.ru_inblock = long(in.ru_inblock);
  out.ru_oublock = long(in.ru_oublock);
  out.ru_msgsnd = long(in.ru_msgsnd);
  out.ru_msgrcv = long(in.ru_msgrcv);
  out.ru_nsignals = long(in.ru_nsignals);
  out.ru_nvcsw = long(in.ru_nvcsw);
  out.ru_nivcsw = long(in.ru_nivcsw);
}

// Usages of one starter and the processes below it, from one snapshot.
struct Measured {
  Rusage starter;
  Rusage job;
};

const char* const kUsageMagic = "VNUF";

bool encodeRusage(const Rusage& r, std::string& out) {
  datum buf;
  {
    VnStream s(buf, XDR_ENCODE);
    if (!const_cast<Rusage&>(r).routeFastPath(s) || !s.xdrbuf_flush()) return false;
  }
  out.assign(buf.dptr ? buf.dptr : "", size_t(buf.dsize));
  return true;
}

bool decodeRusage(const char* p, size_t n, Rusage& out) {
  datum buf(p, int(n));
  VnStream s(buf, XDR_DECODE);
  Rusage r;
  if (!r.routeFastPath(s)) return false;
  out = r;
  return true;
}

void put32(std::string& s, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  s.append(b, 4);
}
uint32_t get32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// ---------------------------------------------------------------- measuring

int StarterTable::calc_job_usage(int event, const char* name) {
  static const char* fn = "int StarterTable::calc_job_usage(int, char*)";
  std::vector<StartdStep*> copy;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table) {
      stepRef(s, fn);
      copy.push_back(s);
    }
  }
  if (copy.empty()) return 0;
  std::map<int, int> wanted;  // starter pid -> index into copy
  for (size_t i = 0; i < copy.size(); ++i) {
    int pid = copy[i]->StarterPid;
    if (pid > 0 && !wanted.count(pid)) wanted[pid] = int(i);
  }
  std::map<int, Measured> got;
  bool ok;
  {
    dprintfx(D_LOCKS, "LOCK: (%s, %d) Attempting to lock %s for write.\n", __func__, __LINE__,
             "Lock for process table");
    std::lock_guard<std::mutex> g(proctab->_lock);
    ok = proctab->walk_tree() != 0;
    if (ok) {
      // Each starter once, in table order.
      for (int i = proctab->top; i < proctab->bottom; ++i) {
        ProcessTableEntry& e = proctab->Node[i];
        if (!wanted.count(e.pid) || got.count(e.pid)) continue;
        rusage64 st{}, job{};
        proctab->collect_job_usage(&e, &st, &job);
        toRusage(st, got[e.pid].starter);
        toRusage(job, got[e.pid].job);
      }
    }
    proctab->freeNodes();
  }
  if (!ok) dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
  for (StartdStep* s : copy) {
    if (ok) {
      std::unique_lock<std::shared_mutex> kl(s->_stepLock);
      auto it = got.find(s->StarterPid);
      if (it != got.end() && !(s->Flags & 0x10)) {
        s->Flags |= 0x10;
        s->calc_job_usage(event, name, it->second.starter, it->second.job);
      }
      s->Flags &= ~0x10;
    }
    stepUnref(s, fn);
  }
  return ok ? 0 : -1;
}

int StarterTable::calc_job_usage(StartdStep* s, int event, const char* name) {
  if (!s) return 0;
  if (s->oldest_vn_version > 219 && !(s->accting_bits & Step::ACCTING_DETAIL)) return 0;
  int pid = s->StarterPid;
  Measured m;
  bool ok, found = false;
  {
    std::lock_guard<std::mutex> g(proctab->_lock);
    ok = proctab->walk_tree() != 0;
    if (ok && pid > 0)
      if (ProcessTableEntry* e = proctab->entry(pid)) {
        rusage64 st{}, job{};
        proctab->collect_job_usage(e, &st, &job);
        toRusage(st, m.starter);
        toRusage(job, m.job);
        found = true;
      }
    proctab->freeNodes();
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children in walk_tree().\n");
    return -1;
  }
  if (found) {
    std::unique_lock<std::shared_mutex> kl(s->_stepLock);
    s->calc_job_usage(event, name, m.starter, m.job);
  }
  return 0;
}

void StarterTable::job_usage(int event, const char* name) {
  if (activeSteps() > 0 && calc_job_usage(event, name) != 0)
    dprintfx(D_ALWAYS, "STARTD: Unable to obtain resource usage for starters children.\n");
}

void StarterTable::recordAcctingEvent(StartdStep* s, const char* event_name) {
  if (!s) return;
  Startd* sd = Startd::theStartd;
  if (s->detailedAccounting(sd ? unsigned(sd->acct_flags.load()) : 0u)) {
    calc_job_usage(s, 1, event_name);
    return;
  }
  std::unique_lock<std::shared_mutex> kl(s->_stepLock);
  s->update_usage(1, event_name, nullptr, nullptr, false);
}

bool StartdStep::detailedAccounting(unsigned node_acct_flags) const {
  bool old_node = oldest_vn_version <= 219;
  return old_node ? (node_acct_flags & 2u) != 0 : (accting_bits & Step::ACCTING_DETAIL) != 0;
}

void StartdStep::calc_job_usage(int event, const char* name, const Rusage& starter, const Rusage& job) {
  // A step told to end keeps the usage saved when it was signalled.
  if (Flags & 0x100) return;
  dprintfx(D_USAGE | D_PROCUSAGE,
           "%s: cpu usage after scaling for %s (PID=%d)\n starter stime = %d.%06d, utime = %d.%06d\n job stime = "
           "%d.%06d, utime = %d.%06d\n",
           __PRETTY_FUNCTION__, step_id.c_str(), StarterPid.load(), int(starter.ru_stime_sec),
           int(starter.ru_stime_usec), int(starter.ru_utime_sec), int(starter.ru_utime_usec), int(job.ru_stime_sec),
           int(job.ru_stime_usec), int(job.ru_utime_sec), int(job.ru_utime_usec));
  update_usage(event, name, &starter, &job, (accting_bits & Step::ACCTING_DETAIL) != 0);
}

void StartdStep::update_usage(int event, const char* name, const Rusage* starter, const Rusage* job, bool detail) {
  DispatchUsage& d = *_dispatch_usage;
  if (starter) d.starter_rusage = *starter;
  if (job) d.step_rusage = *job;
  if (event == 0) return;
  auto* e = new EventUsage();
  e->event = event;
  e->event_name = name ? name : "";
  e->event_time = long(time(nullptr));
  if (detail || starter) e->starter_rusage = d.starter_rusage;
  if (detail || job) e->step_rusage = d.step_rusage;
  d.event_usages.add(e);
  dprintfx(D_USAGE, "%s: Accounting event %s (%d) recorded for step %s.\n", __PRETTY_FUNCTION__,
           e->event_name.c_str(), event, step_id.c_str());
}

void StartdStep::save_usage() {
  if (!_usage_snapshot) _usage_snapshot.reset(new DispatchUsage());
  _usage_snapshot->starter_rusage = _dispatch_usage->starter_rusage;
  _usage_snapshot->step_rusage = _dispatch_usage->step_rusage;
  _usage_snapshot->event_usages.clearList();
}

bool StartdStep::moreUserTime(const Rusage& a, const Rusage& b) {
  if (a.ru_utime_sec != b.ru_utime_sec) return a.ru_utime_sec > b.ru_utime_sec;
  return a.ru_utime_usec > b.ru_utime_usec;
}

void StartdStep::set_best_usage() {
  DispatchUsage& d = *_dispatch_usage;
  if (_usage_snapshot && moreUserTime(_usage_snapshot->step_rusage, d.step_rusage)) {
    d.step_rusage = _usage_snapshot->step_rusage;
    d.starter_rusage = _usage_snapshot->starter_rusage;
  }
  // The cumulative usages are the ones the starter reported at the ends of
  // its runs.
  if (moreUserTime(step_rusage(), d.step_rusage)) {
    d.step_rusage = step_rusage();
    d.starter_rusage = starter_rusage();
  } else {
    step_rusage_w() = d.step_rusage;
    starter_rusage_w() = d.starter_rusage;
  }
}

std::string StartdStep::lastEventName(int state) {
  switch (state) {
    case Status::STATE_COMPLETED: return "completed";
    case Status::STATE_REJECTED: return "rejected";
    case Status::STATE_REMOVED: return "removed";
    case Status::STATE_VACATED: return "vacated";
    default: return std::to_string(state);
  }
}

void StartdStep::last_acct_event() {
  dprintfx(D_DAEMON, "LAST_EVENT: Job %s Process %d Status = %s\n", step_id.c_str(), StarterPid.load(),
           Status::stateName(static_cast<Status::state_code>(status_state)));
  std::string name = lastEventName(status_state);
  update_usage(1, name.c_str(), nullptr, nullptr, false);
}

// ---------------------------------------------------------------- usage file

std::string StartdStep::usageFilePath(const std::string& dir) const {
  return dir + "/job_usage." + stepId();
}

int StartdStep::writeUsageFile() {
  std::string path = _dispatch_usage->usage_file.c_str();
  if (path.empty()) return 0;
  std::string body = kUsageMagic, a, b;
  put32(body, 1);
  if (!encodeRusage(_dispatch_usage->starter_rusage, a) || !encodeRusage(_dispatch_usage->step_rusage, b)) return 2;
  put32(body, uint32_t(a.size()));
  body += a;
  put32(body, uint32_t(b.size()));
  body += b;
  // A whole new file in place of the old one: a reader never sees half.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 2;
  bool ok = ::write(fd, body.data(), body.size()) == ssize_t(body.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 2;
  }
  return 0;
}

int StartdStep::readUsageFile() {
  std::string path = _dispatch_usage->usage_file.c_str();
  if (path.empty()) return 3;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 3;
  std::string body;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && body.size() < 65536) body.append(buf, size_t(n));
  ::close(fd);
  auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t at = 8;
  if (body.size() < at || body.compare(0, 4, kUsageMagic) != 0 || get32(p + 4) != 1) return 2;
  Rusage parts[2];
  for (Rusage& r : parts) {
    if (body.size() < at + 4) return 2;
    uint32_t len = get32(p + at);
    at += 4;
    if (len > body.size() - at || !decodeRusage(body.data() + at, len, r)) return 2;
    at += len;
  }
  _dispatch_usage->starter_rusage = parts[0];
  _dispatch_usage->step_rusage = parts[1];
  return 0;
}

// ---------------------------------------------------------------- accounting totals

std::function<void(StartdStep&)> StartdStep::acctSender;

void StarterTable::send_acct_totals() {
  static const char* fn = "void StarterTable::send_acct_totals()";
  std::vector<StartdStep*> copy;
  {
    std::shared_lock<std::shared_mutex> g(_lock);
    for (StartdStep* s : table) {
      stepRef(s, fn);
      copy.push_back(s);
    }
  }
  for (StartdStep* s : copy) {
    {
      std::shared_lock<std::shared_mutex> kl(s->_stepLock);
      if (s->StarterPid > 0 && (s->oldest_vn_version <= 219 || (s->accting_bits & Step::ACCTING_DETAIL)))
        s->send_acct_totals();
    }
    stepUnref(s, fn);
  }
}

void StartdStep::send_acct_totals() {
  if (isTerminated()) return;
  if (_dispatch_usage->hasUsageFile() && writeUsageFile() != 0)
    dprintfx(D_ALWAYS, "%s: Unable to write usage file %s, errno = %d.\n", __PRETTY_FUNCTION__,
             _dispatch_usage->usage_file.c_str(), errno);
  if (acctSender) {
    // The node tree's accounting cycle takes the step's usage.
    std::unique_lock<std::shared_mutex> cl(_childrenStatusLock);
    acctSender(*this);
    return;
  }
  if (inNodeTree()) {
    // Up the step's node tree, gathered per level like its statuses.
    std::unique_ptr<Status> st(currentStatus());
    st->step_rusage = _dispatch_usage->step_rusage;
    st->starter_rusage = _dispatch_usage->starter_rusage;
    std::unique_lock<std::shared_mutex> cl(_childrenStatusLock);
    updateHierarchicalAcct(*st);
    return;
  }
  Machine* m = schedd_host.empty() ? nullptr : Machine::find_machine(schedd_host.c_str(), 1);
  if (!m && !schedd_host.empty()) {
    m = Machine::add_machine(schedd_host.c_str());
    if (m) m->get_ref(__PRETTY_FUNCTION__);
  }
  Ref<Machine> hold = Ref<Machine>::adopt(m, __PRETTY_FUNCTION__);
  auto* vm = dynamic_cast<VnMachine*>(m);
  if (!vm) {
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", step_id.c_str(),
             schedd_host.c_str());
    return;
  }
  Status* st = currentStatus();
  st->step_rusage = _dispatch_usage->step_rusage;
  st->starter_rusage = _dispatch_usage->starter_rusage;
  auto* t = new AcctUpdateCommand(stepId(), st);
  t->get_ref(__PRETTY_FUNCTION__);
  if (!vm->queueStatus(t))
    dprintfx(D_ALWAYS, "ACCT_UPDATE: Job %s unable to queue status file to %s.\n", step_id.c_str(),
             schedd_host.c_str());
  t->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace startd
