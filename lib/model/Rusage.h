// Rusage: the resource usage of a step's processes or its starters (user and
// system time as seconds and microseconds, and the kernel's counters).
// Input:  a struct rusage, or decoded values.
// Action: accumUsage adds another record; routed by specification numbers,
//         and in a fixed order on the fast path.
// Caveat: held by value inside Status and Step.
#pragma once

#include <sys/resource.h>

#include "lib/model/FieldTable.h"

class Rusage : public Context {
 public:
  Rusage() = default;
  Rusage(const Rusage& o) : Context() { copyFrom(o); }
  Rusage& operator=(const Rusage& o) {
    copyFrom(o);
    return *this;
  }

  long ru_utime_sec = 0, ru_utime_usec = 0, ru_stime_sec = 0, ru_stime_usec = 0;
  long ru_maxrss = 0, ru_ixrss = 0, ru_idrss = 0, ru_isrss = 0;
  long ru_minflt = 0, ru_majflt = 0, ru_nswap = 0, ru_inblock = 0, ru_oublock = 0;
  long ru_msgsnd = 0, ru_msgrcv = 0, ru_nsignals = 0, ru_nvcsw = 0, ru_nivcsw = 0;

  // Sets the values from the kernel's record.
  void set(const struct rusage& r);
  // Adds `o` (times carried over at a million microseconds; the largest
  // resident size is kept).
  void accumUsage(const Rusage& o);
  void zero() { *this = Rusage(); }

  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }

  using Fields = FieldTable<
      Field<VN_VarRusageUtimeSec, &Rusage::ru_utime_sec>, Field<VN_VarRusageUtimeUsec, &Rusage::ru_utime_usec>,
      Field<VN_VarRusageStimeSec, &Rusage::ru_stime_sec>, Field<VN_VarRusageStimeUsec, &Rusage::ru_stime_usec>,
      Field<VN_VarRusageMaxrss, &Rusage::ru_maxrss>, Field<VN_VarRusageIxrss, &Rusage::ru_ixrss>,
      Field<VN_VarRusageIdrss, &Rusage::ru_idrss>, Field<VN_VarRusageIsrss, &Rusage::ru_isrss>,
      Field<VN_VarRusageMinflt, &Rusage::ru_minflt>, Field<VN_VarRusageMajflt, &Rusage::ru_majflt>,
      Field<VN_VarRusageNswap, &Rusage::ru_nswap>, Field<VN_VarRusageInblock, &Rusage::ru_inblock>,
      Field<VN_VarRusageOublock, &Rusage::ru_oublock>, Field<VN_VarRusageMsgsnd, &Rusage::ru_msgsnd>,
      Field<VN_VarRusageMsgrcv, &Rusage::ru_msgrcv>, Field<VN_VarRusageNsignals, &Rusage::ru_nsignals>,
      Field<VN_VarRusageNvcsw, &Rusage::ru_nvcsw>, Field<VN_VarRusageNivcsw, &Rusage::ru_nivcsw>>;
  VN_ROUTABLE(Rusage, Context, VN_RusageType)

 private:
  void copyFrom(const Rusage& o);
};
