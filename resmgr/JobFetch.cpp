// JobFetch: see JobFetch.h.
#include "resmgr/JobFetch.h"

#include <unistd.h>

#include <memory>
#include <set>

#include "lib/model/Elements.h"
#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Ref.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace resmgr {

namespace {
// Asks one job-queue daemon for whole jobs by id over a single connection and filters its answer
// down to the jobs requested. The query goes out as one record, then elements are decoded until
// one that is not a job ends the answer. Each job kept holds a reference under this tag, which
// letGo() gives back when a later read fails and the caller otherwise takes over.
constexpr const char* kRef = "fetchJobs";

void letGo(std::vector<Job*>& jobs) {
  for (Job* j : jobs) j->rel_ref(kRef);
  jobs.clear();
}
}  // namespace

bool fetchJobs(const std::string& host, int port, const std::vector<std::string>& ids, std::vector<Job*>& jobs,
               std::string& why, const JobFetchLimits& limits) {
  jobs.clear();
  if (ids.empty()) return true;
  std::unique_ptr<VnStream> s(connstart::open(host, port, QueryJobsCmd, limits.connect_ms, limits.read_ms, why));
  if (!s) return false;
  Ref<QueryParms> q(new QueryParms(), kRef);
  q->query_flags = QueryParms::QUERY_JOBID;
  // The set removes duplicate ids from the query and then serves as the checklist for the answer:
  // a match is erased from it, so a second copy of the same job is discarded.
  std::set<std::string> wanted(ids.begin(), ids.end());
  for (const std::string& id : wanted) q->job_list.insert(string(id.c_str()));
  q->uid = static_cast<int>(geteuid());
  q->user_name = connstart::processUser().c_str();
  s->routeFlag(VN_XactCommand, VN_XactSchedd, QueryJobsCmd);
  s->encode();
  Element* qe = q.get();
  if (!Element::route_encode(*s, qe) || !s->endofrecord(1)) {
    why = "the query could not be sent";
    return false;
  }
  s->decode();
  s->limitInput(limits.max_answer_bytes);
  // The jobs, then the ending integer (anything else ends the answer too).
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(*s, e) || !e) {
      if (e) Element::discard(e);
      why = s->inputOverLimit() ? "the answer is larger than " + std::to_string(limits.max_answer_bytes) + " bytes"
                                : "the answer could not be read";
      letGo(jobs);
      return false;
    }
    Job* j = dynamic_cast<Job*>(e);
    if (!j) {
      // Ids may still be left in `wanted` here and the result is true all the same, so a caller
      // must look at `jobs` to learn which ids were answered.
      Element::discard(e);
      return true;
    }
    // Only a job asked for, of this daemon, and once.
    auto it = wanted.find(j->job_id.c_str());
    if (it == wanted.end() || host != j->schedd_host.c_str()) {
      Element::discard(e);
      continue;
    }
    wanted.erase(it);
    j->get_ref(kRef);
    jobs.push_back(j);
  }
}

}  // namespace resmgr
