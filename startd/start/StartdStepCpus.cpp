// StartdStepCpus: the processors of a step on its node: the SMT state a
// not-shared parallel step asks for, switched at its start and put back
// when the start fails, when the step leaves and when a recovery starter
// takes it over; the CPUs given to its task instances; and the CPU map and
// translation files of a checkpointable step.
// Input:  the step's SMT request, node usage, resource-set request and
//         consumable CPUs; the machine's SMT state and free CPUs.
// Action: switches through the machine's core manager and records the
//         state it left; the machine keeps its original state in the
//         execute folder while a step has it switched.  CPU sets come from
//         the machine, lowest free CPUs first.  The checkpoint files are
//         opened as the job's owner with O_NOFOLLOW, in a folder that
//         identity owns.
// Caveat: the callers hold the step lock; the machine's own lock is taken
//         inside (never the other way round).
#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/util/WriteAll.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/StartdMachine.h"
#include "startd/usage/ProcessTable.h"

namespace startd {

namespace {

StartdMachine* localMachine() {
  Startd* sd = Startd::theStartd;
  return sd ? sd->local_machine : nullptr;
}

const char* smtName(int s) { return smtStateName(static_cast<SmtStateType>(s)); }

// The instances of a task on this machine (or naming none).
std::vector<TaskInstance*> localInstances(Task* task) {
  std::vector<TaskInstance*> out;
  Startd* sd = Startd::theStartd;
  const string me(sd ? sd->hostname.c_str() : "");
  for (int k = 0; task && k < task->task_instances.size(); ++k) {
    TaskInstance* ti = task->task_instances[k];
    if (ti && (ti->machine_name.empty() || me.empty() || Machine::nameCompare(ti->machine_name, me) == 0))
      out.push_back(ti);
  }
  return out;
}

// The CPUs each instance of `task` asks for: its consumable CPUs, else the
// parallel threads of the step, else one.
int cpusPerInstance(Task* task, const RSetReq& req) {
  if (task) {
    if (VnResourceReq* r = task->resource_reqs().find("ConsumableCpus"); r && r->amount > 0)
      return static_cast<int>(std::min<long>(r->amount, TaskInstance::kMaxCpu + 1));
  }
  return req.parallel_threads > 0 ? std::min(req.parallel_threads, TaskInstance::kMaxCpu + 1) : 1;
}

bool asksConsumableCpus(const Step& s) {
  for (int n = 0; n < s.nodes.size(); ++n)
    for (int t = 0; s.nodes[n] && t < s.nodes[n]->tasks.size(); ++t)
      if (Task* task = s.nodes[n]->tasks[t])
        if (VnResourceReq* r = task->resource_reqs().find("ConsumableCpus"); r && r->amount > 0) return true;
  return false;
}

// (task id, CPUs) of this node's instances of non-master tasks, in node,
// task and instance order.
std::vector<std::pair<int, std::vector<int>>> nodeInstances(const Step& s) {
  std::vector<std::pair<int, std::vector<int>>> out;
  for (int n = 0; n < s.nodes.size(); ++n)
    for (int t = 0; s.nodes[n] && t < s.nodes[n]->tasks.size(); ++t) {
      Task* task = s.nodes[n]->tasks[t];
      if (!task || task->_task_type == Task::MASTER) continue;
      for (TaskInstance* ti : localInstances(task)) out.emplace_back(ti->task_id, ti->getProcIds());
    }
  return out;
}

// Opens `path` as the step's owner where the daemon is root, with
// O_NOFOLLOW, after checking that the folder is a folder of that identity.
int openAsOwner(const std::string& dir, const std::string& path, int flags, uid_t owner, gid_t group) {
  const bool root = ::geteuid() == 0;
  const uid_t as = root ? owner : ::geteuid();
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode) || st.st_uid != as) {
    errno = EPERM;
    return -1;
  }
  if (!root) return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
  // The file system identity is the calling thread's own.
  setfsgid(group);
  setfsuid(as);
  int fd = -1;
  int err = EPERM;
  if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == as) {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    err = errno;
  }
  setfsuid(0);
  setfsgid(0);
  errno = err;
  return fd;
}

}  // namespace

