// ClusterExits: the programs the job-queue daemon runs for the multicluster,
// each as the cluster's administrator: the cluster metric exit (chooses the
// cluster of a job that asked for a metric decision), the cluster user
// mapper exit (maps a user of another cluster to a local user) and the job
// query command with "-s" (answers another cluster's query for steps).
// Input:  the administrator's user name, the program's path as configured,
//         and the call's own values (job id and cluster list; user and
//         cluster; step list and cluster).
// Action: VarnProcess runs a program directly as the administrator,
//         VodevaVarnProcess runs an exit through /bin/sh with the path and
//         each argument as positional parameters (never part of the command
//         text). Standard output and error are drained together until both
//         end, then the child is waited for. An exit's answer is its first
//         line of output (read from its first 8192 bytes); its exit code is
//         the second byte of the wait status, a code above 128 counting as
//         that code minus 256.
//         A child still running after kExitTimeLimit seconds is killed and
//         its call fails as when the program could not be run.
// Caveat: an administrator that is unknown on this machine starts nothing:
//         an exit never runs as root by default. No lock may be held across
//         these calls: each may wait for its child up to the time limit.
#pragma once

#include <string>
#include <vector>

#include "lib/process/Process.h"
#include "lib/process/ProcessIdentity.h"

class VarnProcess : public Process {
 public:
  // Looks up the administrator `admin`; uid and gid stay -1 when unknown.
  explicit VarnProcess(const std::string& admin);
  ~VarnProcess() override;

  int uid = -1;
  int gid = -1;
  bool usable() const { return uid != -1 && gid != -1; }

  // Child side: effective uid 0 for the identity change (a daemon that
  // runs with a saved root uid), before the identity is taken.
  int initialize() override;
  void init_failure() override;

 protected:
  ProcessIdentity admin_;
};

class VodevaVarnProcess : public VarnProcess {
 public:
  using VarnProcess::VarnProcess;
  ~VodevaVarnProcess() override;

  // Starts `path` with `args` through the shell, with three pipes as
  // Process::open gives them.
  int openExit(int fds[3], const std::string& path, const std::vector<std::string>& args);
};

namespace mcluster {

// What a child wrote and how it ended.
struct ChildOutput {
  std::string out;     // at most `out_max` bytes of its standard output
  std::string err;     // at most `err_max` bytes of its standard error
  int status = -1;     // the wait status
  bool timed_out = false;  // killed at the time limit
  int exitCode() const;  // the second byte, above 128 counting as negative
};
// How long an exit or query child may run, in seconds.
constexpr int kExitTimeLimit = 60;
// kExitTimeLimit, or a shorter bound a test gives in
// VARN_TEST_EXIT_TIME_LIMIT.
int exitTimeLimit();
// Closes the child's input, drains its output and error together until
// both end or the time limit passes (the child is then killed), closes them
// and waits for the child.
ChildOutput drainChild(Process& p, int fds[3], size_t out_max, size_t err_max);
// The answer of an exit: its output up to the first newline.
std::string firstLine(const std::string& out);

// 0 when `path` exists, is readable and executable, else -1 with errno.
int accessTest(const std::string& path);

// The metric exit's set-up check: 0, or 3 with the message the submitter
// gets (6317-828 without an exit, 6317-826 when it cannot be used).
int checkClusterMetric(const std::string& path, const std::string& job_id, std::string& message);
// Runs the metric exit with the job id, the count of clusters and the
// clusters: 0 with the chosen cluster, or -1 with the message that fails
// the job (6317-827, or the NULL cluster name).
int runClusterMetric(const std::string& admin, const std::string& path, const std::string& job_id,
                     const std::vector<std::string>& clusters, std::string& chosen, std::string& message);

// Maps `user` of `cluster` through the user mapper exit: 0 with `mapped`,
// or -1 with `message` (6317-826, 6317-830, 6317-831, 6317-832).
int userMapperProcess(const std::string& admin, const std::string& path, const std::string& user,
                      const std::string& cluster, std::string& mapped, std::string& message);

// Whether every blank-separated word of `step_list` is a job or step
// identifier (host.job or host.job.step, the host of letters, digits, '.',
// '-' and '_' not beginning with '-'); the words in `ids`.
bool stepIdentifiers(const std::string& step_list, std::vector<std::string>& ids);
// Runs "<bin_dir>/vnq -s -- <identifiers>" as the administrator: 0 with its
// output then its error output in `output`; otherwise a failure code with
// the message in `output` (6317-833 for a list that is not identifiers,
// 6317-834, 6317-835).
int vnqsProcess(const std::string& admin, const std::string& bin_dir, const std::string& step_list,
                const std::string& cluster, std::string& output);

// The most a query's answer may hold (its output and error output each).
constexpr size_t kMaxQueryOutput = 16u << 20;

}  // namespace mcluster
