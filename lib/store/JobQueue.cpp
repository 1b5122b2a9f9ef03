// JobQueue: jobs in the spool.
#include "lib/store/JobQueue.h"

#include <algorithm>
#include <atomic>
#include <thread>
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
  std::vector<std::pair<std::string, std::string>> rows;
  if (readRecords(rows) < 0) return -1;
  // The records are decoded by several threads (each job is an object of
  // its own), then handed to fn one by one in their order.
  std::vector<Element*> decoded(rows.size(), nullptr);
  auto decodeFrom = [&](std::atomic<size_t>& next) {
    constexpr size_t kChunk = 64;
    for (size_t first; (first = next.fetch_add(kChunk)) < rows.size();)
      for (size_t i = first; i < std::min(rows.size(), first + kChunk); ++i)
        decoded[i] = objectq::ObjectCodec::decode(rows[i].second);
  };
  std::atomic<size_t> next{0};
  const size_t threads = rows.size() < 512 ? 0 : std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()) - 1, 7);
  std::vector<std::thread> helpers;
  for (size_t t = 0; t < threads; ++t) {
    try {
      helpers.emplace_back([&] { decodeFrom(next); });
    } catch (const std::exception&) {
      break;  // no thread: this one decodes the rest
    }
  }
  decodeFrom(next);
  for (std::thread& t : helpers) t.join();
  int n = 0;
  size_t i = 0;
  for (; i < rows.size(); ++i) {
    Element* e = decoded[i];
    decoded[i] = nullptr;
    Job* job = dynamic_cast<Job*>(e);
    if (!job) {
      Element::discard(e);
      dprintfx(D_ALWAYS, "JobQueue::scan: record %s of %s does not hold a job.\n", rows[i].first.c_str(),
               path().c_str());
      fail("JobQueue::scan", "a record cannot be decoded");
      n = -1;
      break;
    }
    job->get_ref("JobQueue::scan");
    if ((fn ? fn(job) : (job->rel_ref("JobQueue::scan"), 0)) < 0) {
      n = -1;
      break;
    }
    ++n;
  }
  // What was decoded after a refused record is dropped.
  for (; i < rows.size(); ++i) Element::discard(decoded[i]);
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
