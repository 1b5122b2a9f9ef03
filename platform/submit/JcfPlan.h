// JcfPlan: what a parsed job command file asks for, step by step, with the
// rules that join its keywords applied and its files found.
// Input:  a parsed JobCommandFile, the submitting program's working folder
//         and its environment.
// Action: make() turns each step's checked values into settled fields
//         (numbers, choices, absolute paths, NAME=value lists), and lists the
//         executables the job sends, each file once: a step without an
//         executable runs the job command file itself.  Every fault is a
//         VnError naming the file, the line and the keyword.
// Caveat: the files are looked at on the submitting machine now (an
//         executable must be a readable regular file); the initial folder and
//         the standard files are taken as written and are the running
//         machine's business.  A job command file read from standard input
//         has no path: its text is sent in place of a file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/log/VnError.h"
#include "platform/submit/JcfKeyword.h"
#include "platform/submit/JobCommandFile.h"

struct JcfExecutable {
  std::string path;     // absolute; empty for a job command file read from standard input
  bool is_script = false;  // the job command file itself
};

struct JcfStepPlan {
  enum JobType { SERIAL = 0, PARALLEL = 1, MPICH = 2 };
  enum Notification { ALWAYS = 0, ERROR = 1, START = 2, NEVER = 3, COMPLETE = 4 };

  int number = 0;
  std::string name;            // step_name, or the step's number
  std::string executable;      // as the task will know it (absolute path)
  int executable_index = 0;    // into JcfPlan::executables
  std::string arguments;
  std::string input, output, error;
  std::string initialdir;      // absolute
  std::string job_class;
  JobType job_type = SERIAL;
  int node_min = 1, node_max = 1;
  int tasks_per_node = 1;
  long wall_clock_hard = -1, wall_clock_soft = -1;  // seconds, -1 unlimited
  long job_cpu_hard = -1, job_cpu_soft = -1;        // per task, seconds, -1 unlimited
  bool notification_given = false;
  Notification notification = COMPLETE;
  std::string notify_user;
  std::vector<std::string> environment;  // NAME=value
  std::vector<JcfKeyword::NetworkItem> networks;
  std::string requirements;
  std::string dependency;
  int dependency_line = 0;
  bool checkpoint = false;
  std::string ckpt_execute_dir;  // absolute; empty: not named
  bool restart = true;  // the step may run again after it was vacated
  bool user_hold = false;
  // The step's resource-set kind (RSetReq::rset_type_t); -1 none asked.
  int rset = -1;
  int node_usage = 0;  // Step::node_usage_t
  std::string energy_tag;
  int energy_saving = 0, max_degradation = 0;  // percent
  bool wall_clock_adjust = false;
  bool scale_across = false;  // cluster_option = scale_across
};

class JcfPlan {
 public:
  // Builds the plan of `file` (which must have parsed); false with error().
  // `cwd`: the submitting program's working folder (absolute); `env`: its
  // environment, for environment items without a value.
  bool make(const JobCommandFile& file, const std::string& cwd, const std::map<std::string, std::string>& env);

  std::string job_name;
  // The external scheduler the job is for (empty: the central manager).
  std::string scheduler_id;
  // The clusters named by cluster_list, in order (empty: this cluster);
  // cluster_any: "any", the cluster metric exit chooses.
  std::vector<std::string> cluster_list;
  bool cluster_any = false;
  // The cluster input files, in order: (local path, path where the job
  // runs), both absolute.
  std::vector<std::pair<std::string, std::string>> cluster_input_files;
  // The cluster output files, in the same form.
  std::vector<std::pair<std::string, std::string>> cluster_output_files;
  std::vector<JcfStepPlan> steps;
  std::vector<JcfExecutable> executables;

  const VnError& error() const { return error_; }

  // The names of a cluster_list value, blank-separated, each once, in
  // order; or "any" alone.  False with `why` for anything else.
  static constexpr size_t kMaxClusterFiles = 256;
  static constexpr size_t kMaxPathLength = 4096;
  // A cluster_input_file value: "LOCAL, REMOTE"; LOCAL is made absolute,
  // REMOTE must be.  False with `why` for anything else.
  bool clusterFile(const std::string& value, std::pair<std::string, std::string>& file, std::string& why) const;
  static bool clusterNames(const std::string& value, std::vector<std::string>& names, bool& any,
                           std::string& why);

 private:
  bool fail(const JcfValue* at, const std::string& text);
  std::string absolute(const std::string& path) const;

  std::string file_name_;
  std::string cwd_;
  VnError error_;
};
