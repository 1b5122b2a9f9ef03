// JobQueue: the persistent job queue of the job-queue daemon.
// Input:  jobs (with their steps) to store, rewrite or end; scan callbacks.
// Action: one row per job, keyed by the job's job-queue key (its spool
//         number), holding the job's spool encoding; a step is rewritten by
//         rewriting its job.  The next-identifier key hands out job numbers.
//         scan_old_spool migrates the old "job_queue.pag" dump.
// Caveat: store and update return after the commit is on disk; a failure
//         answers -1 through the queue's error handler (setSpoolError).
#pragma once

#include "lib/store/ObjectQueue.h"

class Job;
class Step;

class JobQueue : public objectq::ObjectQueue {
 public:
  using ScanFn = int (*)(Job*);
  JobQueue(const std::string& dir, int flags, int mode, ErrorHandler onError);

  int store(Job& job);
  // store in two halves: the encoding (which reads the job, under whatever
  // guards it) and the durable write of that encoding (which may wait for
  // the disk, so the caller holds no lock of the daemon's meanwhile).
  // encode answers false (having reported it) when the job cannot be encoded.
  // `files_made`: the job's files were just made in the spool; the spool
  // folder is synced before the commit that holds the job.
  bool encode(Job& job, std::string& bytes);
  int storeEncoded(const std::string& key, const std::string& bytes, bool files_made = false) {
    return storeRecord(key, bytes, files_made);
  }
  int update(Job& job);
  int update(Step& step);
  int terminate(Job& job);
  // Delivers every stored job (a new object each, with one reference that
  // the callback owns) in store order; the number of jobs, or -1 when the
  // queue cannot be read (the jobs before the failure were delivered).
  // The callback runs while later rows are still read and decoded, and
  // must not use this queue meanwhile.
  int scan(ScanFn fn);
  // Migrates the old dump: each job is given to fn (which stores it); n is
  // set to one more than the next job number to hand out.  0 when every
  // record was read and taken, -1 otherwise.
  int scan_old_spool(ScanFn fn, int& n);
  static std::string keyOf(Job& job);
};
