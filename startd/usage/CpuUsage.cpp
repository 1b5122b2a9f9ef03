// CpuUsage: reference counting (see CpuUsage.h).
#include "startd/usage/CpuUsage.h"
#include "startd/core/RefCount.h"

namespace startd {


// Changes the count under ref_lock; rel_ref() returns a local copy because after "delete this" no
// member may be read.
int CpuUsage::get_ref(const char*) { return refcount::change(ref_lock, ref_count, 1); }

int CpuUsage::rel_ref(const char*) {
  int n = refcount::change(ref_lock, ref_count, -1);
  if (n == 0) delete this;
  return n;
}

int CpuUsage::display_ref() { return refcount::read(ref_lock, ref_count); }

}  // namespace startd
