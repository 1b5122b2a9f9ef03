// FairShareQueue: the fair-share table's entries in the spool (see
// ReservationQueue.h).
#include <utility>

#include "lib/log/dprintfx.h"
#include "lib/model/FairShareData.h"
#include "lib/store/ObjectCodec.h"
#include "lib/store/ReservationQueue.h"

// Saves and reloads fair-share entries as encoded records under their table keys. Saving encodes
// the whole batch first and passes it to commitRecords together with the removals, so a null or
// unencodable entry stops it before anything is written. Reading decodes and type-checks a record,
// then passes it to fn.
int FairShareQueue::storeFairShare(const std::vector<FairShareData*>& entries, const std::vector<std::string>& removed,
                                   bool replace_all) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(entries.size());
  for (FairShareData* d : entries) {
    std::string bytes;
    if (!d || !objectq::ObjectCodec::encode(d, bytes)) {
      fail("FairShareQueue::storeFairShare", "cannot encode a FairShareData object");
      return -1;
    }
    rows.emplace_back(d->tableKey().c_str(), std::move(bytes));
  }
  return commitRecords(rows, removed, replace_all);
}

int FairShareQueue::readFairShare(const std::function<int(FairShareData*)>& fn) {
  // Set inside the callback so that an undecodable record can be told apart from a negative answer
  // of fn after the scan.
  bool bad = false;
  int n = scanRecords([&](const std::string& key, std::string_view payload) -> int {
    Element* e = objectq::ObjectCodec::decode(payload);
    FairShareData* d = dynamic_cast<FairShareData*>(e);
    if (!d) {
      Element::discard(e);
      dprintfx(D_ALWAYS, "%s: record %s is not a FairShareData object.\n", path().c_str(), key.c_str());
      bad = true;
      return -1;
    }
    // The reference is taken before fn runs and is fn's to release; without fn it is released at
    // once.
    d->get_ref("FairShareQueue::readFairShare");
    return fn ? fn(d) : (d->rel_ref("FairShareQueue::readFairShare"), 0);
  });
  if (bad) fail("FairShareQueue::readFairShare", "a record cannot be decoded");
  return n;
}
