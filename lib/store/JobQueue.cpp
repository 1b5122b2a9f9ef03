// JobQueue: jobs in the spool.
#include "lib/store/JobQueue.h"

#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"
#include "lib/store/ObjectCodec.h"
#include "lib/store/OldSpoolFile.h"

JobQueue::JobQueue(const std::string& dir, int flags, int mode, ErrorHandler onError)
    : ObjectQueue(dir, "job_queue", flags, mode, onError) {}

std::string JobQueue::keyOf(Job& job) { return std::to_string(job.spool_number); }

bool JobQueue::encode(Job& job, std::string& bytes) {
  if (objectq::ObjectCodec::encode(&job, bytes)) return true;
  fail("JobQueue::store", "cannot encode the job");
  return false;
}

int JobQueue::store(Job& job) {
  std::string bytes;
  if (!encode(job, bytes)) return -1;
  return storeRecord(keyOf(job), bytes);
}

int JobQueue::update(Job& job) {
  std::string bytes;
  if (!objectq::ObjectCodec::encode(&job, bytes)) {
    fail("JobQueue::update", "cannot encode the job");
    return -1;
  }
  return storeRecord(keyOf(job), bytes);
}

int JobQueue::update(Step& step) {
  Job* job = step.job();
  if (!job) return -1;
  return update(*job);
}

int JobQueue::terminate(Job& job) { return removeRecord(keyOf(job)); }

int JobQueue::scan(ScanFn fn) {
  bool bad = false;
  int n = scanRecords([&](const std::string& key, std::string_view payload) {
    Element* e = objectq::ObjectCodec::decode(payload);
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
      Element::discard(e);
      dprintfx(D_ALWAYS, "JobQueue::scan: record %s of %s does not hold a job.\n", key.c_str(),
               path().c_str());
      bad = true;
      return -1;
    }
    job->get_ref("JobQueue::scan");
    return fn ? fn(job) : (job->rel_ref("JobQueue::scan"), 0);
  });
  if (bad) fail("JobQueue::scan", "a record cannot be decoded");
  return n;
}

int JobQueue::scan_old_spool(ScanFn fn, int& n) {
  std::vector<objectq::OldSpoolFile::Entry> entries;
  int rc = objectq::OldSpoolFile::read(dir(), baseName(), entries);
  int next = 1, highest = 0;
  for (auto& [key, value] : entries) {
    if (key == nextIDKey()) {
      int v = 0;
      if (objectq::OldSpoolFile::decodeInt(value, v)) next = v;
      else rc = -1;
      continue;
    }
    Element* e = objectq::ObjectCodec::decode(value);
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
      Element::discard(e);
      dprintfx(D_ALWAYS, "JobQueue::scan_old_spool: record %s cannot be decoded.\n", key.c_str());
      rc = -1;
      continue;
    }
    if (job->spool_number > highest) highest = job->spool_number;
    job->get_ref("JobQueue::scan_old_spool");
    if (!fn) job->rel_ref("JobQueue::scan_old_spool");
    if (!fn || fn(job) < 0) rc = -1;
  }
  if (highest + 1 > next) next = highest + 1;
  n = next + 1;
  return rc;
}
