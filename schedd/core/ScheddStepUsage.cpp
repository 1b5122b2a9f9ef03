// ScheddStepUsage: a step wrapper's usage totals and its failure rollup
// cache.
// Input:  rolled-up usages from the status transactions (accumulated at once
//         when they came the expected way up the step's tree, cached when a
//         subtree reported past a failed parent).
// Action: accumulateUsages adds to the totals; addFailureRollupEntry caches;
//         scrubRollupUsages (at the step's end) adds the cached usages of
//         machines whose stored status is terminated and still marked as a
//         failure rollup, drops the rest and empties the cache;
//         transferRollupUsages copies the totals into the step.
// Caveat: the cache lock may be held while the usage lock is taken, never the
//         other way round; neither needs the step lock.
#include "lib/model/Step.h"
#include "lib/log/dprintfx.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxStep.h"

namespace schedd {

namespace {
constexpr unsigned long long kRollup = D_PROCUSAGE | D_USAGE;
}

void ScheddStep::accumulateUsages(const Rusage& stepUsage, const Rusage& starterUsage) {
  const char* fn = "void ScheddStep::accumulateUsages(const Rusage&, const Rusage&)";
  dprintfx(D_LOCKS, "%s: Attempting to lock total usage of %s for write, value = %d\n", fn,
           ssid.c_str(), 1);
  std::lock_guard<std::mutex> g(inner_lock_);
  dprintfx(D_LOCKS, "%s, : Got total usage lock for write, value = %d\n", fn, 0);
  if (!usage_totals) usage_totals = std::make_unique<UsageTotals>();
  usage_totals->step.accumUsage(stepUsage);
  usage_totals->starter.accumUsage(starterUsage);
  dprintfx(D_LOCKS, "%s: Releasing total usage lock of %s , value = %d\n", fn, ssid.c_str(), 0);
}

Rusage ScheddStep::stepUsageTotal() {
  std::lock_guard<std::mutex> g(inner_lock_);
  return usage_totals ? usage_totals->step : Rusage();
}

Rusage ScheddStep::starterUsageTotal() {
  std::lock_guard<std::mutex> g(inner_lock_);
  return usage_totals ? usage_totals->starter : Rusage();
}

void ScheddStep::addFailureRollupEntry(VnMachine* m, Status& status, Rusage& starter,
                                       Rusage& stepUsage) {
  const char* fn = "void ScheddStep::addFailureRollupEntry(VnMachine*, Status&, Rusage&, Rusage&)";
  auto* e = new rollupEntry();
  e->vnmach = m;
  e->cachedStatus = status;
  e->starterUsage = starter;
  e->stepUsage = stepUsage;
  dprintfx(D_LOCKS, "%s: Attempting to lock failure rollup cache of %s for write, value = %d\n", fn,
           ssid.c_str(), 1);
  std::lock_guard<std::mutex> g(inner_lock_);
  dprintfx(D_LOCKS, "%s, : Got failure rollup cache lock for write, value = %d\n", fn, 0);
  if (!usage_totals) usage_totals = std::make_unique<UsageTotals>();
  usage_totals->failureRollupCache.push_back(e);
  dprintfx(D_LOCKS, "%s: Releasing failure rollup cache lock of %s , value = %d\n", fn,
           ssid.c_str(), 0);
}

int ScheddStep::failureRollupCount() {
  std::lock_guard<std::mutex> g(inner_lock_);
  return usage_totals ? static_cast<int>(usage_totals->failureRollupCache.size()) : 0;
}

void ScheddStep::scrubRollupUsages() {
  const char* fn = "void ScheddStep::scrubRollupUsages()";
  // The entries leave the cache under the lock and are weighed without it:
  // accumulating takes the same lock.
  std::vector<rollupEntry*> entries;
  {
    std::lock_guard<std::mutex> g(inner_lock_);
    if (usage_totals) entries.swap(usage_totals->failureRollupCache);
  }
  if (entries.empty()) {
    dprintfx(kRollup, "%s: Failure rollup cache has no entries.\n", fn);
    return;
  }
  for (rollupEntry* e : entries) {
    if (!e) {
      dprintfx(D_ALWAYS, "%s: Null rollup entry in failure rollup cache.\n", fn);
      continue;
    }
    Status* st = e->vnmach ? stepaccess::statusOf(step, e->vnmach) : nullptr;
    string name = stepaccess::machineName(e->vnmach);
    if (!st) {
      dprintfx(D_ALWAYS, "%s: Machine status for %s could not obtained for step(%s); Cached status=%s\n",
               fn, name.c_str(), ssid.c_str(), e->cachedStatus.stateName());
    } else if (st->isTerminated() && st->failure_rollup) {
      dprintfx(kRollup, "%s: Failure entry for machine(%s) and its children will be accumulated.\n",
               fn, name.c_str());
      accumulateUsages(e->stepUsage, e->starterUsage);
    } else if (st->isTerminated()) {
      dprintfx(kRollup,
               "%s: Step(%s) has recorded status(%s) from machine(%s). Discarding the failure entry\n",
               fn, ssid.c_str(), st->stateName(), name.c_str());
    }
  }
  for (rollupEntry* e : entries) delete e;
}

void ScheddStep::transferRollupUsages() {
  const char* fn = "void ScheddStep::transferRollupUsages()";
  dprintfx(D_HIERARCHY, "%s: Entered\n", fn);
  {
    std::lock_guard<std::mutex> g(inner_lock_);
    if (step) {
      step->step_rusage_w() = usage_totals ? usage_totals->step : Rusage();
      step->starter_rusage_w() = usage_totals ? usage_totals->starter : Rusage();
    }
  }
  dprintfx(D_HIERARCHY, "%s: Exiting\n", fn);
}

}  // namespace schedd
