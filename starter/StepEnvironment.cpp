// Environment: the lists of a step's environment (see StepEnvironment.h).
#include "starter/StepEnvironment.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/StatusFile.h"

namespace starter {

// Keeps a step's environment as separate lists of NAME=value texts and joins them in a different
// order for each kind of process. The init operations, the setters and restore fill the lists, and
// the get operations answer fresh copies, so a later change does not reach a list already handed
// out. initEnv, parallel_threads and instance_cpus have to be in place before initPrologEnv, which
// reads all three. Most operations append without looking for duplicates; setVariable and the
// checkpoint log variables look first. EnvArray turns a finished list into the pointer array a new
// process is started with.
EnvArray::EnvArray(std::vector<std::string> entries) : texts_(std::move(entries)) {
  ptrs_.reserve(texts_.size() + 1);
  // Pointers are taken only now that texts_ has its final size: growing it later could move the
  // strings and leave ptrs_ pointing at freed memory.
  for (std::string& t : texts_) ptrs_.push_back(t.data());
  // The closing null is there for an empty list too, so data() then gives an array of one null.
  ptrs_.push_back(nullptr);
}

// step_env is left alone, because the list it points to belongs to the step's variables.
Environment::~Environment() {
  task_env.clear();
  user_env.clear();
  epilog_env.clear();
  prolog_env.clear();
}

// A null step_env stands for a step without variables, so code that reads the list has to test it
// first.
void Environment::initEnv(Step& step) { step_env = step.step_vars ? &step.step_vars->environment : nullptr; }

// The first MASTER task in node order wins. Null nodes and null tasks are skipped, and a caller
// has to expect null.
Task* Environment::masterTask(const Step& step) {
  for (int n = 0; n < step.nodes.size(); ++n) {
    Node* node = step.nodes[n];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      Task* task = node->tasks[t];
      if (task && task->_task_type == Task::MASTER) return task;
    }
  }
  return nullptr;
}

