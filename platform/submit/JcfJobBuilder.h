// JcfJobBuilder: the data-model job that a job command file's plan
// describes, ready to be handed to a job-queue daemon.
// Input:  a JcfPlan, the submitting user's name, the job-queue daemon's host
//         and the job number it gave, the submitting host and the time.
// Action: build() makes a batch Job with one Step per planned step (ids
//         "host.number.step"), each with its StepVars, one Node and one Task
//         whose TaskVars name the executable and its index among the files
//         the job sends; the job's credential is the user's, from the
//         password and group databases (without the user's group list).  Fails with a VnError naming the file,
//         line and keyword (or the user) when something cannot be carried.
// Caveat: the caller holds the one reference on the answered job
//         (rel_ref to free it).  The credential only describes the user: the
//         daemon trusts the connection's authenticated user, not these fields.
#pragma once

#include <string>

#include "lib/model/Job.h"
#include "lib/log/VnError.h"
#include "platform/submit/JcfPlan.h"

class JcfJobBuilder {
 public:
  struct Identity {
    std::string user;         // the submitting user
    std::string schedd_host;  // the job-queue daemon's host, as it answered
    int job_number = 0;       // the number it gave
    std::string submit_host;  // this machine
    int submit_time = 0;      // seconds since the epoch
    std::string umask = "";   // the submitter's umask text ("" none)
    std::string cluster = "";  // this cluster's name in its multicluster
  };

  // A umask as its nine-character text: the bit 0400 >> i gives "RWX"[i % 3]
  // in place i, a clear bit '-' (022 is "----W--W-").
  static std::string umaskText(unsigned mask);

  // Whether build() would succeed for this plan and user (asked before a
  // job number is taken); false with error().
  bool check(const JcfPlan& plan, const std::string& user, const std::string& file_name);
  // The job, or null with error().  `file_name` names the job command file
  // in messages.
  Job* build(const JcfPlan& plan, const Identity& id, const std::string& file_name);

  const VnError& error() const { return error_; }

 private:
  VnError error_;
};
