// JobRecord: a job's spool record stored for one of its steps.
#include "schedd/JobRecord.h"

#include <string>

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/store/JobQueue.h"
#include "lib/store/ObjectCodec.h"
#include "schedd/VxJob.h"
#include "schedd/VxStep.h"

namespace jobrecord {

namespace {

// The body of the step's spool encoding, as the job's record holds it.
bool encodeBody(VxStep* step, std::string& out) {
  datum buf;
  VnStream s(buf, XDR_ENCODE);
  s.routeFlag(objectq::kSpoolRouteFlag);
  s.routeListLocate(0);
  // buf is read only after the flush has succeeded. If either call fails, out keeps its former
  // content.
  if (!step->encode(s) || !s.xdrbuf_flush()) return false;
  out.assign(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
  return true;
}

}  // namespace

void prepareJob(Job* job) {
  VxJob* vj = dynamic_cast<VxJob*>(job);
  // storeForStep makes the same test and stores such a job through queue.update, so the two limits
  // must stay equal.
  if (!vj || vj->steps.size() < 2) return;
  std::lock_guard<std::mutex> g(vj->record_lock);
  for (int i = 0; i < vj->steps.size(); ++i)
    if (auto* st = dynamic_cast<VxStep*>(vj->steps[i])) {
      // A failed encoding clears the kept bytes, so that no outdated body remains.
      if (!encodeBody(st, st->spool_bytes)) st->spool_bytes.clear();
    }
}

int storeForStep(JobQueue& queue, Step* step) {
  Job* job = step ? step->job() : nullptr;
  VxJob* vj = dynamic_cast<VxJob*>(job);
  VxStep* vs = dynamic_cast<VxStep*>(step);
  if (!vj || !vs || vj->steps.size() < 2) return queue.update(*step);
  std::string fresh;
  if (!encodeBody(vs, fresh)) {
    dprintfx(D_ALWAYS, "%s: step %s cannot be encoded for the spool.\n", __func__,
             vs->id().c_str());
    return -1;
  }
  // Held until the store returns; otherwise two steps of one job could store their records in
  // swapped order, the older one last.
  std::lock_guard<std::mutex> g(vj->record_lock);
  vs->spool_bytes = std::move(fresh);
  std::string record;
  {
    // Must exist while queue.encode runs; the block ends it before the record is stored.
    VxStep::SplicedRecord spliced(vj);
    if (!queue.encode(*vj, record)) return -1;
  }
  return queue.storeEncoded(JobQueue::keyOf(*vj), record);
}

}  // namespace jobrecord
