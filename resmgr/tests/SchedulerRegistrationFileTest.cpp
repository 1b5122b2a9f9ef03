// The scheduler registrations' spool file over a real folder: the user that
// registered each scheduler is kept with it across a reload, and a file of
// the version before registrants were kept still loads its registrations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/model/Context.h"
#include "lib/net/VnStream.h"
#include "resmgr/SchedulerRegistration.h"
#include "resmgr/SpoolRecordFile.h"
#include "tests/harness/Harness.h"

using namespace resmgr;

namespace {

struct RegistrationFactory {
  RegistrationFactory() {
    context_factory()->add_context_allocator(VN_SchedulerRegistrationType, SchedulerRegistration::createNew);
  }
};
const RegistrationFactory kFactory;

SchedulerRegistration* registration(const char* id, const char* registrant) {
  auto* r = new SchedulerRegistration();
  r->scheduler_id = id;
  r->hostname = "sched.example.org";
  r->port = 9000;
  r->registrant = registrant;
  return r;
}

// "id:registrant" of each registration a fresh manager reads from `dir`.
std::vector<std::string> reload(const std::string& dir) {
  rmdSchedulerRegistrationManager m;
  m.setSpoolDirectory(dir);
  EXPECT_TRUE(m.loadSchedulerRegistrations());
  std::vector<std::string> out;
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = m.registrations().next(c); r; r = m.registrations().next(c))
    out.push_back(std::string(r->scheduler_id.c_str()) + ":" + r->registrant.c_str());
  return out;
}

TEST(SchedulerRegistrationFile, EachRegistrantIsKeptWithItsRegistration) {
  harness::TempDir dir;
  {
    rmdSchedulerRegistrationManager m;
    m.setSpoolDirectory(dir.path());
    ASSERT_TRUE(m.addSchedulerRegistration(registration("site_sched", "schedadm")));
    ASSERT_TRUE(m.addSchedulerRegistration(registration("other_sched", "otheradm")));
  }
  EXPECT_EQ(reload(dir.path()), (std::vector<std::string>{"site_sched:schedadm", "other_sched:otheradm"}));
}

TEST(SchedulerRegistrationFile, AFileWithoutRegistrantsKeepsItsRegistrations) {
  harness::TempDir dir;
  {
    ContextList<SchedulerRegistration> list;
    list.insert_last(registration("site_sched", ""));
    SpoolRecordFile f("test");
    f.setPath(dir.path(), "scheduler_registrations");
    bool created = false;
    ASSERT_TRUE(f.open(created));
    ASSERT_TRUE(f.save([&](VnStream& s) {
      int version = 231;
      return s.route(version) && list.routeFastPath(s);
    }));
    f.close();
  }
  EXPECT_EQ(reload(dir.path()), (std::vector<std::string>{"site_sched:"}));
}

}  // namespace
