// CpuUsage: reference counting (see CpuUsage.h).
#include "startd/CpuUsage.h"

#include <cstdlib>

int CpuUsage::get_ref(const char*) {
  ref_lock.p();
  int n = ++ref_count;
  ref_lock.v();
  return n;
}

int CpuUsage::rel_ref(const char*) {
  ref_lock.p();
  int n = --ref_count;
  ref_lock.v();
  if (n < 0) std::abort();
  if (n == 0) delete this;
  return n;
}

int CpuUsage::display_ref() {
  ref_lock.p();
  int n = ref_count;
  ref_lock.v();
  return n;
}
