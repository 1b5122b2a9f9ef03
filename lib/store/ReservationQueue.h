// ReservationQueue, FairShareQueue: the persistent queues of reservations and
// of fair-share data.
// Input:  routable objects with their key (reservation id, fair-share name).
// Action: one row per object holding its spool encoding, as JobQueue does for
//         jobs; scan and the old-format migration deliver each object with its
//         key to the caller's function.
//         FairShareQueue is the fair-share table's spool (FairShareSpool):
//         one row per entry under its table key, changed in one commit.
// Caveat: reservations are kept as plain routable contexts: their class
//         belongs to the reservation code.  Each object a scan delivers
//         comes with one reference, which the callback owns.
#pragma once

#include "lib/model/FairShareHashtable.h"
#include "lib/store/ObjectQueue.h"

class Context;

namespace objectq {

class ContextQueue : public ObjectQueue {
 public:
  using ScanFn = int (*)(Context*, const std::string& key);
  ContextQueue(const std::string& dir, const std::string& base, int flags, int mode,
               ErrorHandler onError)
      : ObjectQueue(dir, base, flags, mode, onError) {}
  int store(Context& obj, const std::string& key);
  int terminate(const std::string& key) { return removeRecord(key); }
  int scan(ScanFn fn);
  int scan_old_spool(ScanFn fn, int& n);
};

}  // namespace objectq

class ReservationQueue : public objectq::ContextQueue {
 public:
  ReservationQueue(const std::string& dir, int flags, int mode, ErrorHandler onError)
      : ContextQueue(dir, "reservation_queue", flags, mode, onError) {}
};

// The fair-share table's spool: one row per entry, keyed by its table key
// ("USER:<name>", "GROUP:<name>").
class FairShareQueue : public objectq::ContextQueue, public FairShareSpool {
 public:
  FairShareQueue(const std::string& dir, int flags, int mode, ErrorHandler onError)
      : ContextQueue(dir, "fair_share_queue", flags, mode, onError) {}
  int storeFairShare(const std::vector<FairShareData*>& entries, const std::vector<std::string>& removed,
                     bool replace_all) override;
  // A row that is not a fair-share entry fails the read (-1).
  int readFairShare(const std::function<int(FairShareData*)>& fn) override;
};
