// ScheddStep: the job-queue daemon's run-time wrapper of one step.
// Input:  a VxStep from the step tree (the wrapper does not own the step).
// Action: fixes the step's machines in an index order (machine_list), keeps a
//         completion record and flag word per machine index, the outbound
//         transactions in flight about the step, and moves each machine's
//         status together with the machine's queue of steps (enqueueStep,
//         dequeueStep, requeueStep).
// Caveat: counted references (get_stepRef/rel_stepRef); the wrapper deletes
//         itself when the last one goes.  Callers change a step and its
//         statuses only under the step lock (Lock/UnLock); the wrapper's own
//         locks are inner locks.  Statuses are never cached per index: the
//         status of machine i is looked up in the step each time.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/model/Rusage.h"
#include "lib/model/Status.h"
#include "lib/util/String.h"
#include "lib/model/Context.h"

class VnMachine;
class Status;
class OutboundTransAction;

class GetDceProcess;

namespace schedd {

class VxStep;
class ScheddJob;
class ScheddMachine;

enum ScheddStepFlags {
  DONT_TELL_NEGOTIATOR = 1,
  PURGING_TRANSACTIONS = 2,
  VERIFY_PENDING = 4,
  DONT_SEND_MAIL = 8,
  START_PENDING = 16,
  INITIALIZING = 32,
  // Read back from the job queue when the daemon started (never cleared).
  RECOVERED = 64,
};

class ScheddStep : public Context {
 public:
  explicit ScheddStep(VxStep* step);

  // Never routed: encode and decode do nothing and succeed.
  int encode(VnStream&) override { return 1; }
  int decode(VN_Specification, VnStream&) override { return 1; }
  Element* fetch(VN_Specification) override { return nullptr; }
  using Context::fetch;
  int insert(VN_Specification, Element* e) override;

  int get_stepRef(const char* label);
  int rel_stepRef(const char* label);
  int stepRefCount();

  void Lock(const char* who);
  void ShareLock(const char* who);
  void UnLock(const char* who);

  // The step's credential proxy.  proxy(pp) drops the one held and holds
  // pp (a reference of its own); proxy() answers the held one with a
  // reference for the caller, or null.  startProxy starts it under the step
  // lock unless one is held: 1, or -1 when it cannot be started.
  void proxy(GetDceProcess* pp);
  GetDceProcess* proxy();
  int startProxy();

  void createMachineList();
  int machineCount() const { return machine_count; }
  // The step's primary machine (the first of machine_list), or null.
  VnMachine* getPrimaryMachine() const { return machine_list && machine_count > 0 ? machine_list[0] : nullptr; }

  // Status changes of one machine (values of Status::state_code).
  int enqueueStep(ScheddMachine* m, Status* st, int state);
  void dequeueStep(ScheddMachine* m, Status* st);
  int requeueStep(ScheddMachine* m, Status* st, int state);
  int enqueueStep(int index, int state);
  int dequeueStep(int index);
  int requeueStep(int index, int state);

  // Counts this step's end in its job, once; answers how many of the job's
  // steps have not ended (-1 without a job wrapper, or when this step's end
  // was counted already: a step removed after it completed, or booked again
  // in its final state, does not end its job while another step runs).
  int incrementCompletedCount();
  // The step starts over (back to idle): its next end counts again.
  void endNotCounted() { end_counted = false; }

  void enqueued(OutboundTransAction* t);
  void dequeued(OutboundTransAction* t);
  void purgeTransActions();
  int activeTransActionCount();

  void initDispatchUsage(VnMachine* m, Status* st, bool insert_machine);
  void initStatus();

  // Usage that reached the daemon on a failure path (a subtree whose parent
  // failed), kept until the step ends (ScheddStepUsage.cpp).
  struct rollupEntry {
    VnMachine* vnmach = nullptr;
    Status cachedStatus;
    Rusage starterUsage;
    Rusage stepUsage;
  };
  void addFailureRollupEntry(VnMachine* m, Status& status, Rusage& starter, Rusage& step);
  void scrubRollupUsages();
  void transferRollupUsages();
  // Adds usages to the totals under inner_lock_.
  void accumulateUsages(const Rusage& step, const Rusage& starter);
  // Copies of the totals (all zero before any usage arrived), taken under
  // inner_lock_.
  Rusage stepUsageTotal();
  Rusage starterUsageTotal();
  int failureRollupCount();

  VxStep* step;
  string ssid;
  void* taskVars = nullptr;
  ScheddJob* schedd_job = nullptr;
  int flags = 0;
  bool end_counted = false;  // incrementCompletedCount took this step's end
  VnMachine** machine_list = nullptr;
  std::list<OutboundTransAction*> activeTransActions;
  Status** completion_record = nullptr;
  int reject_count = 0;
  int reject_mach = -1;
  int* mach_flags = nullptr;
  int acct_update_count = 0;
  // The usage totals and the failure rollup cache, made by the first usage
  // or rollup entry that arrives (a step that never ran keeps none; totals
  // not yet counted are empty usages); under inner_lock_.
  struct UsageTotals {
    Rusage step;
    Rusage starter;
    std::vector<rollupEntry*> failureRollupCache;
  };
  std::unique_ptr<UsageTotals> usage_totals;
  GetDceProcess* proxy_ = nullptr;  // under inner_lock_
  int master_port = -1;

 protected:
  ~ScheddStep() override;

 private:
  int machine_count = 0;
  // The wrapper's one inner lock, over the transactions in flight, the
  // proxy, the usage totals and the failure rollup cache; never taken
  // twice, and under it only a transaction's or the proxy's reference
  // count lock (leaves) and the log's.
  std::mutex inner_lock_;
};

}  // namespace schedd
