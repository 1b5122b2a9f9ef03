// QueryAnswers: what the machine, machine-group, cluster, job and job-queue
// summary queries select and answer, whichever daemon serves them (the
// resource manager for this cluster's users, the central manager for a
// query relayed from another cluster).
// Input:  the query's parameters; the daemon's view of a machine (whether
//         its answer shows it, and its group), its steps.
// Action: selectMachines (32) and selectGroups (230) fill a MachineRouter
//         from QUERY_ALL or QUERY_HOST (host names, machine-group names or
//         "others"); routeClusterAnswer (18) writes the cluster object, or
//         its energy coefficients; StepSelection (31) tests a step against
//         the lists of the query; JobSummaries (231) counts steps in total,
//         or per user, class or group.
// Caveat: groups beginning with '+' are never shown by name.  The daemon
//         keeps its own locks: a MachineView is called once per machine and
//         reads it under the daemon's lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/model/MachineRouter.h"
#include "lib/model/Vector.h"

class Machine;
class QueryParms;
class Step;
class VnCluster;
class VnMachineGroup;
class VnStream;
class Job;
class JobSummary;

namespace queryanswer {

// Whether a machine-group name is one that is never shown ('+' first).
bool hiddenGroup(const std::string& name);
// The configured machine groups in name order.
std::vector<VnMachineGroup*> groupsByName();
VnMachineGroup* findGroup(const std::string& name);

// Whether the answer shows machine `m`, and (when `group` is not null) the
// name of its machine group.
using MachineView = std::function<bool(Machine* m, std::string* group)>;

// 32: the selected groups and machines.
void selectMachines(const QueryParms& p, MachineRouter& router, const MachineView& view);
// 230: the selected machine groups (a listed host names its own group).
void selectGroups(const QueryParms& p, MachineRouter& router, const MachineView& view);

// 18: what goes before the ending integer: for QUERY_ALL a copy of `c`
// naming `resmgr_host` as its resource manager, for QUERY_ENERGY the energy
// coefficients while energy awareness is on.  False when writing failed.
bool routeClusterAnswer(VnStream& s, int flags, VnCluster* c, const std::string& resmgr_host);

// What a job selection and a job summary read of a step and its job,
// whichever record holds them.  Texts are the record's own (null: the job
// has no owner's credential, or the step no variables).
struct StepFacts {
  const string* job_id = nullptr;
  const string* step_id = nullptr;
  const string* schedd_host = nullptr;
  const string* owner = nullptr;
  const string* job_class = nullptr;
  const string* group = nullptr;
  int flags = 0;  // the step's Step flags

  // Null `s`: none; null `j`: the step's own only (selected by nothing).
  static StepFacts of(Job* j, Step* s);
  bool known() const { return job_id && step_id && schedd_host; }
};

// 31: whether a step is selected by the query's lists.
struct StepSelection {
  int flags = 0;
  const Vector<string>* jobs = nullptr;
  const Vector<string>* steps = nullptr;
  const Vector<string>* hosts = nullptr;
  const Vector<string>* users = nullptr;
  const Vector<string>* classes = nullptr;
  const Vector<string>* groups = nullptr;

  static StepSelection of(const QueryParms& p);
  bool selects(Step* s) const;
  bool selects(const StepFacts& f) const;
};

// The owner of a job ("" none).
std::string ownerOf(Job* j);

// 231: the summaries of a job-queue summary query.
class JobSummaries {
 public:
  explicit JobSummaries(int flags);
  ~JobSummaries();
  JobSummaries(const JobSummaries&) = delete;
  JobSummaries& operator=(const JobSummaries&) = delete;

  // Whether the query asks for anything (a total, or per user, class or
  // group): otherwise no step need be counted.
  bool wanted() const { return total_ || grouped_; }
  bool total() const { return total_; }
  // Counts `s` as in state `state` (a Step state).
  void count(Step* s, int state);
  void count(const StepFacts& f, int state);
  // Writes each summary; false when one failed (logged with `fn`).
  bool route(VnStream& s, const char* fn);
  size_t size() const { return summaries_.size(); }

 private:
  int flags_;
  bool total_, grouped_;
  std::vector<JobSummary*> summaries_;
  std::map<std::string, JobSummary*> by_key_;
};

}  // namespace queryanswer
