// JobKeySet and JobKeySetManager: the job key ranges of the job-queue
// daemons and the spool file "keys" that keeps them.
// Input:  a job-queue daemon machine's name (its reset request, 22); the
//         daemon's spool directory.
// Action: a range is a first key, a multiple of 0x10000 from 0x10000 to
//         0x7FFF0000, owned by one name; getJobKeySet answers a name's range,
//         giving the first free one and saving the whole list when the name
//         has none; loadJobKeySets reads the file at configuration.  The file
//         is one record: the version 231 and the list in its fixed-order form.
// Caveat: the callers hold _lock for writing around every call and around
//         reading the answer.  A range is handed out only once it is on
//         disk: a failed save takes it back and answers none, so a range is
//         never given twice, also across a restart.
#pragma once

#include <string>

#include "lib/model/ContextList.h"
#include "lib/thread/Semaphore.h"
#include "lib/util/String.h"
#include "lib/model/Context.h"
#include "lib/model/VN_Type.h"
#include "resmgr/SpoolRecordFile.h"

namespace resmgr {

// Specification numbers of a key set's fields (in traces only; the set
// travels in its fixed order).
constexpr int VN_VarJobKeySet_name = 150001;
constexpr int VN_VarJobKeySet_job_key_range_start = 150002;

class JobKeySet : public Context {
 public:
  static constexpr int kRangeStep = 0x10000;
  static constexpr int kMaxNameLength = 1024;

  JobKeySet() = default;
  JobKeySet(const string& name, int start) : _name(name), _job_key_range_start(start) {}
  static Context* createNew() { return new JobKeySet(); }

  int sub_type() const override { return VN_JobKeySetType; }
  const char* type_name() const override { return "JobKeySet"; }
  // Only the fixed-order form exists.
  int encode(VnStream&) override { return 0; }
  int routeFastPath(VnStream& s) override;
  Element* key() override { return Element::allocate_int(0); }
  int matches(Element*) override { return 0; }
  int enableRoute() override { return 1; }

  string _name;
  int _job_key_range_start = 0;
};

void printJobKeySets(ContextList<JobKeySet>& list);

class JobKeySetManager {
 public:
  static constexpr int kFileVersion = 231;

  JobKeySetManager();
  ~JobKeySetManager();
  JobKeySetManager(const JobKeySetManager&) = delete;
  JobKeySetManager& operator=(const JobKeySetManager&) = delete;

  void setSpoolDirectory(const std::string& dir);

  virtual JobKeySet* getJobKeySet(const string& name);
  virtual void addJobKeySet(JobKeySet* set);
  virtual void replaceJobKeySets(ContextList<JobKeySet>& sets);
  virtual void destroyJobKeySets();

  // False when the file could not be opened and locked.
  bool loadJobKeySets();

  // The file operations; failures show in the log and in isOpen().
  void openFile();
  void closeFile();
  bool isOpen() const { return file_.isOpen(); }
  bool doLoadJobKeySets(ContextList<JobKeySet>& list);
  bool doSaveJobKeySets(ContextList<JobKeySet>& list);

  ContextList<JobKeySet>& jobKeySets() { return _job_key_sets; }

  Semaphore _lock{1, 0};

 private:
  static void makeReferencingList(ContextList<JobKeySet>& list);

  std::string _filename = "keys";
  SpoolRecordFile file_{"JobKeySetManager"};
  ContextList<JobKeySet> _job_key_sets;
};

}  // namespace resmgr