// ---------------------------------------------------------------- SMT

int StartdStep::disableSMT() {
  static const char* fn = "int StartdStep::disableSMT()";
  StartdMachine* m = localMachine();
  if (!m) return -1;
  if (m->pcore_manager.disableSMT()) {
    if (m->smtState() != SMT_DISABLED) m->smtSwitched(SMT_DISABLED);
    dprintfx(D_FULLDEBUG, "%s: Disable SMT successfully.\n", fn);
    return 0;
  }
  dprintfx(D_ALWAYS, "%s: Failed to disable SMT.\n", fn);
  SmtStateType cur = m->smtState();
  if (cur == SMT_ENABLED || cur == SMT_SMT2) {
    dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn, smtName(SMT_ENABLED));
    m->pcore_manager.enableSMT(cur);
  }
  return -1;
}

int StartdStep::enableSMT(int state) {
  static const char* fn = "int StartdStep::enableSMT(SmtStateType)";
  StartdMachine* m = localMachine();
  if (!m) return -1;
  const SmtStateType to = static_cast<SmtStateType>(state);
  if (m->pcore_manager.enableSMT(to)) {
    if (m->smtState() != to) m->smtSwitched(to);
    dprintfx(D_FULLDEBUG, "%s: Enable SMT successfully.\n", fn);
    return 0;
  }
  dprintfx(D_ALWAYS, "%s: Failed to enable SMT.\n", fn);
  if (m->smtState() == SMT_DISABLED) {
    dprintfx(D_ALWAYS, "%s: Try restoring the SMT state to %s after above failure.\n", fn, smtName(SMT_DISABLED));
    m->pcore_manager.disableSMT();
  }
  return -1;
}

void StartdStep::applySMTRequest() {
  static const char* fn = "int StarterTable::jobStarts(StartdStep*)";
  StartdMachine* m = localMachine();
  if (!m || parallel_type != Step::PARALLEL || m->smtState() == SMT_NOT_SUPPORT) return;
  const std::string id = stepId();
  const int req = step_vars ? step_vars->smt_required : SMT_AS_IS;
  if (!notShared()) {
    if (req != SMT_AS_IS)
      dprintfx(D_ALWAYS,
               "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT request is "
               "ignored.\n",
               fn, id.c_str());
    return;
  }
  const char* orig = smtName(m->smtOriginalState());
  const char* cur = smtName(m->smtState());
  switch (req) {
    case SMT_OFF:
      dprintfx(D_FULLDEBUG, "%s: SMT is not requested for step %s. SMT original state=%s, smt_state=%s.\n", fn,
               id.c_str(), orig, cur);
      m->keepSmtOriginal(id, req);
      if (disableSMT() != 0) dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id.c_str());
      break;
    case SMT_ON:
      dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s, smt state=%s.\n", fn,
               id.c_str(), orig, cur);
      m->keepSmtOriginal(id, req);
      if (enableSMT(SMT_ENABLED) != 0) dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id.c_str());
      break;
    default:
      dprintfx(D_FULLDEBUG, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
               fn, id.c_str(), orig, cur);
      break;
  }
}

