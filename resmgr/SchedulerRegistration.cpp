// SchedulerRegistration and its managers: see SchedulerRegistration.h.
#include "resmgr/SchedulerRegistration.h"

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "lib/trans/MachineQueueTable.h"

namespace resmgr {


// ---- the registration

int SchedulerRegistration::routeFastPath(VnStream& s) {
  // This order is the stored form, so both directions depend on it. The registrant is not part of
  // it; routeRegistrants() carries that separately.
  if (!(s.route(scheduler_id, kMaxText) && s.route(hostname, kMaxText) && s.route(port) &&
        s.route(registration_time) && s.route(event_queue_enabled)))
    return 0;
  // Only received values are checked. Port 65535 passes and 65536 fails; 0 is accepted too, but
  // queueEvent() sends nothing to such a registration.
  if (s.decoding() && (port < 0 || port > 65535)) {
    dprintfx(D_ALWAYS, "%s: port %d of scheduler \"%s\" is out of range.\n", __PRETTY_FUNCTION__, port,
             scheduler_id.c_str());
    return 0;
  }
  return 1;
}

void SchedulerRegistration::queueEvent(RmEvent* event) {
  // Without a host and a positive port there is nowhere to deliver, so the event is skipped
  // silently.
  if (!event || hostname.empty() || port <= 0) return;
  // Each scheduler gets its own delivery, which holds its own reference on the shared event.
  auto* t = new RmEventDelivery(event, scheduler_id);
  if (!MachineQueueTable::queueTransaction(hostname.c_str(), "scheduler", port, t, SockStream, 0)) {
    // Dropping the only reference destroys the delivery, and its destructor in turn releases the
    // event.
    t->get_ref("SchedulerRegistration::queueEvent");
    t->rel_ref("SchedulerRegistration::queueEvent");  // never queued: gone
  }
}

void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = list.next(c); r; r = list.next(c))
    dprintfx(D_FULLDEBUG, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d, registrant=\"%s\">\n",
             r->scheduler_id.c_str(), r->hostname.c_str(), r->port, r->registrant.c_str());
}

bool routeRegistrants(VnStream& s, ContextList<SchedulerRegistration>& list) {
  // The registrants follow the registrations as a parallel list in the same order, so the list
  // must already be routed when this runs. On decoding, the count read replaces the local one and
  // must match: three registrations with a count of 2 fail.
  int count = list.size();
  if (!s.route(count) || count != list.size()) return false;
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = list.next(c); r; r = list.next(c))
    if (!s.route(r->registrant, SchedulerRegistration::kMaxText)) return false;
  return true;
}

// ---- the manager of the process

SchedulerRegistrationManager::SchedulerRegistrationManager() { makeReferencingList(list_); }

SchedulerRegistrationManager::~SchedulerRegistrationManager() { list_.clearList(); }

// Applied to list_ and to the temporary lists whose elements are moved into it, so that both treat
// their elements alike.
void SchedulerRegistrationManager::makeReferencingList(ContextList<SchedulerRegistration>& list) {
  list.notOwner();
  list.donotLocate();
}

void SchedulerRegistrationManager::replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  destroySchedulerRegistrations();
  // The elements are moved between the inner lists, not through the outer insert_last() that an
  // add uses. The argument is empty afterwards.
  while (SchedulerRegistration* r = list.list.delete_first()) {
    UiLink<SchedulerRegistration>* c = nullptr;
    list_.list.insert_last(r, c);
  }
}

bool SchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
  if (!r) return false;
  // An id is registered once, so a new registration replaces the old one and goes to the end. The
  // qualified call stays in memory; the file-backed version would reread, save and close the file
  // in the middle of an add.
  SchedulerRegistrationManager::removeSchedulerRegistration(r->scheduler_id);
  list_.insert_last(r);
  return true;
}

bool SchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = list_.next(c); r; r = list_.next(c))
    if (strcmpx(r->scheduler_id.c_str(), id.c_str()) == 0) {
      // The walk ends with the deletion, so the cursor is not used again. One match is enough
      // because adding keeps ids unique.
      list_.delete_elem(r, c);
      return true;
    }
  return false;
}

void SchedulerRegistrationManager::destroySchedulerRegistrations() { list_.clearList(); }

// No reference is taken for the caller, so the result is good only as long as the registration
// stays in the list.
SchedulerRegistration* SchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = list_.next(c); r; r = list_.next(c))
    if (strcmpx(r->scheduler_id.c_str(), id.c_str()) == 0) return r;
  return nullptr;
}

void SchedulerRegistrationManager::queueEvent(RmEvent* event) {
  if (!event) return;
  // Keeps the event alive through the loop even if a delivery fails and drops its own reference.
  // If no scheduler took a freshly made event, the release at the end destroys it.
  event->get_ref("SchedulerRegistrationManager::queueEvent");
  // Counts events, not deliveries: one event for three schedulers adds 1, and so does one that
  // matches nobody.
  ++events_queued_;
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = list_.next(c); r; r = list_.next(c)) {
    if (!r->event_queue_enabled) continue;
    // A text of "A" reaches only the scheduler with id A, while an empty text reaches every
    // enabled one.
    if (!event->text.empty() && strcmpx(event->text.c_str(), r->scheduler_id.c_str()) != 0) continue;
    r->queueEvent(event);
  }
  event->rel_ref("SchedulerRegistrationManager::queueEvent");
}

