// VxStep: the job-queue daemon's own step class; every step the daemon
// decodes (from a submitter, the central manager or its spool) is one.
// Input:  made by createVxStep, the Step factory the daemon registers.
// Action: adds to Step the daemon's bookkeeping (barrier count, spool-move
//         counter, the actions deferred while a checkpoint or migration runs,
//         the write-lock holder) and the operations the restart code and the
//         node tree use: establishMachineState and getStartdNodes.
//         A scale-across step keeps its clusters, each with a
//         VxClusterAttribute, in step_clusters: into the spool they travel
//         with the step (VN_VarStepClusters); to the central manager
//         (SendAllJobs, 25) and to queries (31) the clusters that hold a job
//         map travel as lists.
// Caveat: the operations take no lock: the caller holds the step's lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/model/AttributedSetX.h"
#include "lib/util/String.h"
#include "lib/model/Step.h"
#include "lib/model/VnResourceReq.h"

class VnMCluster;
class Timer;
class Event;

namespace schedd {

class VxClusterAttribute;
class ScheddStep;
class MigrateTimer;

class VxStep : public Step {
 public:
  VxStep();
  ~VxStep() override;

  static Step* createVxStep();

  using ClusterSet = AttributedSetX<VnMCluster, VxClusterAttribute>;
  int encode(VnStream& s) override;
  int decode(VN_Specification spec, VnStream& s) override;

  // What the step's nodes were given, as told to the central manager with
  // a scale-across step: machines (one per machine of each node) and
  // tasks (a machine's uses in its node times the node's tasks per
  // machine); each at most INT_MAX.
  struct Assignments {
    long machines = 0;
    long tasks = 0;
  };
  Assignments assignments();

  // --- the step's clusters (null cursor: before the first) ---
  bool isScaleAcross() const;
  ClusterSet* getStepClusters();
  VnMCluster* firstStepCluster(UiLink<VnMCluster>*& cursor);
  VnMCluster* nextStepCluster(UiLink<VnMCluster>*& cursor);
  VnMCluster* stepCluster(const string& name, UiLink<VnMCluster>*& cursor);
  VxClusterAttribute* clusterAttribute(UiLink<VnMCluster>*& cursor);
  void addStepCluster(VnMCluster* cluster);
  // A remote cluster of the local multicluster, by name.
  void addStepCluster(const string& name);
  // addStepCluster for each name, in order.
  void addStepClusters(const std::vector<string>& names);
  void removeStepCluster(VnMCluster* cluster);
  void removeStepCluster(const string& name);
  void removeAllStepClusters();
  void markClusterStates(Step::state_code state);
  // Drops every cluster whose attribute holds no job map.
  void prepareStepClusters();
  // True when every cluster's dispatch time is the step's (each mismatch
  // is logged).
  bool matchingDispatchTimes();
  // Step::oldest_vn_version becomes the lowest protocol version known of
  // the step's machines (-1, unknown, is lower than any); a step without
  // machines keeps its value.
  void updateOldestVNVersion();

  // The machine state (Status::state_code) a machine of the step starts
  // from after a restart, by the step's state; STATE_IDLE where the step's
  // state gives none.
  int establishMachineState() const;
  // The node daemons to address: one group with the names of all the
  // step's machines, or for a scale-across step one group per cluster that
  // has an attribute, with that cluster's machines.
  void getStartdNodes(std::vector<std::vector<string>>& groups) const;
  long writeLockHolder() const { return write_lock_holder; }
  void incrementMoveSpoolMachineCount();
  void decrementMoveSpoolMachineCount();

  // --- start of the step (see VxStepStart.cpp) ---
  // Asks the resource manager for the node daemons' versions (234).
  void ask_nodes_version_to_resmgr();
  // Forgets the machines the central manager assigned (and every cluster's
  // machines, state and dispatch time).
  void removeDispatchData();

  // The checkpoint folder and product job-id file of a step of the
  // checkpoint/restart product (the folder and the copy are made by a
  // child that runs as `user_name`, with argument lists).  0 on success,
  // else a code and a text in `error`.
  std::string ckptDirectory() const;
  static int createCkptSubdir(const std::string& directory, const std::string& user_name, std::string& error);
  int createVexalonJobIdFile(std::string& file_name, std::string& error);
  static int writeVexalonJobIdFile(const std::string& temporary_file, const std::string& directory,
                                   const std::string& user_name, std::string& error);
  // Reads the job id back from the checkpoint folder (a restart); only a
  // regular file of the job's owner is read.
  int addVexalonJobIdInfo(std::string& error);

  // What the step's class says, for the checks of a job that is to be
  // spread over clusters (wall-clock limits below 0: unlimited).
  struct ClassValues {
    std::string name;
    bool allow_scale_across = false;
    long wall_clock_hard = -1, wall_clock_soft = -1;
    const ResourceReqList* default_node_resources = nullptr;
    const ResourceReqList* default_task_resources = nullptr;
  };
  // False with the refusal in `message` when the class does not allow
  // scale-across scheduling, or the step's wall-clock limits exceed the
  // class's (the hard limit's sentence first).
  bool validClass(const ClassValues& c, std::string& message) const;
  bool validWallClockLimit(const ClassValues& c, std::string& message) const;
  // The class's default node resources for a step whose nodes name none
  // (an "RDMA" requirement alone does not count), and its default task
  // resources for a step whose tasks name none (not for the master task of
  // a parallel step).
  void applyClassDefaultResources(const ClassValues& c);
  void clearMessages();
  // The assigned machines are usable: at least one, each with a name and a
  // status, no machine twice.
  bool verifyMasterMachine();
  void displayMachineList();
  void displayAssignedMachines();
  int taskInstanceCount();
  void createAcctKey();

