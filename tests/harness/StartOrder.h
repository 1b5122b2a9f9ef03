// Start orders (JobStart, 3) as the job-queue daemon sends them to a node
// daemon, for the tests that stand in for the job-queue daemon.
#pragma once

#include <string>

class Job;

namespace harness {

// A job of one step pending on `host`, in class "small".
struct StartJob {
  std::string host = "";
  int number = 1;
  int dispatch = 1700000000;
  std::string user = "varnuser1";
  // -1: the owner's ids from this machine's user table; else the ids the
  // order claims (for owners this machine does not know, or root).
  int uid = -1;
  // Empty: the step has no task.  Else its master task runs `program`.
  std::string program = "";
  std::string args = "";
};

// The job, with one reference held for the caller (tag "makeJob").
Job* makeStartJob(const StartJob& spec);

// Sends JobStart with `job` to the node daemon on 127.0.0.1:`port`; the
// daemon's answer, or -99 when there is none (`why` then says why).
int sendStartOrder(int port, Job* job, std::string* why = nullptr);

// makeStartJob, sendStartOrder and the job released.
int startOrder(int port, const StartJob& spec, std::string* why = nullptr);

// The step id of the job made from `spec`.
std::string startStepId(const StartJob& spec);

}  // namespace harness
