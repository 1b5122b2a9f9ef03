// QueriedJobs: the jobs a job-queue daemon answers to a query of every job,
// as the job query command asks for them (as the user this test runs as).
// Input:  the daemon's stream port (and the jobs asked for); the step id
//         sought.
// Action: forEachQueriedJob hands each decoded job to `f` (which answers
//         whether it keeps the job; the others are discarded);
//         queriedJob finds the daemon's copy of one step.
// Caveat: the caller discards a kept job.  The steps' machines must be
//         known to this process to be read.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/model/Job.h"
#include "lib/model/QueryParms.h"
#include "lib/model/Step.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace testutil {

// False when the query could not be sent.  With `job_ids` the query asks
// for those jobs only.
inline bool forEachQueriedJob(int port, const std::function<bool(Job*)>& f,
                              const std::vector<std::string>& job_ids = {}) {
  std::string why;
  std::unique_ptr<VnStream> stream(connstart::open("127.0.0.1", port, QueryJobsCmd, 10000, 20000, why));
  if (!stream) return false;
  QueryParms q;
  q.get_ref("forEachQueriedJob");
  q.query_flags = job_ids.empty() ? QueryParms::QUERY_ALL : QueryParms::QUERY_JOBID;
  for (const std::string& id : job_ids) q.job_list.insert(string(id.c_str()));
  q.uid = static_cast<int>(geteuid());
  q.user_name = connstart::processUser().c_str();
  stream->routeFlag(VN_XactCommand, VN_XactSchedd, QueryJobsCmd);
  stream->encode();
  Element* qe = &q;
  if (!Element::route_encode(*stream, qe) || !stream->endofrecord(1)) return false;
  stream->decode();
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(*stream, e) || !e) break;
    Job* j = dynamic_cast<Job*>(e);
    if (!j) {
      Element::discard(e);
      break;
    }
    if (!f(j)) Element::discard(e);
  }
  return true;
}

// The daemon's copy of step `step_id` (the caller discards the job); null
// when it is not found.
inline Job* queriedJob(int port, const std::string& step_id, Step*& step) {
  step = nullptr;
  Job* found = nullptr;
  forEachQueriedJob(port, [&](Job* j) {
    for (int i = 0; i < j->steps.size() && !found; ++i)
      if (std::string(j->steps[i]->step_id.c_str()) == step_id) {
        found = j;
        step = j->steps[i];
      }
    return found == j;
  });
  return found;
}

}  // namespace testutil
