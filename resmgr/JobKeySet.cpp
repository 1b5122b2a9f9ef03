// JobKeySet and JobKeySetManager: see JobKeySet.h.
#include "resmgr/JobKeySet.h"

#include <set>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

namespace resmgr {


namespace {

// Gives each name its own block of 0x10000 job keys and keeps the assignments in a spool file.
// loadJobKeySets() fills the list in memory from the file; getJobKeySet() searches that list and,
// for an unknown name, adds an entry and writes the list out before answering. Both open the file
// for the work and close it again before they return.
const char* const kRouteFn = "virtual int JobKeySet::routeFastPath(VnStream&)";

// Hands the routing result back unchanged, so a field can be routed, logged and tested in one
// expression.
int traced(int ok, const char* field, long spec) {
  if (ok)
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), field, spec, kRouteFn);
  else
    dprintfx(0x83, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), field,
             spec, kRouteFn);
  return ok;
}

}  // namespace

int JobKeySet::routeFastPath(VnStream& s) {
  // The name comes before the range start in the file, for reading and writing alike. Swapping the
  // two would make existing files unreadable, and a failed name stops the set before its number is
  // touched.
  if (!traced(s.route(_name, kMaxNameLength), "_name", VN_VarJobKeySet_name)) return 0;
  return traced(s.route(_job_key_range_start), "_job_key_range_start",
                VN_VarJobKeySet_job_key_range_start);
}

void printJobKeySets(ContextList<JobKeySet>& list) {
  UiLink<JobKeySet>* c = nullptr;
  for (JobKeySet* k = list.next(c); k; k = list.next(c))
    dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", k->_name.c_str(),
             static_cast<unsigned>(k->_job_key_range_start));
}

JobKeySetManager::JobKeySetManager() {
  makeReferencingList(_job_key_sets);
  // This path holds until setSpoolDirectory() is called, which has to come before the load if the
  // file is kept in another directory.
  file_.setPath("/tmp/spool", _filename);
}

JobKeySetManager::~JobKeySetManager() {
  closeFile();
  _job_key_sets.clearList();
}

// The manager's own list and the temporary one of a load both get these settings, because
// replaceJobKeySets() moves links straight from one into the other and both must treat their
// references alike.
void JobKeySetManager::makeReferencingList(ContextList<JobKeySet>& list) {
  list.notOwner();
  list.donotLocate();
}

void JobKeySetManager::setSpoolDirectory(const std::string& dir) { file_.setPath(dir, _filename); }

void JobKeySetManager::openFile() {
  if (file_.isOpen()) return;
  bool created = false;
  if (!file_.open(created)) return;
  if (created) {
    dprintfx(D_FULLDEBUG, "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n");
    destroyJobKeySets();
    // Writing the empty list at once gives a new file its version and list, so that a load right
    // after the creation has a record to read.
    doSaveJobKeySets(_job_key_sets);
  }
}

void JobKeySetManager::closeFile() { file_.close(); }

bool JobKeySetManager::doLoadJobKeySets(ContextList<JobKeySet>& list) {
  VnStream* s = file_.reader();
  if (!s) return false;
  dprintfx(D_FULLDEBUG, "Loading Job Key Sets.\n");
  int version = 0;
  bool ok = s->route(version) != 0;
  if (!ok) dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n");
  if (ok) ok = list.routeFastPath(*s) != 0;
  if (!ok) dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing Job Key Sets\n");
  return ok;
}

bool JobKeySetManager::doSaveJobKeySets(ContextList<JobKeySet>& list) {
  dprintfx(D_FULLDEBUG, "Saving Job Key Sets.\n");
  return file_.save([&](VnStream& s) {
    // The version is routed ahead of the list because doLoadJobKeySets() reads them in that order.
    int version = kFileVersion;
    if (!s.route(version)) {
      dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing version\n");
      dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing Job Key Sets\n");
      return false;
    }
    if (!list.routeFastPath(s)) {
      dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing Job Key Sets\n");
      return false;
    }
    return true;
  });
}

