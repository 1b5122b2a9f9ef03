// JobFetch: whole jobs read back from the job-queue daemon that holds
// them, for the answers the manager's slim job records cannot give.
// Input:  the host of the job-queue daemon the cache names for the jobs
//         (never a host a requester names), its stream port, the job ids.
// Action: one job query by job id (31 with QUERY_JOBID) as this process's
//         user, the connection and each read bounded in time and the whole
//         answer in bytes; of the answer only the jobs asked for that name
//         that same host as their job-queue daemon are kept, each once.
// Caveat: a job the daemon no longer holds is simply missing; a refused,
//         silent or oversized answer fails the whole fetch (with `why`).
//         The daemon hides no value from the manager's own user: the caller
//         hides private values from its requesters.
#pragma once

#include <string>
#include <vector>

class Job;

namespace resmgr {

struct JobFetchLimits {
  int connect_ms = 10000;
  int read_ms = 20000;
  long max_answer_bytes = 64L << 20;
};

// The jobs found, one reference each (the caller's); false with `why` when
// the fetch failed (what was kept until then is let go).
bool fetchJobs(const std::string& host, int port, const std::vector<std::string>& ids, std::vector<Job*>& jobs,
               std::string& why, const JobFetchLimits& limits = {});

}  // namespace resmgr