// The put-back rules shared by a failed start (`start_texts`), the step's
// leaving and a recovery starter, for the step's request `req` and node
// usage.
static void putBack(StartdStep& s, const char* fn, bool start_texts, int req, bool not_shared) {
  StartdMachine* m = localMachine();
  if (!m) return;
  const std::string id = s.stepId();
  if (!not_shared) {
    if (req != SMT_AS_IS)
      dprintfx(D_ALWAYS,
               "%s: node_usage is not specified to not_shared for the SMT request for step %s. The SMT request is "
               "ignored.\n",
               fn, id.c_str());
    return;
  }
  const SmtStateType orig = m->smtOriginalState();
  const SmtStateType cur = m->smtState();
  if (start_texts && req != SMT_AS_IS)
    dprintfx(D_FULLDEBUG, "%s: Restore SMT original state for step %s. SMT original state=%s, smt_state=%s.\n", fn,
             id.c_str(), smtName(orig), smtName(cur));
  switch (req) {
    case SMT_OFF:
      if (!start_texts)
        dprintfx(D_FULLDEBUG, "%s: SMT is not requested for step %s. SMT original state=%s. SMT state=%s.\n", fn,
                 id.c_str(), smtName(orig), smtName(cur));
      if ((orig == SMT_ENABLED || orig == SMT_SMT2) && cur == SMT_DISABLED && s.enableSMT(orig) != 0)
        dprintfx(D_ALWAYS, "%s: Failed to enable SMT for step %s.\n", fn, id.c_str());
      break;
    case SMT_ON:
      if (!start_texts)
        dprintfx(D_FULLDEBUG, "%s: SMT is requested for step %s. SMT original state=%s. SMT state=%s.\n", fn,
                 id.c_str(), smtName(orig), smtName(cur));
      if (orig == SMT_SMT2 && cur == SMT_ENABLED && s.enableSMT(SMT_SMT2) != 0)
        dprintfx(D_ALWAYS, "%s: Failed to enable SMT2 for step %s.\n", fn, id.c_str());
      else if (orig == SMT_DISABLED && cur == SMT_ENABLED && s.disableSMT() != 0)
        dprintfx(D_ALWAYS, "%s: Failed to disable SMT for step %s.\n", fn, id.c_str());
      break;
    default:
      dprintfx(D_FULLDEBUG, "%s: SMT is requested to be AS IS for step %s. SMT original state=%s, smt_state=%s.\n",
               fn, id.c_str(), smtName(orig), smtName(cur));
      return;
  }
  if (m->smtState() == orig) m->dropSmtOriginal();
}

// The step's own request, or the one the machine kept for it: a step a
// restarted daemon rebuilt from its status file knows no request of its own.
static bool requestOf(StartdStep& s, int& req, bool& not_shared) {
  StartdMachine* m = localMachine();
  SmtStateType kept_orig;
  int kept_req;
  std::string kept_id;
  if (m && m->keptSmtSwitch(kept_orig, kept_req, kept_id) && kept_id == s.stepId()) {
    req = kept_req;
    not_shared = true;
    return true;
  }
  if (s.parallel_type != Step::PARALLEL) return false;
  req = s.step_vars ? s.step_vars->smt_required : SMT_AS_IS;
  not_shared = s.notShared();
  return true;
}

void StartdStep::putBackSMT(const char* fn) {
  StartdMachine* m = localMachine();
  if (!m || parallel_type != Step::PARALLEL || m->smtState() == SMT_NOT_SUPPORT) return;
  putBack(*this, fn, true, step_vars ? step_vars->smt_required : SMT_AS_IS, notShared());
}

void StartdStep::restoreSMT() {
  StartdMachine* m = localMachine();
  int req;
  bool not_shared;
  if (!m || (StarterPid <= 0 && !had_starter) || m->smtState() == SMT_NOT_SUPPORT || !requestOf(*this, req, not_shared))
    return;
  putBack(*this, "void StartdStep::restoreSMT()", false, req, not_shared);
}

void StartdStep::recoverSMT(int previous_pid) {
  StartdMachine* m = localMachine();
  int req;
  bool not_shared;
  if (!m || previous_pid == 0 || m->smtState() == SMT_NOT_SUPPORT || !requestOf(*this, req, not_shared)) return;
  putBack(*this, "void StartdStep::recover_starter()", false, req, not_shared);
}

// ---------------------------------------------------------------- CPUs