bool JobKeySetManager::loadJobKeySets() {
  openFile();
  if (!file_.isOpen()) {
    dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
    return false;
  }
  ContextList<JobKeySet> loaded;
  makeReferencingList(loaded);
  doLoadJobKeySets(loaded);
  // What was decoded before a failure is kept.
  replaceJobKeySets(loaded);
  printJobKeySets(_job_key_sets);
  closeFile();
  return true;
}

JobKeySet* JobKeySetManager::getJobKeySet(const string& name) {
  std::set<int> taken;
  UiLink<JobKeySet>* c = nullptr;
  for (JobKeySet* k = _job_key_sets.next(c); k; k = _job_key_sets.next(c)) {
    if (strcmpx(k->_name.c_str(), name.c_str()) == 0) {
      dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n",
               k->_name.c_str(), static_cast<unsigned>(k->_job_key_range_start));
      return k;
    }
    // Starts are collected during the search by name, so when no name matches, the set already
    // holds the start of every listed range.
    taken.insert(k->_job_key_range_start);
  }
  dprintfx(D_FULLDEBUG, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
  openFile();
  if (!file_.isOpen()) {
    dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
    return nullptr;
  }
  // The lowest free start wins, so gaps are filled first: with 0x10000 and 0x30000 taken, the
  // answer is 0x20000. The counter is a long because one step past 0x7FFF0000 is 0x80000000, more
  // than a 32-bit int holds.
  for (long start = JobKeySet::kRangeStep; start <= 0x7FFF0000L; start += JobKeySet::kRangeStep) {
    if (taken.count(static_cast<int>(start))) continue;
    auto* set = new JobKeySet(name, static_cast<int>(start));
    dprintfx(D_FULLDEBUG, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
             name.c_str(), static_cast<unsigned>(start));
    // This reference keeps the set alive through a failed save, where the list gives it up before
    // the function is done with it.
    set->get_ref("JobKeySetManager::getJobKeySet");
    addJobKeySet(set);
    if (!doSaveJobKeySets(_job_key_sets)) {
      // Not on disk, so not given: after a restart the range could go to
      // another daemon.
      UiLink<JobKeySet>* cur = nullptr;
      // addJobKeySet() keeps its cursor to itself, so the list is walked again to get one that
      // stands on the new set, as the removal needs.
      for (JobKeySet* k = _job_key_sets.next(cur); k; k = _job_key_sets.next(cur))
        if (k == set) {
          _job_key_sets.delete_elem(set, cur);
          break;
        }
      dprintfx(D_ALWAYS, "getJobKeySet() ERROR - the Job Key Set of \"%s\" could not be saved.\n",
               name.c_str());
      set->rel_ref("JobKeySetManager::getJobKeySet");
      closeFile();
      return nullptr;
    }
    // From here the list's reference keeps the set alive. The caller gets a plain pointer with no
    // reference of its own, to be used only while the list still holds the set.
    set->rel_ref("JobKeySetManager::getJobKeySet");
    closeFile();
    return set;
  }
  // Reached when all 32767 ranges (0x7FFF0000 / 0x10000) are in use.
  dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
  closeFile();
  return nullptr;
}

void JobKeySetManager::addJobKeySet(JobKeySet* set) {
  UiLink<JobKeySet>* c = nullptr;
  _job_key_sets.insert_last(set, c);
}

// Leaves `sets` empty, since its links are moved and not copied. The old sets are let go first, so
// pointers that getJobKeySet() gave out earlier must not be used after this call.
void JobKeySetManager::replaceJobKeySets(ContextList<JobKeySet>& sets) {
  destroyJobKeySets();
  // The links and their references move over.
  while (JobKeySet* k = sets.list.delete_first()) {
    UiLink<JobKeySet>* c = nullptr;
    _job_key_sets.list.insert_last(k, c);
  }
}

void JobKeySetManager::destroyJobKeySets() { _job_key_sets.clearList(); }

}  // namespace resmgr
