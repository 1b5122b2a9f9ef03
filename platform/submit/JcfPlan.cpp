// JcfPlan: the rules that join a job command file's keywords, and its files.
#include "platform/submit/JcfPlan.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "lib/log/LogText.h"
#include "platform/submit/JcfVariables.h"

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The names an expression refers to (outside quoted strings), in order.
std::vector<std::string> names_in(const std::string& expr) {
  // For `(first == 0) && second >= 1.5` the result is "first" and "second". A name used twice
  // appears twice.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < expr.size()) {
    char c = expr[i];
    if (c == '"') {
      size_t close = expr.find('"', i + 1);
      // An unclosed quote swallows the rest of the text instead of exposing its words as names.
      i = close == std::string::npos ? expr.size() : close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[j])) || expr[j] == '_')) ++j;
      // [i, j) spans one whole name; going on from j keeps its tail from being read as another
      // name.
      out.push_back(expr.substr(i, j - i));
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // A number, with its decimal part.
      while (i < expr.size() && (std::isalnum(static_cast<unsigned char>(expr[i])) || expr[i] == '.')) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

bool JcfPlan::fail(const JcfValue* at, const std::string& text) {
  // A null `at` gives an error without line or keyword. Otherwise the keyword is shown as the user
  // wrote it.
  error_ = VnError(file_name_, at ? at->line : 0, at ? at->written : "", text);
  // Emptying both lists keeps a half-built plan from being used. The job-wide fields are left as
  // they were read so far. The constant false lets callers write `return fail(...)`.
  steps.clear();
  executables.clear();
  return false;
}

bool JcfPlan::clusterNames(const std::string& value, std::vector<std::string>& names, bool& any,
                           std::string& why) {
  constexpr size_t kMaxNames = 256, kMaxName = 64;
  names.clear();
  any = false;
  std::istringstream in(value);
  std::string w;
  while (in >> w) {
    // "any" is matched in any case and may be repeated; it is only noted here, because a name that
    // conflicts with it may still follow.
    if (upper(w) == "ANY") {
      any = true;
      continue;
    }
    // A leading '-' is refused although the character is allowed further in. Once `plain` is false
    // the loop below cannot set it again.
    bool plain = !w.empty() && w.size() <= kMaxName && w[0] != '-';
    for (char c : w)
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
    if (!plain) {
      why = "\"" + escapeForLog(w) + "\" is not a cluster name (letters, digits, '.', '_', '-', at most 64)";
      return false;
    }
    // Duplicates are dropped and the order kept, so the first name written stays first. The
    // comparison is case-sensitive: "East" and "east" are two clusters.
    if (std::find(names.begin(), names.end(), w) == names.end()) names.push_back(w);
  }
  if (any && !names.empty()) {
    why = "\"any\" lets the cluster metric choose and stands alone";
    return false;
  }
  if (!any && names.empty()) {
    why = "names no cluster";
    return false;
  }
  // The limit counts distinct names, as repeated ones were not added.
  if (names.size() > kMaxNames) {
    why = "names more than " + std::to_string(kMaxNames) + " clusters";
    return false;
  }
  return true;
}

