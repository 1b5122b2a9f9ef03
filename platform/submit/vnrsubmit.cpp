// vnrsubmit: hands a job command file to this machine's job-queue daemon.
// Input:  vnrsubmit [-q] FILE   ("-" reads the file from standard input);
//         vnrsubmit --help.  The cluster configuration names the daemon's
//         stream port (SCHEDD_STREAM_PORT) and the MUNGE socket.
// Action: reads and checks the job command file (nothing is sent when it
//         is bad), asks the daemon for a job number, builds the job with the
//         submitting user's credential, sends it with its executables and the
//         job command file, and prints the job id.
// Caveat: exit codes: 0 submitted; 1 the job command file is bad; 2 wrong
//         use of the command; 3 the configuration cannot be read or the
//         daemon cannot be reached or refused the job.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/config/VnConfig.h"
#include "lib/model/ClusterInfo.h"
#include "lib/model/Job.h"
#include "platform/submit/JobSubmitter.h"
#include "platform/submit/MungeSocket.h"
#include "platform/submit/JcfClasses.h"
#include "platform/submit/JcfJobBuilder.h"
#include "platform/submit/JcfPlan.h"
#include "platform/submit/JobCommandFile.h"
#include "lib/log/dprintfx.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"

extern char** environ;

namespace {

constexpr int kOk = 0;
constexpr int kBadFile = 1;
constexpr int kUsage = 2;
constexpr int kNotSubmitted = 3;

const char* kUsageText =
    "usage: vnrsubmit [-q] FILE\n"
    "Submits the job command file FILE (\"-\": standard input) to this machine's\n"
    "job-queue daemon and prints the job id.\n"
    "  -q      print only the job id\n"
    "  --help  print this text\n"
    "Exit codes: 0 submitted, 1 bad job command file, 2 wrong use,\n"
    "3 not submitted (configuration, daemon unreachable or refusing).\n";

int usage_error(const char* why) {
  std::fprintf(stderr, "vnrsubmit: %s\n%s", why, kUsageText);
  return kUsage;
}

int error(int code, const std::string& text) {
  std::fprintf(stderr, "vnrsubmit: %s\n", text.c_str());
  return code;
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  return env;
}

// The clusters a job's cluster_list names must be clusters of this
// multicluster; a list that names only this cluster keeps the job here.
// `local`: this cluster's name.  False with `why` when a name is unknown.
bool checkClusters(VnCluster& cluster, JcfPlan& plan, std::string& local, std::string& why) {
  if (!plan.cluster_any && plan.cluster_list.empty()) return true;
  VnMCluster* mine = cluster.multicluster ? cluster.getMCluster() : nullptr;
  if (!mine) {
    why = "cluster_list: this cluster is not part of a multicluster";
    return false;
  }
  local = mine->_name.c_str();
  mine->rel_ref("checkClusters");
  for (const std::string& name : plan.cluster_list) {
    if (name == local) continue;
    VnMCluster* other = cluster.getRemoteClusterNamed(string(name.c_str()));
    if (!other) {
      why = "cluster_list: \"" + name + "\" is not a cluster of this multicluster";
      return false;
    }
    other->rel_ref("checkClusters");
  }
  if (plan.cluster_list.size() == 1 && plan.cluster_list[0] == local) plan.cluster_list.clear();
  return true;
}

std::string working_folder() {
  std::string buf(4096, '\0');
  while (!getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.c_str();
}

// Ends the program with `code` once its output is out.  What the run built
// (the configuration, the plan, the job) is left to go with the process:
// taking it apart piece by piece costs about a tenth of a submission.
// Builds that look for leaks end the ordinary way.
int finish(int code) {
  std::fflush(nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  _exit(code);
#endif
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  dprintf_set_program("vnrsubmit");
  bool quiet = false;
  std::string file;
  bool have_file = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!options_done && a == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (!options_done && a == "-q") {
      quiet = true;
    } else if (!options_done && a == "--") {
      options_done = true;
    } else if (!options_done && a.size() > 1 && a[0] == '-') {
      return usage_error(("unknown option " + a).c_str());
    } else if (have_file) {
      return usage_error("one job command file at a time");
    } else {
      file = a;
      have_file = true;
    }
  }
  if (!have_file) return usage_error("no job command file given");

  // The job command file first: a bad one never reaches the daemon.
  JobCommandFile jcf;
  if (!jcf.read(file)) return error(kBadFile, jcf.error().message());
  std::string cwd = working_folder();
  if (cwd.empty()) return error(kBadFile, std::string("cannot find the working folder: ") + std::strerror(errno));
  JcfPlan plan;
  if (!plan.make(jcf, cwd, environment())) return error(kBadFile, plan.error().message());
  std::string user = connstart::processUser();
  JcfJobBuilder builder;
  if (!builder.check(plan, user, jcf.name())) return error(kBadFile, builder.error().message());

  VnConfig config;
  if (std::unique_ptr<VnError> e = config.read()) return error(kNotSubmitted, e->message());
  VnCluster* cluster = VnConfig::this_cluster;
  if (!cluster) return error(kNotSubmitted, "the configuration names no cluster");
  // Each step's class is one the configuration has; a step without one
  // gets the user's default_class.
  VnError class_error;
  if (!jcfclasses::apply(jcf, plan, user, config.classes, config.users, class_error))
    return error(kBadFile, class_error.message());
  std::string local_cluster, cluster_error;
  if (!checkClusters(*cluster, plan, local_cluster, cluster_error)) return error(kBadFile, cluster_error);
  useMungeSocket(cluster->munge_socket.c_str());

  std::string here = VnSocket::localHostName();
  JobSubmitter submitter(here, cluster->schedd_stream_port);
  JcfJobBuilder::Identity id;
  id.user = user;
  id.submit_host = here;
  id.submit_time = static_cast<int>(std::time(nullptr));
  id.cluster = local_cluster;
  // The submitter's umask goes with each step, for the files its tasks make.
  mode_t mask = ::umask(022);
  ::umask(mask);
  id.umask = JcfJobBuilder::umaskText(mask);
  if (!submitter.askJobNumber(id.schedd_host, id.job_number)) return error(kNotSubmitted, submitter.error());

  Job* job = builder.build(plan, id, jcf.name());
  if (!job) return error(kBadFile, builder.error().message());
  std::string job_id = job->job_id.c_str();
  int steps = job->steps.size();
  // A job whose cluster list names another cluster first, or lets the
  // cluster metric exit choose, leaves through the daemon: its texts and
  // the outcome come back on this connection.
  const bool elsewhere = job->cluster_info && (job->cluster_info->metric_request ||
                                               (job->cluster_info->requested_cluster_list.count > 0 &&
                                                std::string(job->cluster_info->requested_cluster_list.rep[0].c_str()) !=
                                                    local_cluster));
  int ok = submitter.sendJob(*job, jcf.text(), plan.executables, elsewhere,
                             [&](const std::string& t) {
                               if (quiet) return;  // the job id alone, for scripts
                               std::printf("vnrsubmit: %s\n", t.c_str());
                               std::fflush(stdout);
                             });
  job->rel_ref("JcfJobBuilder::build");
  if (!ok) return error(kNotSubmitted, submitter.error());

  if (quiet)
    std::printf("%s\n", job_id.c_str());
  else
    std::printf("vnrsubmit: job \"%s\" submitted with %d step%s.\n", job_id.c_str(), steps, steps == 1 ? "" : "s");
  return finish(kOk);
}
