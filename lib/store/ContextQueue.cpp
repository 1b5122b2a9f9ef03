// ContextQueue: reservations and fair-share data in the spool.
#include <vector>

#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/store/ObjectCodec.h"
#include "lib/store/OldSpoolFile.h"
#include "lib/store/ReservationQueue.h"

namespace objectq {

// Turns Context objects into spool records and back, and also reads the older spool format. store
// encodes completely before it hands anything to storeRecord, so an object that cannot be encoded
// writes nothing. Both scans decode a record, check its type and take a reference before calling
// fn, which then holds that reference.
int ContextQueue::store(Context& obj, const std::string& key) {
  std::string bytes;
  if (!ObjectCodec::encode(&obj, bytes)) {
    fail("ObjectQueue::store", "cannot encode the object");
    return -1;
  }
  return storeRecord(key, bytes);
}

int ContextQueue::scan(ScanFn fn) {
  bool bad = false;
  int n = scanRecords([&](const std::string& key, std::string_view payload) {
    Element* e = ObjectCodec::decode(payload);
    Context* c = dynamic_cast<Context*>(e);
    // A failed decode and an object of another class both end here; -1 is the callback's answer
    // for the bad record.
    if (!c) {
      Element::discard(e);
      dprintfx(D_ALWAYS, "%s: record %s cannot be decoded.\n", path().c_str(), key.c_str());
      bad = true;
      return -1;
    }
    c->get_ref("ContextQueue::scan");
    return fn ? fn(c, key) : (c->rel_ref("ContextQueue::scan"), 0);
  });
  if (bad) fail("ObjectQueue::scan", "a record cannot be decoded");
  return n;
}

int ContextQueue::scan_old_spool(ScanFn fn, int& n) {
  std::vector<OldSpoolFile::Entry> entries;
  int rc = OldSpoolFile::read(dir(), baseName(), entries);
  int next = 1;
  for (auto& [key, value] : entries) {
    // This entry holds a plain integer, so it must be picked out before the object decoder sees
    // it.
    if (key == nextIDKey()) {
      int v = 0;
      if (OldSpoolFile::decodeInt(value, v)) next = v;
      else rc = -1;
      continue;
    }
    Element* e = ObjectCodec::decode(value);
    Context* c = dynamic_cast<Context*>(e);
    if (!c) {
      Element::discard(e);
      rc = -1;
      continue;
    }
    c->get_ref("ContextQueue::scan_old_spool");
    if (!fn) c->rel_ref("ContextQueue::scan_old_spool");
    if (!fn || fn(c, key) < 0) rc = -1;
  }
  n = next + 1;
  return rc;
}

}  // namespace objectq