int StartdStep::assignCpus() {
  StartdMachine* m = localMachine();
  if (!m || m->settings.rset_support == RSET_NONE) return 0;
  if (rset_req.rset_type == RSetReq::RSET_NONE && !asksConsumableCpus(*this)) return 0;
  if (nodes.size() < 1 || !nodes[0]) return 0;
  Node* node = nodes[0];
  Task* task = node->tasks.size() > 0 ? node->tasks[0] : nullptr;
  if (task && task->_task_type == Task::MASTER && parallel_type != Step::SERIAL)
    task = node->tasks.size() > 1 ? node->tasks[1] : nullptr;
  std::vector<TaskInstance*> tis = localInstances(task);
  if (tis.empty() || tis[0]->cpu_usage.size() > 0) return 0;
  const int count = static_cast<int>(tis.size());
  std::vector<std::vector<int>> sets = m->assignCpuUsages(stepId(), count, cpusPerInstance(task, rset_req));
  for (size_t i = 0; i < sets.size() && i < tis.size(); ++i) tis[i]->setProcIds(sets[i]);
  if (static_cast<int>(sets.size()) < count) {
    dprintfx(D_ALWAYS,
             "%s: Not enough CpuUsages for the number of tasks (cpu_usages.size() is %d and ti count is %d).\n",
             "int StarterTable::jobStarts(StartdStep*)", static_cast<int>(sets.size()), count);
    // Nothing stays reserved for a step that cannot start.
    m->releaseCpuUsages(stepId());
    return 21;
  }
  return 0;
}

void StartdStep::releaseCpus() {
  if (StartdMachine* m = localMachine()) m->releaseCpuUsages(stepId());
}

void StartdStep::adoptCpus() {
  StartdMachine* m = localMachine();
  if (!m) return;
  int wanted = 0, taken = 0;
  for (int n = 0; n < nodes.size(); ++n) {
    Node* node = nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (!task) continue;
      for (TaskInstance* ti : localInstances(task)) {
        std::vector<int> cpus;
        for (int i = 0; i < ti->cpu_usage.size(); ++i) cpus.push_back(ti->cpu_usage[i]);
        wanted += static_cast<int>(cpus.size());
        taken += m->adoptCpuUsages(stepId(), cpus);
      }
    }
  }
  // A step rebuilt from its status file alone has no task instances: the
  // CPUs its task processes are bound to (narrower than its starter, which
  // runs unbound) are the ones it was given.
  Startd* sd = Startd::theStartd;
  const int starter = StarterPid;
  cpu_set_t starter_set;
  CPU_ZERO(&starter_set);
  if (wanted == 0 && sd && sd->Starters.proctab && starter > 1 &&
      ::sched_getaffinity(starter, sizeof starter_set, &starter_set) == 0) {
    std::vector<ProcessTable::Seen> seen;
    {
      std::lock_guard<std::mutex> g(sd->Starters.proctab->_lock);
      if (sd->Starters.proctab->walk_tree()) {
        seen = sd->Starters.proctab->descendants(starter);
        sd->Starters.proctab->freeNodes();
      }
    }
    std::vector<int> cpus;
    for (const ProcessTable::Seen& p : seen) {
      cpu_set_t mine;
      CPU_ZERO(&mine);
      if (::sched_getaffinity(p.pid, sizeof mine, &mine) != 0 || CPU_EQUAL(&mine, &starter_set)) continue;
      for (int cpu = 0; cpu <= TaskInstance::kMaxCpu && cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine) && std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) cpus.push_back(cpu);
    }
    wanted = static_cast<int>(cpus.size());
    taken = m->adoptCpuUsages(stepId(), cpus);
  }
  if (wanted > taken)
    dprintfx(D_ALWAYS, "%s: %d of the %d CPUs of step %s are held by another step.\n",
             "void StartdStep::adoptCpus()", wanted - taken, wanted, stepId().c_str());
}

// ---------------------------------------------------------------- checkpoint files

std::string StartdStep::ckptCurrentDir() const {
  if (!step_vars || step_vars->ckpt_dir().empty()) return "";
  std::string d = step_vars->ckpt_dir().c_str();
  if (d[0] != '/') d = std::string(step_vars->iwd.c_str()) + "/" + d;
  return d + "/ckpt_current";
}

