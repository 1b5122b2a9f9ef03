// FairShareData and Step::getFairShareData (see FairShareData.h).
#include "lib/model/ModelFactories.h"
#include "lib/model/FairShareData.h"

#include <cmath>
#include <ctime>

#include "lib/log/DebugFlags.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/model/Job.h"
#include "lib/model/Step.h"

namespace {
// The most a name in the table may be (a user or group name).
constexpr int kMaxName = 1024;

// A name is printable text: it goes into logs and table keys as it is.
bool printableName(const string& name) {
  if (name.len <= 0 || name.len > kMaxName) return false;
  for (int i = 0; i < name.len; ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    unsigned char c = static_cast<unsigned char>(name.rep[i]);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Seconds and microseconds are summed apart, so the microseconds may exceed one second: 2 s + 1 s
// and 700000 us + 600000 us give 3 + 1.3 = 4.3.
double cpuSeconds(const Rusage& r) {
  return static_cast<double>(r.ru_utime_sec + r.ru_stime_sec) +
         static_cast<double>(r.ru_utime_usec + r.ru_stime_usec) / 1e6;
}
}  // namespace

FairShareData::FairShareData(const char* name, fs_kind type, double cpu, int stamp)
    : fs_name(name ? name : ""), fs_type(type), fs_cpu(cpu), fs_time_stamp(stamp) {}

// The prefix keeps a user and a group of the same name apart. A type other than FS_GROUP gets the
// USER prefix.
string FairShareData::tableKey(const string& name, int type) {
  string key(typeName(type));
  key += ":";
  key += name;
  return key;
}

string FairShareData::tableKey() const { return tableKey(fs_name, fs_type); }

// For example, 10.5 seconds stamped 100 plus 2.0 stamped 90 becomes 12.5 stamped 100. The caller
// makes sure that both entries have the same name and type.
void FairShareData::add(const FairShareData& other) {
  fs_cpu += other.fs_cpu;
  if (other.fs_time_stamp > fs_time_stamp) fs_time_stamp = other.fs_time_stamp;
}

FairShareData* FairShareData::clone() const {
  return new FairShareData(fs_name.c_str(), static_cast<fs_kind>(fs_type), fs_cpu, fs_time_stamp);
}

int FairShareData::verify_content() {
  bool named = printableName(fs_name);
  // isfinite is needed beside the sign test, because NaN < 0 is false and a NaN would spoil every
  // later sum.
  if (!named || (fs_type != FS_USER && fs_type != FS_GROUP) || !std::isfinite(fs_cpu) || fs_cpu < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: a FairShareData object (%s, type %d) cannot be used.\n",
             named ? fs_name.rep : "", fs_type);
    return 0;
  }
  return 1;
}

void register_fair_share_factory() {
  context_factory()->add_context_allocator(VN_FairShareDataType, []() -> Context* { return new FairShareData(); });
}

namespace {
// The constructor of this static object registers the allocator during start-up, so no explicit
// call is needed here.
struct FairShareFactory {
  FairShareFactory() { register_fair_share_factory(); }
} fair_share_factory;
}  // namespace

// ---- a step's share ----

FairShareHashtable* Step::getFairShareData(const char* label, int vacated) {
  // A vacated step's own totals are not set yet: its machines' usage is.
  double cpu = 0;
  if (vacated) {
    UiLink<VnMachine>* c = nullptr;
    for (VnMachine* m = machine_status.next(c); m; m = machine_status.next(c))
      if (Status* st = machine_status.attribute(c)) cpu += cpuSeconds(st->step_rusage);
  } else {
    cpu = cpuSeconds(step_rusage());
  }
  Job* j = job();
  Credential* cred = j ? j->credential() : nullptr;
  string user = cred ? cred->user_name : string();
  string group = step_vars ? step_vars->group : string();
  // A step with neither name has nothing to be charged to; callers must expect null.
  if (user.len <= 0 && group.len <= 0) return nullptr;

  int now = static_cast<int>(time(nullptr));
  auto* table = new FairShareHashtable(step_id.c_str());
  table->write_lock(label, __PRETTY_FUNCTION__, __LINE__);
  // The full CPU time goes to both entries, not a half to each: 4.3 seconds give USER:u 4.3 and
  // GROUP:g 4.3. An empty name gets no entry.
  for (auto [name, kind] : {std::pair{user, FairShareData::FS_USER}, std::pair{group, FairShareData::FS_GROUP}}) {
    if (name.len <= 0) continue;
    auto* d = new FairShareData(name.c_str(), kind, cpu, now);
    // This reference keeps d alive across do_insert, which takes its own only when it keeps the
    // object.
    d->get_ref(label);
    table->do_insert(d);
    d->rel_ref(label);
  }
  table->release(label, __PRETTY_FUNCTION__, __LINE__);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Step %s used %.2f CPU seconds (user %s, group %s).\n",
           label ? label : "", step_id.c_str(), cpu, user.c_str(), group.c_str());
  // The caller owns the new table.
  return table;
}