namespace {

// An unknown type gives an empty text, so VARN_STEP_TYPE is still set, with nothing after the
// equals sign.
const char* stepType(const Step& step) {
  switch (step.parallel_type) {
    case Step::SERIAL:
      return "SERIAL";
    case Step::PARALLEL:
      return (step.step_vars && (step.step_vars->step_flags & StepVars::STEPVARS_FLAG_MPICHJOB)) ? "MPICH PARALLEL"
                                                                                                  : "PARALLEL";
    case Step::STRATALON:
      return "STRATALON";
    default:
      return "";
  }
}

std::string text(const string& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

}  // namespace

// Appends without checking for earlier entries, so a second call would put the whole description
// in the list twice.
int Environment::initPrologEnv(const Step& step, const StepEnvSettings& node, const Recorder& record) {
  // The entries passed with false are the node's own values from StepEnvSettings. They stay out of
  // the status file, so restore does not bring them back.
  auto add = [&](const std::string& name, const std::string& value, bool recorded) {
    std::string entry = name + "=" + value;
    prolog_env.push_back(entry);
    if (recorded && record) record(PROLOG_ENV, entry);
  };
  const StepVars* vars = step.step_vars;
  // Reads one text member of the step's variables. Without variables the value is empty, but the
  // name is still set.
  auto var = [vars](string StepVars::*member) { return vars ? text(vars->*member) : std::string(); };
  const Job* job = step.job();
  const Credential* cred = job ? job->credential() : nullptr;

  prolog_env.push_back("ZW_RM_BATCH=yes");
  prolog_env.push_back("VARNBATCH=yes");
  add("VARN_ACTIVE", node.release, false);
  add("VARN_COMM_DIR", node.comm_dir, false);
  add("VARN_STEP_ID", text(step.id()), true);
  add("VARN_STEP_NUMBER", std::to_string(step._number), true);
  add("VARN_JOB_NAME", job ? text(job->name()) : std::string(), true);
  // The step's text is its id, as the start mail shows it.
  add("VARN_STEP_NAME", text(step.id()), true);
  add("VARN_STEP_OWNER", cred ? text(cred->user_name) : std::string(), true);
  // Without a master task both variables are absent; a master task without task_vars gets them
  // with empty values.
  if (const Task* master = masterTask(step)) {
    const TaskVars* tv = master->task_vars;
    add("VARN_STEP_COMMAND", tv ? text(tv->executable) : std::string(), true);
    add("VARN_STEP_ARGS", tv ? text(tv->exec_args) : std::string(), true);
  }
  add("VARN_STEP_IN", var(&StepVars::input), true);
  add("VARN_STEP_OUT", var(&StepVars::output), true);
  add("VARN_STEP_ERR", var(&StepVars::error), true);
  add("VARN_STEP_INITDIR", var(&StepVars::iwd), true);
  add("VARN_STEP_CLASS", var(&StepVars::job_class), true);
  add("VARN_STEP_ACCT", var(&StepVars::account), true);
  add("VARN_STEP_GROUP", var(&StepVars::group), true);
  add("VARN_STEP_TYPE", stepType(step), true);
  add("VARN_STARTD_PORT", std::to_string(node.startd_port), false);
  add("VARN_STEP_NICE", std::to_string(node.class_nice), false);
  add("VARN_PID", std::to_string(node.starter_pid), false);
  // Preemption modes 0 and 1 are excluded, so mode 2 qualifies if the step also uses the network
  // and processes are tracked.
  if (step.network_usage_count > 0 && node.process_tracking != 0 && node.preemption_mode != 0 &&
      node.preemption_mode != 1) {
    dprintfx(D_DAEMON, "Setting environment variable to enable preemption in QRN.\n");
    prolog_env.push_back("GANG_SCHEDULER=enabled");
  }
  // There are three outcomes: a step without affinity gets no entry, affinity without memory
  // affinity gives RM_MEM_AFFINITY=no, and memory affinity gives both variables.
  if (step.rset_req.needsAffinity()) {
    if (step.rset_req.needsMemAffinity()) {
      dprintfx(D_ALWAYS, "adding MEMORY_AFFINITY=MCM to prolog env list\n");
      prolog_env.push_back("MEMORY_AFFINITY=MCM");
      prolog_env.push_back("RM_MEM_AFFINITY=yes");
    } else {
      prolog_env.push_back("RM_MEM_AFFINITY=no");
    }
  }
  if (step.parallel_type == Step::STRATALON) {
    for (const std::string& e : blockEntries(step)) {
      prolog_env.push_back(e);
      if (record) record(PROLOG_ENV, e);
      // The block and its size are the starter's own as well.
      if (e.rfind("VARN_KQ_BLOCK=", 0) == 0 || e.rfind("VARN_KQ_SIZE=", 0) == 0) {
        // Splits at the first equals sign: for VARN_KQ_SIZE=512, eq is 12, the name is the 12
        // characters before it and the value is 512. An existing value in the starter's own
        // environment is overwritten.
        size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
  }
  // The exit code is the second byte of the wait status, so a status of 768 gives 3. The exit
  // status setters below keep the whole status instead.
  if (vars && (vars->step_flags & StepVars::STEPVARS_FLAG_DSTG_DEPENDENT) && !vars->dstg_dependency().empty())
    add("VN_DSTG_IN_EXIT_CODE", std::to_string((vars->dstg_in_exit_status() >> 8) & 0xff), true);
  if (parallel_threads > 0) {
    // With more than 0 threads, entries[0] is the OMP_NUM_THREADS entry, and the replacement below
    // relies on that position. It changes the step's own list in place, so getTaskEnv and
    // getSSHEnv show the computed number there too.
    std::vector<std::string> entries = threadEntries(step.parallel_type == Step::SERIAL, parallel_threads, instance_cpus);
    // The user's own OMP_NUM_THREADS gives way to the computed one.
    if (step_env)
      for (int i = 0; i < step_env->size(); ++i)
        if (std::strncmp((*step_env)[i].c_str(), "OMP_NUM_THREADS=", 16) == 0)
          (*step_env)[i] = string(entries[0].c_str(), static_cast<int>(entries[0].size()));
    for (const std::string& e : entries) {
      prolog_env.push_back(e);
      if (record) record(PROLOG_ENV, e);
    }
  }
  if (step.flags & kFlagBulkXfer) {
    prolog_env.push_back("MP_USE_BULK_XFER=yes");
    if (record) record(PROLOG_ENV, "MP_USE_BULK_XFER=yes");
  }
  return RC_OK;
}

// With CPUs 0 to 4 and 4 threads the group size is 2: the first pass takes 0, 2 and 4, the second
// starts at 1 and stops at four CPUs, giving 0,2,4,1. With fewer CPUs than threads each CPU is
// listed once, so the list is shorter than the thread count.
std::string Environment::threadPlacement(const std::vector<int>& ids, int threads) {
  if (ids.empty() || threads <= 0) return "";
  size_t n = ids.size(), t = static_cast<size_t>(threads);
  // Division rounded up: 8 CPUs over 3 threads give groups of 3, and the list takes positions 0, 3
  // and 6.
  size_t g = (n + t - 1) / t;
  std::string list = std::to_string(ids[0]);
  size_t taken = 1;
  // The first pass starts at g, not 0, because ids[0] is already in the list and counted in taken.
  for (size_t j = 0; j < g; ++j)
    for (size_t idx = j == 0 ? g : j; idx < n && taken < t; idx += g, ++taken) list += "," + std::to_string(ids[idx]);
  return list;
}

std::vector<std::vector<int>> Environment::instanceCpus(const Step& step) {
  std::vector<std::vector<int>> out;
  if (step.parallel_type == Step::SERIAL) {
    // A serial step gives at most one element, and none when its master task or that task's first
    // instance is absent.
    Task* m = masterTask(step);
    if (m && m->task_instances.size() > 0 && m->task_instances[0]) out.push_back(m->task_instances[0]->getProcIds());
    return out;
  }
  for (int n = 0; n < step.nodes.size(); ++n)
    for (int t = 0; step.nodes[n] && t < step.nodes[n]->tasks.size(); ++t) {
      Task* task = step.nodes[n]->tasks[t];
      if (!task || task->_task_type == Task::MASTER) continue;
      // The position of an instance in this result becomes its number in SMPOPTSTASK, so the order
      // of nodes, tasks and instances matters.
      for (int k = 0; k < task->task_instances.size(); ++k)
        if (TaskInstance* ti = task->task_instances[k]) out.push_back(ti->getProcIds());
    }
  return out;
}

std::vector<std::string> Environment::threadEntries(bool serial, int threads,
                                                    const std::vector<std::vector<int>>& instance_cpus) {
  std::vector<std::string> out;
  if (threads <= 0) return out;
  // This entry has to stay first, because initPrologEnv picks it by position.
  out.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
  if (serial) {
    // A serial step without CPUs gets the thread count and no binding.
    if (instance_cpus.empty() || instance_cpus[0].empty()) return out;
    std::string l;
    // Lists all of the instance's CPUs, whatever the thread count: CPUs 0 and 2 give
    // GOMP_CPU_AFFINITY=0,2 and KMP_AFFINITY=proclist=[0,2],explicit.
    for (int id : instance_cpus[0]) l += (l.empty() ? "" : ",") + std::to_string(id);
    out.push_back("GOMP_CPU_AFFINITY=" + l);
    out.push_back("KMP_AFFINITY=proclist=[" + l + "],explicit");
    return out;
  }
  int k = 0;
  for (const std::vector<int>& ids : instance_cpus) {
    // Counted before the empty test, so an instance without CPUs keeps its number. An empty list
    // followed by CPUs 4 and 5, with 2 threads, gives only SMPOPTSTASK2=parthds=2:procs=4,5 and
    // then SMPOPTSCOUNT=2.
    ++k;
    if (ids.empty()) continue;
    out.push_back("SMPOPTSTASK" + std::to_string(k) + "=parthds=" + std::to_string(threads) +
                  ":procs=" + threadPlacement(ids, threads));
  }
  out.push_back("SMPOPTSCOUNT=" + std::to_string(k));
  return out;
}

void Environment::initTaskEnv() {
  task_env.push_back("USER=");
  task_env.push_back("HOME=");
  task_env.push_back("PATH=/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11");
  task_env.push_back("SHELL=");
}

void Environment::initResourceList(const std::vector<std::string>& hosts, const Recorder& record) {
  // A list that is too long sets no variable at all instead of a shortened one: 128 hosts are
  // written, 129 are not.
  if (hosts.size() > kMaxProcessorList) return;
  std::string entry = "VARN_PROCESSOR_LIST=";
  // Hosts a and b give "a b " with the closing blank; an empty list gives the name with an empty
  // value.
  for (const std::string& h : hosts) entry += h + " ";
  prolog_env.push_back(entry);
  if (record) record(PROLOG_ENV, entry);
}

int Environment::initRSetEnv(const Step& step, const Recorder& record) {
  // Serial and STRATALON steps leave here without an entry.
  if (step.parallel_type != Step::PARALLEL) return RC_OK;
  int n = 0;
  for (int i = 0; i < step.nodes.size(); ++i) {
    const Node* node = step.nodes[i];
    if (!node) continue;
    for (int t = 0; t < node->tasks.size(); ++t) {
      const Task* task = node->tasks[t];
      if (!task || task->_task_type == Task::MASTER) continue;
      for (int k = 0; k < task->task_instances.size(); ++k) {
        const TaskInstance* ti = task->task_instances[k];
        // Counts every instance, also a null one or one without CPUs, so numbers can have gaps: if
        // only the first and third have CPUs, RM_CPUTASK1 and RM_CPUTASK3 are set.
        ++n;
        if (!ti || ti->cpu_usage.size() == 0) continue;
        std::string entry = "RM_CPUTASK" + std::to_string(n) + "=";
        const std::vector<int> cpus = ti->getProcIds();
        for (size_t j = 0; j < cpus.size(); ++j) entry += (j ? "," : "") + std::to_string(cpus[j]);
        prolog_env.push_back(entry);
        if (record) record(PROLOG_ENV, entry);
      }
    }
  }
  return RC_OK;
}

void Environment::appendStep(std::vector<std::string>& out) const {
  if (!step_env) return;
  for (int i = 0; i < step_env->size(); ++i) out.push_back(text((*step_env)[i]));
}

std::vector<std::string> Environment::getPrologEnv() const { return prolog_env; }

// A name held by several lists appears several times, the prolog's entry last.
std::vector<std::string> Environment::getTaskEnv() const {
  std::vector<std::string> out = task_env;
  appendStep(out);
  out.insert(out.end(), user_env.begin(), user_env.end());
  out.insert(out.end(), prolog_env.begin(), prolog_env.end());
  return out;
}

// The step's own list is left out as well, since it also carries the user's variables.
std::vector<std::string> Environment::getEpilogEnv() const {
  // The administrator's epilog gets none of the variables the user's prolog
  // or the job managers set (a loader or shell variable of the user's would
  // run the user's code as the administrator): of user_env only the
  // working folder, as a value, when it names a folder.  The epilog itself
  // starts in the administrator's home.
  std::vector<std::string> out = task_env;
  for (const std::string& e : user_env) {
    // The name is compared without regard to case, so pwd= counts too. The size test comes first
    // and drops entries too short to hold the name.
    if (e.size() < 4 || ::strncasecmp(e.c_str(), "PWD=", 4) != 0) continue;
    std::string dir = e.substr(4);
    struct stat sb;
    if (::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      // After a successful stat errno tells nothing, so a path that exists but is no folder is
      // reported as ENOTDIR.
      int err = ::stat(dir.c_str(), &sb) != 0 ? errno : ENOTDIR;
      // The zeroed buffer and the length one short of it keep the name terminated even when it is
      // cut.
      char host[256] = "";
      ::gethostname(host, sizeof host - 1);
      dprintfx(D_CATALOG | D_ALWAYS, 1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
               dprintf_command(), "user's working directory", dir.c_str(), host, static_cast<int>(::geteuid()), err,
               std::strerror(err));
      dprintfx(D_ERROR, "The PWD environment variable is omitted from the environment when running the epilog.\n");
      continue;
    }
    out.push_back(e);
  }
  out.insert(out.end(), prolog_env.begin(), prolog_env.end());
  out.insert(out.end(), epilog_env.begin(), epilog_env.end());
  return out;
}

// The user's epilog runs with the full task list, unlike the administrator's, plus the exit codes
// gathered so far.
std::vector<std::string> Environment::getUeEpilogEnv() const {
  std::vector<std::string> out = getTaskEnv();
  out.insert(out.end(), epilog_env.begin(), epilog_env.end());
  return out;
}

// Leaves out task_env, so the login placeholders are absent. QueryUserEnvInboundTransaction sends
// this list.
std::vector<std::string> Environment::getSSHEnv() const {
  std::vector<std::string> out;
  appendStep(out);
  out.insert(out.end(), user_env.begin(), user_env.end());
  out.insert(out.end(), prolog_env.begin(), prolog_env.end());
  return out;
}

const char* Environment::findUserVar(const std::string& name) const {
  // The equals sign is part of the prefix, so a search for PATH does not stop at PATHX=.
  std::string prefix = name + "=";
  for (const std::string& e : user_env)
    if (e.compare(0, prefix.size(), prefix) == 0) return e.c_str();
  if (step_env)
    for (int i = 0; i < step_env->size(); ++i)
      if (std::strncmp((*step_env)[i].c_str(), prefix.c_str(), prefix.size()) == 0) return (*step_env)[i].c_str();
  return nullptr;
}

// When the name is already in user_env, findUserVar and setVariable keep meeting the earlier
// entry, not this one.
void Environment::addUserVar(const std::string& entry, const Recorder& record) {
  user_env.push_back(entry);
  if (record) record(ENV, entry);
}

// Changes the first match only, in the order findUserVar searches. The entry keeps its place in
// the list, and a match in step_env alters the step's variables themselves.
void Environment::setVariable(const std::string& name, const std::string& value) {
  std::string entry = name + "=" + value;
  std::string prefix = name + "=";
  for (std::string& e : user_env) {
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = entry;
      return;
    }
  }
  if (step_env) {
    for (int i = 0; i < step_env->size(); ++i) {
      string& e = (*step_env)[i];
      if (std::strncmp(e.c_str(), prefix.c_str(), prefix.size()) == 0) {
        e = string(entry.c_str(), static_cast<int>(entry.size()));
        return;
      }
    }
  }
  user_env.push_back(entry);
}

// An exit code of 1 arrives as wait status 256 and is written as 256. The record kind is
// PROLOG_ENV, so after a restore the entry is in prolog_env; both epilog lists include that one,
// so the epilogs still see it.
void Environment::setPrologExitStatus(int wait_status, const Recorder& record) {
  std::string entry = "VARN_PROLOG_EXIT_CODE=" + std::to_string(wait_status);
  epilog_env.push_back(entry);
  if (record) record(PROLOG_ENV, entry);
}

void Environment::setUePrologExitStatus(int wait_status, const Recorder& record) {
  std::string entry = "VARN_USER_PROLOG_EXIT_CODE=" + std::to_string(wait_status);
  epilog_env.push_back(entry);
  if (record) record(PROLOG_ENV, entry);
}

void Environment::setMasterExitStatus(int wait_status, const Recorder& record) {
  std::string entry = "VARN_JOB_STEP_EXIT_CODE=" + std::to_string(wait_status);
  epilog_env.push_back(entry);
  if (record) record(PROLOG_ENV, entry);
}

// Appends to what the lists already hold, so restoring after initPrologEnv would repeat the
// recorded names.
void Environment::restore(const std::vector<std::string>& env_records, const std::vector<std::string>& prolog_records) {
  user_env.insert(user_env.end(), env_records.begin(), env_records.end());
  prolog_env.insert(prolog_env.end(), prolog_records.begin(), prolog_records.end());
}

int Environment::restore(StatusFile* file) {
  if (!file) return 1;
  std::vector<std::string> env_records, prolog_records;
  int rc = file->restoreAll(StatusFile::ENV, env_records);
  if (rc != StatusFile::STATUS_FILE_OK) {
    // An end of file also gives 1, but without a log line, as does a null file.
    if (rc != StatusFile::STATUS_FILE_EOF) dprintfx(D_ALWAYS, "Environment restore failed, return = %d\n", rc);
    return 1;
  }
  rc = file->restoreAll(StatusFile::PROLOG_ENV, prolog_records);
  if (rc != StatusFile::STATUS_FILE_OK) {
    if (rc != StatusFile::STATUS_FILE_EOF)
      dprintfx(D_ALWAYS, "Prolog environment restore failed, return = %d\n", rc);
    return 1;
  }
  // Reached only when both reads succeeded, so a failure leaves user_env and prolog_env as they
  // were.
  restore(env_records, prolog_records);
  return 0;
}

// The six names are always produced. A shape with no nodes leaves size, shape and connectivity
// empty, and the size is then an empty text, not 0.
std::vector<std::string> Environment::blockEntries(const Step& step) {
  std::vector<std::string> out;
  const Shape5D& shape = step.kq_shape();
  int n = shape.getNodeCount();
  auto join = [](const Vector<string>& v, const char* sep) {
    std::string r;
    for (int i = 0; i < v.size(); ++i) r += (i ? sep : "") + text(v[i]);
    return r;
  };
  std::string dims;
  if (n != 0) {
    // A small shape is written as five node sizes, such as 2x2x2x4x2, any other as four midplane
    // sizes, such as 1x1x2x1.
    if (shape.isSmall()) {
      for (int d = 0; d < 5; ++d) dims += (d ? "x" : "") + std::to_string(shape.getNodeSize(d));
    } else {
      for (int d = 0; d < 4; ++d) dims += (d ? "x" : "") + std::to_string(shape.getMidplaneSize(d));
    }
  }
  std::string conn;
  // Only a large shape has connectivity words, one for each of its four midplane dimensions,
  // separated by blanks.
  if (n != 0 && shape.isLarge())
    for (int d = 0; d < 4; ++d) conn += std::string(d ? " " : "") + enum_to_string(shape.getConnectivity(d));
  out.push_back("VARN_KQ_BLOCK=" + text(step.kq_block_id()));
  out.push_back("VARN_KQ_SIZE=" + (n != 0 ? std::to_string(n) : std::string()));
  out.push_back("VARN_KQ_SHAPE=" + dims);
  out.push_back("VARN_KQ_CONNECTIVITY=" + conn);
  out.push_back("VARN_KQ_MPS=" + join(step.kq_midplanes(), ","));
  out.push_back("VARN_KQ_IOLINKS=" + join(step.kq_io_links(), ","));
  return out;
}

int Environment::setRestartEnv(const Step& step, const StepEnvSettings& node, std::string& out) const {
  const StepVars* vars = step.step_vars;
  const Job* job = step.job();
  auto var = [vars](string StepVars::*member) { return vars ? text(vars->*member) : std::string(); };
  out += "VARN_STEP_ID=" + text(step.id()) + "\n";
  out += "VARN_COMM_DIR=" + node.comm_dir + "\n";
  out += "VARN_JOB_NAME=" + (job ? text(job->name()) : std::string()) + "\n";
  out += "VARN_STEP_CLASS=" + var(&StepVars::job_class) + "\n";
  out += "VARN_STEP_ACCT=" + var(&StepVars::account) + "\n";
  out += "VARN_STEP_GROUP=" + var(&StepVars::group) + "\n";
  out += "VARN_STARTD_PORT=" + std::to_string(node.startd_port) + "\n";
  out += "VARN_PID=" + std::to_string(node.starter_pid) + "\n";
  // Has to match the number of lines appended above; a line added there changes this count.
  return 8;
}

void Environment::setCkptFile(const Step& step) {
  const StepVars* vars = step.step_vars;
  std::string dir = vars ? text(vars->ckpt_dir()) : std::string();
  // With the initial folder /u/a, ckpt becomes /u/a/ckpt, /scratch stays as it is, and an empty
  // checkpoint folder gives /u/a/ with the closing slash.
  if (dir.empty() || dir[0] != '/') dir = (vars ? text(vars->iwd) : std::string()) + "/" + dir;
  setVariable("VARN_CKPT_FILE", dir);
}

void Environment::changeCkptFile(const Step& step) {
  setVariable("MP_CKPTDIR", step.step_vars ? text(step.step_vars->iwd) : std::string());
}

void Environment::setVexaDebug(const std::string& d, int pid, bool full) {
  auto keep = [this](const std::string& name, const std::string& value) {
    // findUserVar also searches the step's own list, so a value set there wins over the default as
    // well.
    if (!findUserVar(name)) user_env.push_back(name + "=" + value);
  };
  // vexa::setupPrinters reads this variable to choose its log file. The names between @ signs in
  // the entries below are stored as they stand, not replaced here.
  keep("VN_VEXA_LOG", d + "/vn_vexa_log." + std::to_string(pid));
  keep("VEXA_LOG_FILE", d + "/vexa-@jobid@.log");
  keep("VEXA_ZPT_LOG", d + "/zpt-@jobid@-@node@-@pid@.log");
  if (full) keep("VEXA_VEXAS_LOG", d + "/vexas-@jobid@-@node@-@pid@.log");
  keep("VEXA_LOG_PRIORITY", full ? "DEBUG" : "INFO");
  keep("ZPT_LOG_PRIORITY", full ? "DEBUG" : "INFO");
}

}  // namespace starter