void StartdStep::createCpuAssignmentFile() {
  static const char* fn = "void StartdStep::createCpuAssignmentFile()";
  const std::string dir = ckptCurrentDir();
  if (dir.empty()) return;
  auto recs = nodeInstances(*this);
  int smallest = INT_MAX;
  for (auto& r : recs) smallest = std::min(smallest, r.first);
  const std::string path = dir + "/cpu_map." + std::to_string(smallest);
  Credential* c = job() ? job()->credential() : nullptr;
  int fd = openAsOwner(dir, path, O_RDWR | O_CREAT | O_TRUNC, c ? static_cast<uid_t>(c->uid) : 0,
                       c ? static_cast<gid_t>(c->gid) : 0);
  if (fd < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s cannot create file, %s, errno = %d [%s].\n", fn, path.c_str(), e, std::strerror(e));
    return;
  }
  std::vector<int32_t> words;
  for (auto& [id, cpus] : recs) {
    words.push_back(id);
    for (int cpu : cpus) words.push_back(cpu);
    words.push_back(-1);
  }
  words.push_back(-1);
  const char* p = reinterpret_cast<const char*>(words.data());
  size_t left = words.size() * sizeof(int32_t);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      dprintfx(D_ALWAYS, "%s cannot write file, %s, errno = %d [%s].\n", fn, path.c_str(), errno,
               std::strerror(errno));
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

int StartdStep::createCpuTranslationFile() {
  static const char* fn = "int StartdStep::createCpuTranslationFile()";
  const std::string dir = ckptCurrentDir();
  auto recs = nodeInstances(*this);
  int smallest = INT_MAX;
  for (auto& r : recs) smallest = std::min(smallest, r.first);
  const std::string map_path = dir + "/cpu_map." + std::to_string(smallest);
  Credential* c = job() ? job()->credential() : nullptr;
  const uid_t owner = c ? static_cast<uid_t>(c->uid) : 0;
  const gid_t group = c ? static_cast<gid_t>(c->gid) : 0;
  auto failed = [&] {
    int e = errno;
    dprintfx(D_ALWAYS, "%s cannot create file, %s, errno = %d [%s].\n", fn, map_path.c_str(), e, std::strerror(e));
    return 1;
  };
  if (dir.empty()) return failed();
  unsigned table[1024];
  for (unsigned k = 0; k < 1024; ++k) table[k] = k;
  int fd = openAsOwner(dir, map_path, O_RDONLY, owner, group);
  if (fd < 0) return failed();
  // The whole map is read at once; a larger file than any map of 1024
  // CPUs per task of this node is not one of ours.
  std::vector<int32_t> words;
  {
    const size_t cap = (recs.size() + 1) * 1026 + 1;
    words.resize(cap);
    size_t have = 0;
    char* base = reinterpret_cast<char*>(words.data());
    for (;;) {
      ssize_t n = ::read(fd, base + have, cap * sizeof(int32_t) - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      if (have == cap * sizeof(int32_t)) break;
    }
    words.resize(have / sizeof(int32_t));
  }
  ::close(fd);
  size_t i = 0;
  while (i < words.size() && words[i] != -1) {
    const int id = words[i++];
    const std::vector<int>* now = nullptr;
    for (auto& r : recs)
      if (r.first == id) {
        now = &r.second;
        break;
      }
    size_t nth = 0;
    for (; i < words.size() && words[i] != -1; ++i, ++nth) {
      const int32_t old = words[i];
      if (now && nth < now->size() && old >= 0 && old < 1024) table[old] = static_cast<unsigned>((*now)[nth]);
    }
    ++i;  // the -1 after the task's CPUs
  }
  const std::string out_path = dir + "/cpu_translation." + std::to_string(smallest);
  fd = openAsOwner(dir, out_path, O_RDWR | O_CREAT | O_TRUNC, owner, group);
  if (fd < 0) return failed();
  std::string text;
  char line[32];
  for (unsigned k = 0; k < 1024; ++k) {
    std::snprintf(line, sizeof line, "%u %u\n", k, table[k]);
    text += line;
  }
  util::writeAll(fd, text.data(), text.size());
  ::close(fd);
  return 0;
}

}  // namespace startd
