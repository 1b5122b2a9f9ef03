// JobQueue: jobs in the spool.
#include "lib/thread/ThreadName.h"
#include "lib/store/JobQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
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

namespace {

// The rows of a scan on their way: a reader thread appends them in chunks
// as the queue gives them, decoders (helper threads, and the scanning
// thread while it has nothing to hand out) decode whole chunks as they
// come, and the scanning thread hands the jobs out in their order, so that
// reading, decoding and what the callback does overlap.  The reader keeps
// at most kInFlight chunks ahead of the scanning thread and refills the
// byte buffers of those handed out (no new memory for every row).
struct ScanPipe {
  static constexpr size_t kChunk = 64;     // rows
  static constexpr size_t kInFlight = 32;  // chunks
  struct Row {
    std::string key;
    size_t at = 0, size = 0;  // in the chunk's bytes
  };
  struct Chunk {
    std::string bytes;
    std::vector<Row> rows;
    std::vector<Element*> decoded;
    bool done = false;  // decoded
  };
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Chunk> chunks;  // appending keeps the references to the others
  std::vector<std::string> spare;  // byte buffers handed back
  size_t next_to_decode = 0;
  size_t handed_out = 0;  // chunks
  bool read_over = false;
  int read_rc = 0;
  std::atomic<bool> stop{false};  // the scan ends early
  bool ahead_bound = true;          // off when the scanning thread reads first

  void read(objectq::ObjectQueue& q) {
    Chunk filling;
    auto publish = [&] {
      std::unique_lock<std::mutex> g(lock);
      chunks.push_back(std::move(filling));
      changed.notify_all();
      filling = Chunk();
      changed.wait(g, [&] { return stop.load() || !ahead_bound || chunks.size() - handed_out < kInFlight; });
      if (!spare.empty()) {
        filling.bytes.swap(spare.back());
        spare.pop_back();
      }
    };
    int rc = q.streamRecords([&](std::string_view key, std::string_view body) {
      if (stop.load(std::memory_order_relaxed)) return false;
      filling.rows.push_back(Row{std::string(key), filling.bytes.size(), body.size()});
      filling.bytes.append(body);
      if (filling.rows.size() == kChunk) publish();
      return true;
    });
    if (!filling.rows.empty()) publish();
    std::lock_guard<std::mutex> g(lock);
    read_rc = rc;
    read_over = true;
    changed.notify_all();
  }

  // Decodes the next chunk not yet taken; false when there is none now.
  // Called with `g` holding the lock, which is given up meanwhile.
  bool decodeOne(std::unique_lock<std::mutex>& g) {
    if (next_to_decode >= chunks.size()) return false;
    Chunk& c = chunks[next_to_decode++];
    g.unlock();
    c.decoded.resize(c.rows.size(), nullptr);
    for (size_t i = 0; i < c.rows.size() && !stop.load(std::memory_order_relaxed); ++i)
      c.decoded[i] = objectq::ObjectCodec::decode(std::string_view(c.bytes).substr(c.rows[i].at, c.rows[i].size));
    g.lock();
    c.done = true;
    changed.notify_all();
    return true;
  }

  void decodeAll() {
    std::unique_lock<std::mutex> g(lock);
    while (!stop.load()) {
      if (decodeOne(g)) continue;
      if (read_over) break;
      changed.wait(g);
    }
  }

  // The chunk's jobs are handed out: its bytes go back to the reader.
  void handedOut(Chunk& c) {
    std::lock_guard<std::mutex> g(lock);
    c.bytes.clear();
    spare.push_back(std::move(c.bytes));
    c.bytes = std::string();
    std::vector<Row>().swap(c.rows);
    ++handed_out;
    changed.notify_all();
  }
};

}  // namespace

int JobQueue::scan(ScanFn fn) {
  ScanPipe pipe;
  std::thread reader;
  try {
    reader = std::thread([&] {
      nameThisThread("queue read");
      pipe.read(*this);
    });
  } catch (const std::exception&) {
    pipe.ahead_bound = false;
    pipe.read(*this);  // no thread: everything is read first
  }
  // Helpers join in once the queue proves long enough to be worth them.
  constexpr size_t kHelpersFrom = 512 / ScanPipe::kChunk;
  const size_t helpers_wanted = std::min<size_t>(std::max(2u, std::thread::hardware_concurrency()) - 2, 6);
  std::vector<std::thread> helpers;
  bool helpers_started = false;
  int n = 0;
  bool failed = false;
  for (size_t c = 0; !failed; ++c) {
    std::unique_lock<std::mutex> g(pipe.lock);
    while (!(c < pipe.chunks.size() && pipe.chunks[c].done) && !(pipe.read_over && c >= pipe.chunks.size())) {
      if (!helpers_started && pipe.chunks.size() >= kHelpersFrom) {
        helpers_started = true;
        g.unlock();
        for (size_t t = 0; t < helpers_wanted; ++t) {
          try {
            helpers.emplace_back([&pipe] {
              nameThisThread("queue decode");
              pipe.decodeAll();
            });
          } catch (const std::exception&) {
            break;  // fewer helpers: the others decode the rest
          }
        }
        g.lock();
        continue;
      }
      if (!pipe.decodeOne(g)) pipe.changed.wait(g);
    }
    if (c >= pipe.chunks.size()) {
      if (pipe.read_rc < 0) failed = true;
      break;
    }
    ScanPipe::Chunk& chunk = pipe.chunks[c];
    g.unlock();
    for (size_t i = 0; i < chunk.decoded.size(); ++i) {
      Element* e = chunk.decoded[i];
      chunk.decoded[i] = nullptr;
      Job* job = dynamic_cast<Job*>(e);
      if (!job) {
        Element::discard(e);
        dprintfx(D_ALWAYS, "JobQueue::scan: record %s of %s does not hold a job.\n", chunk.rows[i].key.c_str(),
                 path().c_str());
        fail("JobQueue::scan", "a record cannot be decoded");
        failed = true;
        break;
      }
      job->get_ref("JobQueue::scan");
      if ((fn ? fn(job) : (job->rel_ref("JobQueue::scan"), 0)) < 0) {
        failed = true;
        break;
      }
      ++n;
    }
    if (!failed) pipe.handedOut(chunk);
  }
  {
    std::lock_guard<std::mutex> g(pipe.lock);
    pipe.stop = true;
    pipe.changed.notify_all();
  }
  if (reader.joinable()) reader.join();
  for (std::thread& t : helpers) t.join();
  // What was decoded after a refused record is dropped.
  for (ScanPipe::Chunk& chunk : pipe.chunks)
    for (Element* e : chunk.decoded) Element::discard(e);
  return failed ? -1 : n;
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
