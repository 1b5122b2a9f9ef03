// JobSubmitter: the submitting side of the two exchanges with a job-queue
// daemon: the job number request (30) and the job's arrival (34).
// Input:  the daemon's host and stream port; for the arrival, the job, the
//         job command file (its text) and the plan's list of executables.
// Action: askJobNumber() opens a connection for command 30 and reads the
//         daemon's host text and job number; the connection stays open for
//         the arrival.  sendJob() runs command 34 on it (on a new connection
//         when there is none, or the daemon has closed it meanwhile), sends
//         the job as one routed object, reads the first
//         acknowledgement, sends each executable in a record of its own, then
//         the job-command-file flag 1 and the job command file, and reads the
//         second acknowledgement (or 2 and the daemon's error text).  For
//         a job sent on to another cluster the connection stays open for
//         the daemon's records: the kind (0 progress, 1 outcome), the
//         command, the return code and the text.
// Caveat: every connection starts with the connection credential of the
//         user this program runs as; the daemon believes that, not the job's
//         credential fields.  Every read waits at most kReplyTimeoutMs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/submit/JcfPlan.h"

class Job;
class VnStream;

class JobSubmitter {
 public:
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kReplyTimeoutMs = 120000;
  // The daemon's own bound on the outcome is 600 s.
  static constexpr int kOutcomeWaitMs = 660000;

  JobSubmitter(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~JobSubmitter();
  JobSubmitter(const JobSubmitter&) = delete;
  JobSubmitter& operator=(const JobSubmitter&) = delete;

  // 1 with the daemon's host text and the job number; 0 with error().
  int askJobNumber(std::string& schedd_host, int& job_number);
  // 1 when the daemon has the job and its files; 0 with error().  With
  // `await_outcome` (a job the daemon sends on to another cluster) it then
  // waits, at most kOutcomeWaitMs, for the daemon's texts (each handed to
  // `on_text`) and the outcome: 1 when the job was submitted there, else 0
  // with the outcome's text as error().
  int sendJob(Job& job, const std::string& jcf_text, const std::vector<JcfExecutable>& executables,
              bool await_outcome = false, const std::function<void(const std::string&)>& on_text = {});

  const std::string& error() const { return error_; }

 private:
  // A connection for `command`; `more`: kept for the next exchange.
  VnStream* open(int command, bool more = false);
  int fail(const std::string& why);
  // Reads one acknowledgement record; false when none came.
  bool readAck(VnStream& s, int& ack);

  std::string host_;
  int port_;
  std::string error_;
  // The job number's connection, kept for the job's arrival.
  VnStream* kept_ = nullptr;
};
