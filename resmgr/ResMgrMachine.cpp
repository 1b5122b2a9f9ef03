// ResMgrMachine: see ResMgrMachine.h.
#include "resmgr/ResMgrMachine.h"

#include <climits>
#include <ctime>

#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/trans/TransAction.h"
#include "lib/thread/LockTrace.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/trans/MachineQueue.h"
#include "resmgr/ResMgrCommands.h"
#include "resmgr/ResMgrDaemon.h"
#include "lib/process/DaemonRas.h"

namespace resmgr {

namespace {

// Lowers a consumable's initial amount to what the node reported, when that
// is less; `line` has two %lld: the old amount and the new.
void lowerInitial(VnResource& r, long limit, const char* line) {
  // Works downward, so an equal or larger limit leaves the resource untouched and unflagged. With
  // an initial amount of 8000, a limit of 6000 sets 6000 and raises kChanged; a second report of
  // 6000 returns here.
  if (limit >= r.initial) return;
  dprintfx(D_FULLDEBUG, line, static_cast<long long>(r.initial), static_cast<long long>(limit));
  r.initial = limit;
  r.flags |= VnResource::kChanged;
}

}  // namespace


// ---- the machine lock

MachineLock::MachineLock(Machine* m, const char* who, Mode mode) : m_(m), who_(who), mode_(mode) {
  // A null machine is accepted: held_ stays false, so release() and the destructor do nothing.
  if (!m_) return;
  const char* name = m_->name.c_str();
  if (mode_ == Write) {
    dprintfx(D_LOCKS, "%s: Requesting lock for machine %s.\n", who_, name);
    m_->object_lock.lock();
    dprintfx(D_LOCKS, "%s: Acquired lock for machine %s.\n", who_, name);
  } else {
    dprintfx(D_LOCKS, "%s: Requesting shared lock for machine %s.\n", who_, name);
    m_->object_lock.lock_shared();
    dprintfx(D_LOCKS, "%s: Acquired shared lock for machine %s.\n", who_, name);
  }
  held_ = true;
}

MachineLock::~MachineLock() { release(); }

void MachineLock::release() {
  if (!held_) return;
  // Cleared before unlocking, so an explicit release() followed by the destructor unlocks once.
  // schedd_up and scheddInfo rely on this when they let go of the lock before the end of its
  // scope.
  held_ = false;
  if (mode_ == Write)
    m_->object_lock.unlock();
  else
    m_->object_lock.unlock_shared();
  dprintfx(D_LOCKS, "%s: Released lock for machine %s.\n", who_, m_->name.c_str());
}

// ---- the machine

ResMgrMachine::ResMgrMachine() {
  set_startd_state("Down");
  dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

ResMgrMachine::~ResMgrMachine() {
  // A destroyed machine leaves no list behind it, nor a member pointing at it.
  if (ResMgrMachine* rm = my_region_manager.load()) rm->remove_from_machine_list_of_this_region(this);
  // The members' back pointers must be cleared before the list is destroyed, since the list is the
  // way to find them. A member that now names another region manager keeps that pointer:
  // forwardedInfo switches the pointer first and takes the machine off the old list afterwards.
  machine_list_of_this_region_lock.p();
  UiLink<ResMgrMachine>* c = nullptr;
  for (ResMgrMachine* m = machine_list_of_this_region.next(c); m; m = machine_list_of_this_region.next(c))
    if (m->my_region_manager == this) m->my_region_manager = nullptr;
  machine_list_of_this_region.destroy();
  machine_list_of_this_region_lock.v();
  // The machine's hold on its group instance (the registry keeps its own).
  if (group_instance_) group_instance_->rel_ref("ResMgrMachine::group_instance");
  group_instance_ = nullptr;
}

int ResMgrMachine::init(const string& name) {
  int rc = VnMachine::init(name);
  // Runs after the base initialisation so that it reads the ConsumableCpus amount as it stands
  // then. resdInit repeats the reading.
  setAdminConsumableCpu();
  return rc;
}

void ResMgrMachine::resdInit(const string& name) {
  dprintfx(D_FULLDEBUG, "Machine adapter list size is %d\n", adapter_list.size());
  for (int i = 0; i < adapter_list.size(); ++i) {
    VnAdapter* a = adapter_list[i];
    if (!a) continue;
    dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
             a->adapter_name.c_str(), name.c_str(), a->network_type.c_str(), 1);
  }
  setAdminConsumableCpu();
}

void ResMgrMachine::setAdminConsumableCpu() {
  VnResource* cpus_res = getResource("ConsumableCpus", 0);
  // Remembers the configured amount apart from the resource, whose initial value
  // checkConsumableResources overwrites. Without this copy a CPU count once lowered could not be
  // raised again. A machine without ConsumableCpus gets 0.
  admin_consumable_cpu = cpus_res ? static_cast<unsigned>(cpus_res->initial) : 0;
}

void ResMgrMachine::checkConsumableResources(const VnCluster* c) {
  const int ncpus = get_cpus();
  VnResource* r = getResource("ConsumableCpus", 0);
  // The ALL case comes before the enforcement test below, so it applies with a null cluster or
  // with enforcement off as well.
  if (consumable_cpus_all_flag && r && (r->flags & VnResource::kAll)) {
    dprintfx(D_FULLDEBUG,
             "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
             "ConsumableCpus to %d.\n",
             ncpus);
    dprintfx(D_FULLDEBUG, "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n", 0,
             ncpus);
    r->initial = r->available = ncpus;
    r->flags |= VnResource::kChanged;
    // The reported count takes the place of the configured one, so the CPU enforcement below finds
    // its target equal to the initial value and changes nothing.
    admin_consumable_cpu = static_cast<unsigned>(ncpus);
  }
  // Enforcement needs both the cluster's switch and this machine's own; the flags tested below
  // then choose the single resources.
  if (!c || !c->enforce_resource_usage || !enforce_resources) return;
  if (c->enforce_consumable_cpus && r) {
    // The target is the smaller of the configured and the reported count, and the value moves both
    // ways. With 8 configured, a report of 4 CPUs sets 4, and a later report of 16 sets 8 again.
    unsigned target = admin_consumable_cpu;
    if (static_cast<unsigned>(ncpus) < target) target = static_cast<unsigned>(ncpus);
    if (static_cast<int>(target) != static_cast<int>(r->initial)) {
      dprintfx(D_FULLDEBUG,
               "WLM(startdInfo): ConsumableCpus current value %d is different with the actual available value "
               "Startd reported. Resetting to %d.\n",
               static_cast<int>(r->initial), static_cast<int>(target));
      r->initial = r->available = static_cast<int>(target);
      r->flags |= VnResource::kChanged;
    }
  }
  if (c->enforce_consumable_memory) {
    if (VnResource* m = getResource("ConsumableMemory", 0)) {
      // Whether large pages count towards ConsumableMemory is the cluster's choice; it decides
      // which of the two reported sizes is the limit.
      long limit = c->memory_includes_large_pages ? get_total_real_memory() : get_real_memory();
      if (limit < 0) limit = 0;  // a report below zero offers nothing
      lowerInitial(*m, limit,
                   "WLM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                   "Resetting to %lld.\n");
    }
  }
  if (c->enforce_consumable_virtual_memory) {
    if (VnResource* v = getResource("ConsumableVirtualMemory", 0)) {
      long limit = 0;
      // Without reported swap, zero or below, real memory alone is the limit.
      if (get_swap_space() < 1) {
        limit = get_total_real_memory();
        dprintfx(D_FULLDEBUG, "WLM(startdInfo): total real memory+large page(%lld)\n", static_cast<long long>(limit));
      } else {
        // Swap is divided by 1024 to bring it to the unit of real memory: 4096 of memory and
        // 2097152 of swap give 4096 + 2048 = 6144. Swap below 1024 adds nothing. A sum that does
        // not fit becomes LONG_MAX, which lowers nothing.
        if (__builtin_add_overflow(get_total_real_memory(), get_swap_space() / 1024, &limit)) limit = LONG_MAX;
        dprintfx(D_FULLDEBUG, "WLM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                 static_cast<long long>(get_total_real_memory()), static_cast<long long>(get_swap_space()));
      }
      if (limit < 0) limit = 0;
      dprintfx(D_FULLDEBUG, "WLM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
               static_cast<long long>(v->initial), static_cast<long long>(limit));
      lowerInitial(*v, limit,
                   "WLM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                   "value.  Resetting to %lld.\n");
    }
  }
  if (c->enforce_consumable_large_page_memory) {
    if (VnResource* l = getResource("ConsumableLargePageMemory", 0)) {
      // A reported size and count whose product does not fit count as
      // the largest amount (the limit then lowers nothing).
      long limit = 0;
      const long size = get_large_page_size(), count = get_large_page_count();
      // A size or count of zero or less leaves the limit at 0, so a positive initial amount is
      // lowered to 0.
      if (size > 0 && count > 0) {
        long bytes = 0;
        // The shift by 20 turns bytes into megabytes, rounding down: pages of 16777216 bytes, 64
        // of them, make 1073741824 bytes and a limit of 1024.
        limit = __builtin_mul_overflow(size, count, &bytes) ? (LONG_MAX >> 20) : (bytes >> 20);
      }
      dprintfx(D_FULLDEBUG,
               "WLM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
               static_cast<long long>(l->initial), static_cast<long long>(limit));
      lowerInitial(*l, limit,
                   "WLM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported "
                   "value.  Resetting to %lld.\n");
    }
  }
}

int ResMgrMachine::enableRoute() {
  TransAction* t = fwork::currentTransaction();
  // The low byte 0xe4 is 228, the forward to the central manager. There a machine is left out
  // unless it has changed values and has both report bits: with connected at 0x200 alone, the mask
  // 0x1200 is not fully met and the answer is 0. Other transactions go straight to the base
  // class's decision.
  if (t && t->routeFlag() == 0xc30000e4u) {
    if (!change_bits.any() || !hasBits(RM_REPORTED | RM_STARTD_REPORTED)) return 0;
  }
  return VnMachine::enableRoute();
}

void ResMgrMachine::set_connected(int on) {
  if (on)
    setBits(RM_CONNECTED);
  else
    clearBits(RM_CONNECTED);
}

void ResMgrMachine::touch() {
  // Two clocks are kept: the epoch time can jump when the system time is set, while the steady
  // clock measures silence correctly across such a jump. The epoch value is atomic; the time point
  // is not, hence the mutex.
  time_stamp = static_cast<int>(std::time(nullptr));
  std::lock_guard<std::mutex> g(contact_lock_);
  contact_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point ResMgrMachine::contactTime() {
  std::lock_guard<std::mutex> g(contact_lock_);
  return contact_;
}

void ResMgrMachine::touchRegmgr() {
  // The region manager's contact is kept apart from touch(), so hearing from one does not renew
  // the other. Both time points share contact_lock_.
  regmgr_time_stamp = static_cast<int>(std::time(nullptr));
  std::lock_guard<std::mutex> g(contact_lock_);
  regmgr_contact_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point ResMgrMachine::regmgrContactTime() {
  std::lock_guard<std::mutex> g(contact_lock_);
  return regmgr_contact_;
}

bool ResMgrMachine::isCurrent() const {
  // current_config starts at -1, so a machine that markCurrent has not yet reached does not count
  // as current.
  return current_config.load() >= 0 && current_config.load() == VnConfig::global_config_count;
}

int ResMgrMachine::check_schedd() {
  MachineLock hold(this, "int ResMgrMachine::check_schedd()");
  return hasBits(RM_SCHEDD_UP) ? 1 : 0;
}

// Marks the job-queue daemon up, then sends it the registrations and tells the registered
// schedulers. The caller holds the machine's lock. The argument is not used.
void ResMgrMachine::schedd_reset(int) {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // The bit is tested before it is set below, so the message appears on a change from down to up,
  // whereas the event further down is queued on repeated calls too.
  if (!hasBits(RM_SCHEDD_UP)) dprintfx(D_ALWAYS, "Schedd on machine %s is up\n", name.c_str());
  schedd_state = scheddRunning;
  setBits(RM_SCHEDD_UP);
  touch();
  // Without a daemon object the state, the bit and the contact time are still updated, but nothing
  // is sent.
  if (!d) return;
  auto* t = new SchedulerRegistrationOutboundTransaction();
  SchedulerRegistration* mine = d->getMySchedulerRegistration();
  t->addSchedulerRegistration(mine);
  // getMySchedulerRegistration hands out a reference, which is given back here once the
  // registration has been added.
  mine->rel_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
  rmdSchedulerRegistrationManager& regs = d->_scheduler_registrations;
  // One hold of the registration lock covers both the copying of the registrations and the queuing
  // of the event, so both work on the same set. It is taken after the machine's lock, as the lock
  // order asks.
  traced_write_lock(regs._lock, "scheduler_registrations", __PRETTY_FUNCTION__, __LINE__);
  UiLink<SchedulerRegistration>* c = nullptr;
  for (SchedulerRegistration* r = regs.registrations().next(c); r; r = regs.registrations().next(c))
    t->addSchedulerRegistration(r);
  dprintfx(D_FULLDEBUG, "Send VNR_JOB_MGR_UP_EVENT to all registered processes.\n");
  auto* ev = new JobMgrUpRmEvent();
  ev->name = name;
  // This reference keeps the event alive while it is queued; giving it back afterwards frees the
  // event if nothing else holds it.
  ev->get_ref("ResMgrMachine::schedd_reset");
  regs.queueEvent(ev);
  ev->rel_ref("ResMgrMachine::schedd_reset");
  traced_release(regs._lock, "scheduler_registrations", __PRETTY_FUNCTION__, __LINE__);
  t->_scheduler_registration_action = 0;
  MachineQueue* q = schedd_queue();
  if (!q || !q->enqueue(t)) {
    // With no queue, or when the queue refuses, the transaction has no other holder: raising the
    // count and dropping it again frees it.
    t->get_ref("ResMgrMachine::schedd_reset");
    t->rel_ref("ResMgrMachine::schedd_reset");
  }
}

void ResMgrMachine::schedd_up() {
  MachineLock hold(this, "void ResMgrMachine::schedd_up()");
  // Set before the early returns, so the machine counts as reported even if it was connected
  // already.
  setBits(RM_REPORTED);
  if (hasBits(RM_CONNECTED)) return;
  // A daemon that is not in the running state is just marked connected; no registrations or event
  // are sent, so the Queues lock is not needed.
  if (schedd_state != scheddRunning) {
    set_connected(1);
    return;
  }
  // The Queues lock comes before a machine's lock in the lock order, so the machine's lock must be
  // given up here and taken again below. Keeping it could deadlock with a thread that takes them
  // in the proper order.
  hold.release();
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (d) d->lockQueues("schedd_up");
  {
    MachineLock again(this, "void ResMgrMachine::schedd_up()");
    // The machine was unlocked for a moment, so another thread may have connected it or changed
    // its state; both are tested again, which keeps schedd_reset from running twice for one
    // connection.
    if (!hasBits(RM_CONNECTED)) {
      set_connected(1);
      if (schedd_state == scheddRunning) schedd_reset(22);
    }
    if (d) d->unlockQueues("schedd_up");
  }
}

void ResMgrMachine::schedd_down() {
  // A daemon already down returns here, so the event and the reliability record come once for each
  // change from up to down.
  if (!hasBits(RM_SCHEDD_UP)) return;
  dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", name.c_str());
  clearBits(RM_SCHEDD_UP);
  // Clearing the connected bit as well lets the next schedd_up get past its early return and run
  // schedd_reset.
  set_connected(0);
  schedd_state = scheddDown;
  touch();
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d) return;
  d->job_intake.gone(name.c_str());
  auto* ev = new JobMgrDownRmEvent();
  ev->name = name;
  d->raiseEvent(ev, "Send VNR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
  daemonras::record("VN001000", "Varn_schedd on machine %s is down.\n", "Varn_schedd", name.c_str(),
                    d->ownName().c_str(), "Varn_resource_mgr");
}

void ResMgrMachine::startd_down() {
  // The same guard as in schedd_down: repeated notices, or a region manager's going down after its
  // machine did, raise no second event.
  if (!hasBits(RM_STARTD_UP)) return;
  clearBits(RM_STARTD_UP);
  set_startd_state("Down");
  dprintfx(D_ALWAYS, "Startd on machine %s is down\n", name.c_str());
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d) return;
  auto* ev = new MachineDownRmEvent();
  ev->name = name;
  d->raiseEvent(ev, "Send VNR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
                name.c_str());
  daemonras::record("VN001001", "Varn_startd on machine %s is down.\n", "Varn_startd", name.c_str(),
                    d->ownName().c_str(), "Varn_resource_mgr");
}

void ResMgrMachine::this_region_manager_down() {
  dprintfx(D_ALWAYS,
           "Region manager %s is down, mark all the machines reported by this region manager as down.\n",
           name.c_str());
  if (ResMgrDaemon* d = ResMgrDaemon::theResMgr)
    daemonras::record("VN001003",
                      "Region manager %s is down, marking all the machines reported by this region manager as down.\n",
                      "Varn_region_mgr", name.c_str(), d->ownName().c_str(), "Varn_resource_mgr");
  // The list lock is held through the whole walk and each member's lock is taken inside it, so the
  // caller must hold no member's lock. The members stay on the list.
  traced_write_lock(machine_list_of_this_region_lock, "machine_list_of_this_region_lock", __PRETTY_FUNCTION__,
                    __LINE__);
  UiLink<ResMgrMachine>* c = nullptr;
  for (ResMgrMachine* m = machine_list_of_this_region.next(c); m; m = machine_list_of_this_region.next(c)) {
    MachineLock hold(m, "void ResMgrMachine::this_region_manager_down()");
    // Members already down are passed over by startd_down's own test, so events come just for
    // those that were up.
    m->startd_down();
  }
  traced_release(machine_list_of_this_region_lock, "machine_list_of_this_region_lock", __PRETTY_FUNCTION__,
                 __LINE__);
}

void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine* m) {
  dprintfx(D_ALWAYS, "%s: Adding machine %s to region manager %s\n",
           "void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine*)", m->name.c_str(),
           name.c_str());
  traced_write_lock(machine_list_of_this_region_lock, "machine_list_of_this_region_lock", __PRETTY_FUNCTION__,
                    __LINE__);
  // No check for duplicates is made. forwardedInfo calls this when the machine's region manager
  // has changed, and sets my_region_manager itself beforehand.
  machine_list_of_this_region.insert_last(m);
  traced_release(machine_list_of_this_region_lock, "machine_list_of_this_region_lock", __PRETTY_FUNCTION__,
                 __LINE__);
}

void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine* m) {
  dprintfx(D_ALWAYS, "%s: Removing machine %s from region manager %s\n",
           "void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine*)", m->name.c_str(),
           name.c_str());
  traced_write_lock(machine_list_of_this_region_lock, "machine_list_of_this_region_lock", __PRETTY_FUNCTION__,
                    __LINE__);
  UiLink<ResMgrMachine>* c = nullptr;
  for (ResMgrMachine* x = machine_list_of_this_region.next(c); x; x = machine_list_of_this_region.next(c))
    if (x == m) {
      // The cursor c stands at the found entry, which delete_elem needs, and the walk stops there
      // instead of going on from a removed link. A machine not on the list changes nothing. Its
      // my_region_manager is left alone, as it may already name the new manager.
      machine_list_of_this_region.delete_elem(m, c);
      break;
    }
  traced_release(machine_list_of_this_region_lock, "machine_list_of_this_region_lock", __PRETTY_FUNCTION__,
                 __LINE__);
}

}  // namespace resmgr
