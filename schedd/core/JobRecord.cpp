// JobRecord: a job's spool record stored for one of its steps.
#include "schedd/core/JobRecord.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/store/JobQueue.h"
#include "lib/store/ObjectCodec.h"
#include "schedd/core/VxJob.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace jobrecord {

namespace {

// The body of the step's spool encoding, as the job's record holds it.
bool encodeBody(VxStep* step, std::string& out) {
  datum buf;
  VnStream s(buf, XDR_ENCODE);
  s.routeFlag(objectq::kSpoolRouteFlag);
  s.routeListLocate(0);
  if (!step->encode(s) || !s.xdrbuf_flush()) return false;
  out.assign(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
  return true;
}

// The record locks, one for several jobs: a job's is the one its address
// picks.  A job of one step takes none, so a few suffice.
std::mutex& recordLock(const Job* job) {
  static std::mutex locks[64];
  return locks[std::hash<const Job*>{}(job) % 64];
}

// The held stores of the thread (HeldStores).
struct Held {
  bool on = false;
  std::vector<std::unique_ptr<objectq::ObjectQueue::WriteHold>> holds;
};
thread_local Held t_held;

// Stores the encoded record now, or takes its place for the thread's
// held stores.
int storeRecord(JobQueue& queue, const std::string& key, std::string record) {
  if (!t_held.on) return queue.storeEncoded(key, record);
  auto hold = std::make_unique<objectq::ObjectQueue::WriteHold>(queue);
  std::vector<std::pair<std::string, std::string>> records;
  records.emplace_back(key, std::move(record));
  hold->give(std::move(records));
  t_held.holds.push_back(std::move(hold));
  return 0;
}

}  // namespace

void holdStores(bool on) { t_held.on = on; }

int awaitHeldStores() {
  int rc = 0;
  for (auto& h : t_held.holds)
    if (h->wait() < 0) rc = -1;
  t_held.holds.clear();
  return rc;
}

void prepareJob(Job* job) {
  VxJob* vj = dynamic_cast<VxJob*>(job);
  if (!vj || vj->steps.size() < 2) return;
  std::lock_guard<std::mutex> g(recordLock(vj));
  for (int i = 0; i < vj->steps.size(); ++i)
    if (auto* st = dynamic_cast<VxStep*>(vj->steps[i])) {
      auto bytes = std::make_unique<std::string>();
      if (encodeBody(st, *bytes)) st->spool_bytes = std::move(bytes);
      else st->spool_bytes.reset();
    }
}

int storeForStep(JobQueue& queue, Step* step) {
  if (!step) return -1;
  Job* job = step->job();
  VxJob* vj = dynamic_cast<VxJob*>(job);
  VxStep* vs = dynamic_cast<VxStep*>(step);
  if (!vj || !vs || vj->steps.size() < 2) {
    if (!t_held.on) return queue.update(*step);
    std::string record;
    if (!job || !queue.encode(*job, record)) return -1;
    return storeRecord(queue, JobQueue::keyOf(*job), std::move(record));
  }
  std::string fresh;
  if (!encodeBody(vs, fresh)) {
    dprintfx(D_ALWAYS, "%s: step %s cannot be encoded for the spool.\n", __func__,
             vs->id().c_str());
    return -1;
  }
  std::lock_guard<std::mutex> g(recordLock(vj));
  if (vs->spool_bytes) *vs->spool_bytes = std::move(fresh);
  else vs->spool_bytes = std::make_unique<std::string>(std::move(fresh));
  std::string record;
  {
    VxStep::SplicedRecord spliced(vj);
    if (!queue.encode(*vj, record)) return -1;
  }
  return storeRecord(queue, JobQueue::keyOf(*vj), std::move(record));
}

bool encodeSingle(JobQueue& queue, Step* step, std::string& key, std::string& bytes) {
  Job* job = step ? step->job() : nullptr;
  VxJob* vj = dynamic_cast<VxJob*>(job);
  if (!job || (vj && vj->steps.size() >= 2)) return false;
  if (!queue.encode(*job, bytes)) return false;
  key = JobQueue::keyOf(*job);
  return true;
}

}  // namespace jobrecord

}  // namespace schedd