bool JcfPlan::clusterFile(const std::string& value, std::pair<std::string, std::string>& file,
                          std::string& why) const {
  auto trim = [](std::string s) {
    // For text of blanks only, both searches give npos; the return tests b before it uses the
    // positions.
    const size_t b = s.find_first_not_of(" \t");
    const size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  // Only the first comma splits, so a second one ends up in `remote` and is refused below, as are
  // blanks inside either name.
  const size_t comma = value.find(',');
  const std::string local = trim(value.substr(0, comma));
  const std::string remote = comma == std::string::npos ? "" : trim(value.substr(comma + 1));
  if (local.empty() || remote.empty() || remote.find(',') != std::string::npos ||
      local.find_first_of(" \t") != std::string::npos || remote.find_first_of(" \t") != std::string::npos) {
    why = "needs \"LOCAL_FILE, REMOTE_FILE\"";
    return false;
  }
  // front() is valid because an empty remote name was refused above. A relative one is refused
  // rather than completed, since cwd_ describes the submitting side.
  if (remote.front() != '/') {
    why = "needs an absolute REMOTE_FILE";
    return false;
  }
  // With cwd_ "/home/u", "data/in, /tmp/x/../in" gives "/home/u/data/in" and "/tmp/in". The
  // lengths are tested afterwards because the added folder counts towards them.
  file = {absolute(local), std::filesystem::path(remote).lexically_normal().string()};
  if (file.first.size() > kMaxPathLength || file.second.size() > kMaxPathLength) {
    why = "names a path longer than " + std::to_string(kMaxPathLength) + " bytes";
    return false;
  }
  return true;
}

std::string JcfPlan::absolute(const std::string& path) const {
  // The work is on the text alone: the path need not exist and symbolic links are not followed.
  // "./a.out" and "a.out" come out equal, which lets make() recognize one executable under two
  // spellings.
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path(cwd_.empty() ? "/" : cwd_) / p;
  return p.lexically_normal().string();
}

bool JcfPlan::make(const JobCommandFile& file, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
  // The whole plan is reset first, so one object can serve several files. file_name_ and cwd_ must
  // be set before the loop, because fail(), absolute() and clusterFile() read them.
  file_name_ = file.name();
  cwd_ = cwd;
  job_name.clear();
  scheduler_id.clear();
  cluster_list.clear();
  cluster_any = false;
  cluster_input_files.clear();
  cluster_output_files.clear();
  steps.clear();
  executables.clear();
  error_ = VnError();

  // Together with script_index this lets steps share an entry of `executables`: steps running a, b
  // and a again get the indexes 0, 1 and 0.
  std::map<std::string, int> exe_index;  // absolute path -> index
  int script_index = -1;
  // A step's name is added only at the end of its round, so a dependency can point backwards only,
  // never at the step itself or in a circle.
  std::set<std::string> earlier_names;

  for (const JcfStep& js : file.steps()) {
    JcfStepPlan p;
    p.number = js.number;
    // The default name is the step's number. names_in() skips numbers, so a dependency can refer
    // only to steps that were given a step_name.
    p.name = std::to_string(js.number);
    p.initialdir = cwd_;
    // For a keyword given twice the later value wins, except for those that append, such as the
    // cluster files. Executable, initialdir and ckpt_execute_dir become absolute here; input,
    // output and error stay as written. Conversions whose answer is ignored rely on values that
    // JcfKeyword::check() accepts.
    for (const JcfValue& v : js.values) {
      const std::string k = v.keyword->name;
      if (k == "job_name") job_name = v.value;
      else if (k == "scheduler_id") scheduler_id = v.value;
      else if (k == "cluster_list") {
        std::string why;
        if (!clusterNames(v.value, cluster_list, cluster_any, why)) return fail(&v, why);
      }
      else if (k == "cluster_input_file" || k == "cluster_output_file") {
        auto& files = k == "cluster_input_file" ? cluster_input_files : cluster_output_files;
        std::string why;
        std::pair<std::string, std::string> f;
        if (!clusterFile(v.value, f, why)) return fail(&v, why);
        // Tested before adding, so each of the two lists holds at most kMaxClusterFiles; they are
        // counted separately.
        if (files.size() >= kMaxClusterFiles)
          return fail(&v, "names more than " + std::to_string(kMaxClusterFiles) + " files");
        files.push_back(f);
      }
      else if (k == "step_name") p.name = v.value;
      else if (k == "executable") p.executable = absolute(v.value);
      else if (k == "arguments") p.arguments = v.value;
      else if (k == "input") p.input = v.value;
      else if (k == "output") p.output = v.value;
      else if (k == "error") p.error = v.value;
      else if (k == "initialdir") p.initialdir = absolute(v.value);
      else if (k == "class") p.job_class = v.value;
      else if (k == "job_type") p.job_type = static_cast<JcfStepPlan::JobType>(v.keyword->toChoice(v.value));
      else if (k == "node") JcfKeyword::toNodeRange(v.value, p.node_min, p.node_max);
      else if (k == "tasks_per_node") JcfKeyword::toCount(v.value, p.tasks_per_node);
      else if (k == "network") {
        std::string why;
        JcfKeyword::toNetworks(v.value, p.networks, why);
      }
      else if (k == "wall_clock_limit") JcfKeyword::toTimeLimit(v.value, p.wall_clock_hard, p.wall_clock_soft);
      else if (k == "job_cpu_limit") JcfKeyword::toTimeLimit(v.value, p.job_cpu_hard, p.job_cpu_soft);
      else if (k == "notification") {
        // The flag keeps a notification the user wrote apart from the field's initial value.
        p.notification_given = true;
        p.notification = static_cast<JcfStepPlan::Notification>(v.keyword->toChoice(v.value));
      } else if (k == "notify_user") p.notify_user = v.value;
      else if (k == "environment") {
        std::vector<JcfKeyword::EnvItem> items;
        std::string why;
        if (!JcfKeyword::toEnvironment(v.value, items, why)) return fail(&v, why);
        for (const JcfKeyword::EnvItem& e : items) {
          // "A=1" is taken as written, and "HOME" alone becomes "HOME=" plus the submitter's
          // value. A bare name that is not set fails the whole plan instead of passing on an empty
          // value.
          if (e.has_value) {
            p.environment.push_back(e.name + "=" + e.value);
            continue;
          }
          auto it = env.find(e.name);
          if (it == env.end()) return fail(&v, e.name + " is not set in the submitting environment");
          p.environment.push_back(e.name + "=" + it->second);
        }
      } else if (k == "requirements") p.requirements = v.value;
      else if (k == "dependency") {
        p.dependency = v.value;
        p.dependency_line = v.line;
      }
      else if (k == "checkpoint") p.checkpoint = v.keyword->toChoice(v.value) == 0;
      else if (k == "ckpt_execute_dir") p.ckpt_execute_dir = absolute(v.value);
      else if (k == "restart") p.restart = v.keyword->toChoice(v.value) == 0;
      else if (k == "hold") p.user_hold = true;
      else if (k == "rset") p.rset = v.keyword->toChoice(v.value);
      else if (k == "node_usage") p.node_usage = v.keyword->toChoice(v.value);
      else if (k == "energy_tag") p.energy_tag = v.value;
      else if (k == "energy_saving") JcfKeyword::toPercent(v.value, p.energy_saving);
      else if (k == "max_degradation") JcfKeyword::toPercent(v.value, p.max_degradation);
      else if (k == "wall_clock_adjust") p.wall_clock_adjust = v.keyword->toChoice(v.value) == 0;
      else if (k == "cluster_option") p.scale_across = v.keyword->toChoice(v.value) == 1;
      else return fail(&v, "has no meaning here");
    }

    // Variables in the file names must be known ones.
    for (const char* k : {"input", "output", "error", "initialdir"}) {
      const JcfValue* v = js.find(k);
      std::string bad;
      // The text as the user wrote it is checked, not the initialdir already made absolute, and
      // `bad` receives the variable's name for the message.
      if (v && !jcfvars::check(v->value, bad))
        return fail(v, "$(" + bad + ") is not a variable; the variables are " + jcfvars::names());
    }

    // Rules between keywords.
    const JcfValue* node = js.find("node");
    const JcfValue* tpn = js.find("tasks_per_node");
    if (p.job_type == JcfStepPlan::SERIAL) {
      for (const JcfValue* v : {node, tpn}) {
        // A keyword that was not given is null here and needs no check.
        if (!v) continue;
        int lo = 1, hi = 1;
        // For a node range hi == 1 is enough, as toNodeRange() guarantees 1 <= min <= max: "1" and
        // "1,1" pass, "1,2" does not.
        bool one = v == node ? (JcfKeyword::toNodeRange(v->value, lo, hi) && hi == 1)
                             : (JcfKeyword::toCount(v->value, lo) && lo == 1);
        if (!one) return fail(v, "a serial step runs one task on one node; set job_type = parallel or mpich");
      }
    }
    // Only a step_name that was written can clash; a default number is not tested.
    if (const JcfValue* name = js.find("step_name"); name && earlier_names.count(p.name))
      return fail(name, "\"" + p.name + "\" names an earlier step too");
    if (const JcfValue* dep = js.find("dependency")) {
      for (const std::string& n : names_in(dep->value)) {
        std::string u = upper(n);
        // These words are constants of an expression in any case, not step names. Step names
        // themselves are compared case-sensitively below.
        if (u == "TRUE" || u == "FALSE" || u == "T" || u == "F") continue;
        if (!earlier_names.count(n)) return fail(dep, "\"" + n + "\" names no earlier step");
      }
    }

    // The executable: a named file, or the job command file itself.
    const JcfValue* exe = js.find("executable");
    if (exe) {
      struct stat st;
      // The absolute path is tested, while the message quotes the user's spelling. errno must be
      // read before another call can change it.
      if (stat(p.executable.c_str(), &st) != 0)
        return fail(exe, "\"" + exe->value + "\" cannot be found: " + std::strerror(errno));
      if (!S_ISREG(st.st_mode)) return fail(exe, "\"" + exe->value + "\" is not a regular file");
      if (access(p.executable.c_str(), R_OK) != 0)
        return fail(exe, "\"" + exe->value + "\" cannot be read: " + std::strerror(errno));
      auto it = exe_index.find(p.executable);
      if (it == exe_index.end()) {
        // The index is taken from the size before the entry is added, so it equals the position
        // the entry gets on the next line. Adding first would make it one too high.
        it = exe_index.emplace(p.executable, static_cast<int>(executables.size())).first;
        executables.push_back({p.executable, false});
      }
      p.executable_index = it->second;
    } else {
      // Steps without an executable share one entry for the job command file, flagged true. For a
      // file without a path the entry's path is empty, while the step itself shows kStdinName.
      if (script_index < 0) {
        script_index = static_cast<int>(executables.size());
        executables.push_back({file.path().empty() ? "" : absolute(file.path()), true});
      }
      p.executable_index = script_index;
      p.executable = file.path().empty() ? std::string(JobCommandFile::kStdinName) : absolute(file.path());
    }

    // Done after the checks above, so the step is not among its own earlier names.
    earlier_names.insert(p.name);
    steps.push_back(p);
  }
  return true;
}
