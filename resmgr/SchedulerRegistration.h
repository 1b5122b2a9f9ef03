// SchedulerRegistration and its managers: the external schedulers
// registered with the resource manager (their register command's parameters
// are in lib/model/ExternalSchedulerParms.h) and the spool file
// "scheduler_registrations" that keeps them.
// Input:  register and unregister requests (202); the daemon's spool
//         directory; events to queue.
// Action: a registration is an id (its key), a host, a port, the time of
//         its registration and whether its event queue is enabled; its
//         fixed-order form is those five in that order (202, the file, 210,
//         225).  It also keeps the user that registered it (the 202
//         connection's authenticated user, never a value of the request):
//         the file and 210 carry the registrants after the list, one per
//         registration in list order (routeRegistrants).
//         SchedulerRegistrationManager holds the list and queues events for
//         the registrations they are meant for (queueEvent);
//         rmdSchedulerRegistrationManager reads the file before every
//         operation, so that the file decides what is registered, and saves
//         it after a change.  The file is one record: the version 231 and the
//         list in its fixed-order form.
// Caveat: callers hold _lock ("scheduler_registrations") for writing around
//         every call; the managers take no lock.  An add whose save failed
//         is taken back and reported (false).
#pragma once

#include <string>

#include "lib/model/ContextList.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"
#include "lib/model/ExternalSchedulerParms.h"
#include "lib/model/VN_Type.h"
#include "resmgr/RmEvent.h"
#include "resmgr/SpoolRecordFile.h"

namespace resmgr {

class SchedulerRegistration : public Context {
 public:
  static constexpr int kMaxText = 1024;

  SchedulerRegistration() = default;
  static Context* createNew() { return new SchedulerRegistration(); }

  int sub_type() const override { return VN_SchedulerRegistrationType; }
  const char* type_name() const override { return "SchedulerRegistration"; }
  int encode(VnStream&) override { return 0; }
  int routeFastPath(VnStream& s) override;
  Element* key() override { return Element::allocate_int(0); }
  int matches(Element*) override { return 0; }
  int enableRoute() override { return 1; }

  void schedulerHostname(const string& h) { hostname = h; }
  // Queues `event` for this registration (its caller keeps its reference).
  void queueEvent(RmEvent* event);

  string scheduler_id;
  string hostname;
  int port = 0;
  int registration_time = 0;
  int event_queue_enabled = 1;
  string registrant;  // the user that registered it; empty when unknown
};

void printSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

// The registrants of `list`, in its order: their count, then each user.
// Decoding, the count must be the list's and each is set into its
// registration; false otherwise.
bool routeRegistrants(VnStream& s, ContextList<SchedulerRegistration>& list);

class SchedulerRegistrationManager {
 public:
  SchedulerRegistrationManager();
  virtual ~SchedulerRegistrationManager();
  SchedulerRegistrationManager(const SchedulerRegistrationManager&) = delete;
  SchedulerRegistrationManager& operator=(const SchedulerRegistrationManager&) = delete;

  // Takes the links (and references) of `list`, dropping the current ones.
  void replaceSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
  // Replaces a registration of the same id, else appends.
  virtual bool addSchedulerRegistration(SchedulerRegistration* r);
  // True when one of that id was removed.
  virtual bool removeSchedulerRegistration(const string& id);
  void destroySchedulerRegistrations();
  // The registration of that id (owned by the list), or null.
  SchedulerRegistration* getSchedulerRegistration(const string& id);
  // Takes over `event` and queues it for every registration it is meant
  // for (all when its text is empty) whose event queue is enabled.
  void queueEvent(RmEvent* event);

  ContextList<SchedulerRegistration>& registrations() { return list_; }
  // Events handed over so far (all kinds).
  long eventsQueued() const { return events_queued_; }

  Semaphore _lock{1, 0};

 protected:
  static void makeReferencingList(ContextList<SchedulerRegistration>& list);
  ContextList<SchedulerRegistration> list_;
  long events_queued_ = 0;
};

class rmdSchedulerRegistrationManager : public SchedulerRegistrationManager {
 public:
  // 232: the registrants follow the list (a 231 file has none).
  static constexpr int kFileVersion = 232;

  rmdSchedulerRegistrationManager();
  ~rmdSchedulerRegistrationManager() override;

  void setSpoolDirectory(const std::string& dir);
  // False when the file could not be opened and locked.
  bool loadSchedulerRegistrations();
  // False when the file was not available or could not be saved (nothing
  // then changes).
  bool addSchedulerRegistration(SchedulerRegistration* r) override;
  bool removeSchedulerRegistration(const string& id) override;
  // Writes the registrations as they are in memory; false when the file
  // was not available or could not be saved.
  bool saveSchedulerRegistrations();

  void openFile();
  void closeFile();
  bool isOpen() const { return file_.isOpen(); }
  bool doLoadSchedulerRegistrations(ContextList<SchedulerRegistration>& list);
  bool doSaveSchedulerRegistrations(ContextList<SchedulerRegistration>& list);

 private:
  // Opens the file and makes the list what the file holds; false when the
  // file is not available (after logging `what`'s error).
  bool refresh(const char* what);

  std::string _filename = "scheduler_registrations";
  SpoolRecordFile file_{"rmdSchedulerRegistrationManager"};
};

}  // namespace resmgr