// ---- the resource manager's manager and its file

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager() {
  // This directory holds until setSpoolDirectory() names another.
  file_.setPath("/tmp/spool", _filename);
}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() { closeFile(); }

void rmdSchedulerRegistrationManager::setSpoolDirectory(const std::string& dir) {
  file_.setPath(dir, _filename);
}

void rmdSchedulerRegistrationManager::openFile() {
  if (file_.isOpen()) return;
  bool created = false;
  if (!file_.open(created)) return;
  if (created) {
    dprintfx(D_FULLDEBUG, "Scheduler registration file is new and will be initialized to contain no registrations.\n");
    // Memory follows the file, so a new file also empties the list. Saving at once gives the next
    // load a version and a count to read.
    destroySchedulerRegistrations();
    doSaveSchedulerRegistrations(list_);
  }
}

void rmdSchedulerRegistrationManager::closeFile() { file_.close(); }

bool rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  VnStream* s = file_.reader();
  if (!s) return false;
  dprintfx(D_FULLDEBUG, "Loading scheduler registrations.\n");
  int version = 0;
  bool ok = s->route(version) != 0;
  if (!ok) dprintfx(D_ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing version\n");
  if (ok) ok = list.routeFastPath(*s) != 0;
  // The registrants are read only from files of at least kFileVersion; registrations from an older
  // file keep the registrant they were constructed with.
  if (ok && version >= kFileVersion) ok = routeRegistrants(*s, list);
  if (!ok)
    dprintfx(D_ALWAYS, "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n");
  return ok;
}

bool rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list) {
  dprintfx(D_FULLDEBUG, "Saving scheduler registrations.\n");
  return file_.save([&](VnStream& s) {
    int version = kFileVersion;
    if (!s.route(version)) {
      dprintfx(D_ALWAYS, "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing version\n");
      dprintfx(D_ALWAYS,
               "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n");
      return false;
    }
    // The registrations go first because the loader needs their number to check the registrants
    // against.
    if (!list.routeFastPath(s) || !routeRegistrants(s, list)) {
      dprintfx(D_ALWAYS,
               "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n");
      return false;
    }
    return true;
  });
}

// Brings memory in line with the file before a change. On success the file stays open for the
// caller, who must call closeFile(); what only names the caller in the log.
bool rmdSchedulerRegistrationManager::refresh(const char* what) {
  openFile();
  if (!file_.isOpen()) {
    dprintfx(D_ALWAYS, "%s() ERROR - Stream is not available.\n", what);
    return false;
  }
  // Reading into a separate list leaves list_ untouched until the replacement.
  ContextList<SchedulerRegistration> read;
  makeReferencingList(read);
  doLoadSchedulerRegistrations(read);
  replaceSchedulerRegistrations(read);
  return true;
}

bool rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
  if (!refresh("loadSchedulerRegistration")) return false;
  printSchedulerRegistrations(list_);
  closeFile();
  return true;
}

bool rmdSchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
  if (!r || !refresh("addSchedulerRegistration")) return false;
  // Keeps r alive to the end of the method: after a failed save the rollback clears the list that
  // holds it.
  r->get_ref("rmdSchedulerRegistrationManager::addSchedulerRegistration");
  SchedulerRegistrationManager::addSchedulerRegistration(r);
  bool ok = doSaveSchedulerRegistrations(list_);
  if (!ok) {
    // Not stored, so not registered: memory follows the file.
    ContextList<SchedulerRegistration> again;
    makeReferencingList(again);
    doLoadSchedulerRegistrations(again);
    replaceSchedulerRegistrations(again);
  }
  r->rel_ref("rmdSchedulerRegistrationManager::addSchedulerRegistration");
  closeFile();
  return ok;
}

bool rmdSchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
  if (!refresh("removeSchedulerRegistration")) return false;
  bool removed = SchedulerRegistrationManager::removeSchedulerRegistration(id);
  // An unknown id changes nothing, so nothing is written. False therefore means either that the id
  // was not found or that the removal could not be stored and was undone.
  if (removed && !doSaveSchedulerRegistrations(list_)) {
    ContextList<SchedulerRegistration> again;
    makeReferencingList(again);
    doLoadSchedulerRegistrations(again);
    replaceSchedulerRegistrations(again);
    removed = false;
  }
  closeFile();
  return removed;
}

bool rmdSchedulerRegistrationManager::saveSchedulerRegistrations() {
  // Unlike add and remove, this does not reread the file first: the list in memory is what gets
  // written.
  openFile();
  if (!file_.isOpen()) {
    dprintfx(D_ALWAYS, "saveSchedulerRegistrations() ERROR - Stream is not available.\n");
    return false;
  }
  bool ok = doSaveSchedulerRegistrations(list_);
  closeFile();
  return ok;
}

}  // namespace resmgr