  // --- scale-across dispatch (see schedd/mcluster/ScaleAcrossDispatch.cpp) ---
  void removeStepClusters(const std::vector<string>& names);
  // The union of the clusters' machines, in cluster order then machine
  // order, behind the machines already in machine_status (a machine two
  // clusters name once, with the first cluster's status); nothing for a
  // step that is not scale-across (its machines are all in machine_status).
  void generateMachineList();
  // The machine of the first instance of the master task becomes the first
  // machine of the step, and its cluster the first cluster.
  void moveMasterMachineToFront();
  // Arms the distribution timer for the cluster's client_timeout; a newly
  // armed timer gets a thread ("Scale across timer for step <id>") that
  // vacates the step when the time runs out before every cluster has sent
  // its machines.  Re-arming an armed timer starts no second thread.
  void startSATimer(ScheddStep* ss);
  // Disarms the timer; its thread wakes and ends without vacating.
  void cancelSATimer();
  static void scaleAcrossTimerThread(void* wrapper);
  void scaleAcrossTimer(ScheddStep* ss, int generation);

  // --- migration of the running step (see schedd/orders/VxStepMigration.cpp) ---
  // The order to every arrival machine's node daemon and the start down the
  // node tree (255).
  void startMigration(ScheddStep* ss);
  void startMigrateTimer(ScheddStep* ss);
  void cancelMigrateTimer();
  // The migration's end to the central manager (VN_XactCM) or to the
  // requester (VN_XactAPI).
  void sendMigrateEnd(int destination);
  void sendMigrateResume();
  void sendMigrateAbort(const string& machine, int destination);
  // Aborts what still migrates; the number of aborts outstanding.
  int abortMigration();
  void handleVexaMigrateComplete(ScheddStep* ss);
  void handleMigrateResume(ScheddStep* ss);
  // 1 while something still migrates, else 0 (the wind-down finished when
  // nothing terminates any more).
  int handleMigrateTerminate(ScheddStep* ss);
  void handleMigrateStartOrderFailure(const string& machine, int destination);
  void handleMigrateAbortOrderFailure(ScheddStep* ss, const string& machine, int destination);
  void verifyMigrateStatus(ScheddStep* ss);
  void removeMigrateData();
  void sendMigrateCompleteJobCmd();
  void deleteMigrateTimer();
  // The status of `machine` in migrate_status, or null.
  Status* migrateStatusOf(const string& machine);
  // The wrapper the migration works for (set by its operations; the step
  // lock held).
  ScheddStep* migrate_ss = nullptr;

  // What a scale-across distribution, a migration or a start barrier keeps
  // while it runs.  Most steps never have one, so the block is made on its
  // first use (under the step's lock) and lives as long as the step.
  struct WorkState {
    ::Timer* sa_timer = nullptr;  // owned
    ::Event* sa_event = nullptr;  // owned
    // Which arming a timer thread serves, and whether that arming was
    // cancelled (under the step's lock).
    int sa_generation = 0;
    bool sa_cancelled = false;
    MigrateTimer* migrate_timer = nullptr;
    int barrier_count = -1;
    // The machines counted at the present barrier (each once).
    std::vector<string> barrier_arrivals;
  };
  SideBlock<WorkState> work_;
  WorkState& work() { return work_.make(); }
  // The block, or null when the step never made one.
  WorkState* workIfMade() { return work_.made() ? &work_.make() : nullptr; }
  int movespool_machine_count = 0;
  bool flush_pending = false;
  bool remove_pending = false;
  bool reject_pending = false;
  bool complete_pending = false;
  int complete_state = 8;  // STATE_COMPLETED
  bool vacate_pending = false;
  bool hold_and_vacate = false;
  long write_lock_holder = -1;
  ClusterSet* step_clusters = nullptr;  // owned; made on first use
  // Held shared while the spooled executable is sent to a starter (59),
  // exclusively while the spool's files of the job are removed.
  std::shared_mutex executable_lock;

  // What this step adds to its job's spool record (the body of its spool
  // encoding), kept for a job of more than one step and refreshed whenever
  // the step's own change is stored.  A record stored for one step is made
  // with its siblings' kept bytes: their locks are not this thread's to take
  // (see JobRecord.h).  Guarded by the job's record lock.  Null for a step
  // that keeps none (a job of one step).
  std::unique_ptr<std::string> spool_bytes;

  // While one is alive on a thread, the spool encodings of `job`'s steps on
  // that thread write their kept spool_bytes (where they have some) instead
  // of reading the live step.
  class SplicedRecord {
   public:
    explicit SplicedRecord(const Job* job);
    ~SplicedRecord();
    SplicedRecord(const SplicedRecord&) = delete;
    SplicedRecord& operator=(const SplicedRecord&) = delete;

   private:
    const Job* was_;
  };
};

}  // namespace schedd
