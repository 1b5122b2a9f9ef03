// VxDaemon: the job-queue daemon process object (Varn_schedd).
// Input:  the command line (through the framework's initialize), the cluster
//         configuration, the spool directory, inbound transactions, timers
//         and signals.
// Action: builds its command table, reads its configuration, keeps its jobs,
//         steps and reservations in trees, stores them in persistent queues in
//         the spool, resets and informs the central manager and the resource
//         manager, drains itself when the spool fails and resumes when it
//         comes back, and shuts down in order.
// Caveat: exactly one object per process (theVxDaemon).  The tree operations
//         release globalScheddTreeLock before they return; a step's lock is
//         only taken after the tree lock has been given up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/model/Step.h"
#include "lib/model/VnHoldParms.h"
#include "lib/thread/Semaphore.h"
#include "lib/thread/Condition.h"
#include "lib/thread/Mutex.h"
#include "lib/model/Vector.h"
#include "lib/util/String.h"
#include "lib/process/VnNetProcess.h"
#include "schedd/core/JobKeys.h"
#include "lib/process/RASModule.h"
#include "schedd/core/ScheddSettings.h"
#include "schedd/core/ScheddTimers.h"
#include "schedd/core/SimulatorTimeDelayQueue.h"

class Job;
class ClusterInfo;
class Step;
class Context;
class VnMachine;
class Machine;
class MachineQueue;
class OutboundTransAction;
class JobQueue;
class ReservationQueue;
class FairShareQueue;
class FairShareHashtable;
class VnMCluster;
class Mailer;
class VnStream;
class Status;
class HierarchicalCommunique;
class VnHoldParms;
class VnCoEfficients;
class VnEnergyTag;
namespace vndb {
class VnDatabase;
}

namespace schedd {

class ScheddStep;
class ScheddJob;
class RemoteJobOutboundTransaction;
class LocalResourcesInboundTransaction;
class VxStep;
class VxJob;
class JobStateChangeRmEvent;
class QueryInboundTransaction;
class JobHistoryFile;
class ReservationHistoryFile;
class ScheddMachine;

enum ScheddState {
  scheddRunning = 0,
  scheddDrained = 1,
  scheddDraining = 2,
  scheddFlushed = 3,
  scheddFlushing = 4,
  scheddShudownWhenDrained = 5,
  scheddShudownWhenFlushed = 6,
  scheddDown = 7,
};

class VxDaemon : public VnNetProcess {
 public:
  explicit VxDaemon(int arg);
  ~VxDaemon() override;

  static VxDaemon* theVxDaemon;

  // --- framework hooks ---
  int startThreads() override;
  void exit(int rc) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  void wakeUpListenSockets() override;
  void waitForListenSockets() override;
  const char* myName() override;
  const char* myDebugName() override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  long long get_max_log_size() override;
  long long get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  int init_params() override;
  int init_queues() override;
  void drainNegotiator() override;
  void cmRecovery(string cm, int timeout) override;
  int switchTableIndex() override;
  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  void reset_cm_queues(VnMachine* newcm) override;

  // --- command table ---
  void registerCommands();

  // --- configuration ---
  // The next job number, or -1.  Numbers are kept on disk in blocks of
  // kJobNumberBlock: a number handed out is never handed out again, after a
  // restart neither (what was left of the block is skipped then).
  int createCluster();
  static constexpr int kJobNumberBlock = 64;

  // --- trees ---
  void shareScheddTree(const char* label);
  void lockScheddTree(const char* label);
  void unlockScheddTree(const char* label);
  void shareScheddReservationTree(const char* label);
  void lockScheddReservationTree(const char* label);
  void unlockScheddReservationTree(const char* label);
  void countLock(const char* label);
  void countUnLock(const char* label);

  ScheddStep* findStep(const string& step_id, const char* label);
  ScheddStep* findStep(VxStep* step, const char* label);
  ScheddStep* getStep(VxStep* step, const char* label);
  ScheddJob* findJob(const string& job_id);
  ScheddJob* getJob(VxJob* job);
  Job* fetchJob(const string& job_id);
  ScheddStep* insertStep(VxStep* step, int initializing);
  int insertJob(VxJob* job, int initializing);
  void deleteJob(Job* job);
  void requeueAllSteps();
  void displayScheddJobTree(const char* label);
  void displayScheddStepTree(const char* label);
  int stepTreeCount();
  int jobTreeCount();
  int reservationTreeCount();

  // --- reservations (VxDaemonReservations.cpp) ---
  // The next reservation number, or -1 (no queue).
  int createRid();
  // The central manager's synchronisation (131): non-zero when completed.
  int syncReservations(VnStream& stream);
  // A user's request to make a reservation (123).
  void makeReservationCommand(VnStream& stream);
  // A reservation numbered by this host arrived from the central manager:
  // its number and those below are never handed out again.  Called with
  // the reservation tree lock held.
  void keepReservationNumber(const std::string& id);

  virtual ScheddStep* doFindStep(const string& step_id, const char* label);
  virtual ScheddStep* doFindStep(VxStep* step, const char* label);
  virtual ScheddStep* doGetStep(VxStep* step, const char* label);
  virtual ScheddJob* doFindJob(const string& job_id);
  virtual void doDeleteJob(Job* job);
  virtual ScheddJob* doGetJob(VxJob* job);

  // Step state bookkeeping.  A step's state changes only through
  // requeueStep: the step leaves the counters of its old state
  // (dequeueStep), takes the new one and is booked again (enqueueStep),
  // which keeps the per-state counters below and does the work of entering
  // the state (history and job key of a final state, the job's count of
  // ended steps, the clean-up of a step back in the central manager's
  // hands, the reject count).  Callers hold the step's lock; the counters
  // are guarded by count_lock.
  void dequeueStep(ScheddStep* ss);
  void enqueueStep(ScheddStep* ss);
  void setStepCounts(Step* step);
  void requeueStep(ScheddStep* ss, Step::state_code state);
  // New flags and hold times for the step; its state stays, its counts and
  // the state's work are redone.
  void requeueStepFlags(ScheddStep* ss, int flags, time_t user_hold_time, time_t last_hold_time,
                        time_t last_system_hold_time);
  // A step entering the tree while its removal, rejection or vacate waits
  // has its machines that were completing or rejecting running again.
  void syncNewStep(ScheddStep* ss);
  // The step's line in the Globus log its environment names, for a state
  // (VxDaemonNotify.cpp).
  virtual void writeGlobusLogFile(ScheddStep* ss, Step::state_code state);
  // The Globus job state of a step state (1, 2, 4, 8 or 16).
  static int gramState(Step::state_code state);
  int scheddIsIdle();

  // --- spool queues ---
  void createJobQueue();
  void createReservationQueue();
  void createFairShareQueue();
  void readReservationQueue();
  void readJobQueue();
  void readFairShareQueue();
  static int jobFromSpool(Job* job);
  static int jobFromOldSpool(Job* job);
  static int reservationFromSpool(Context* res, const std::string& id);
  static int reservationFromOldSpool(Context* res, const std::string& id);
  // Puts a job read from the queue into the trees and settles its steps.
  void doScanQueueJob(Job* job);
  // Settling of the steps of a job in the trees, by their saved states.
  void settleJobSteps(VxJob* job);
  // The job's steps leave their initializing mark and join the step
  // queues in their states (requeueAllSteps for one job).
  void requeueJobSteps(VxJob* job);
  // Start-up: readJobQueue puts the jobs into the trees; once the
  // listeners are up, settleRecoveredJobs settles them one by one (tree
  // order), each marked settled when done.  Meanwhile queries are answered
  // (each job once it is settled, waitJobSettled) and every other command
  // waits for all of them (waitAllSettled).  Neither wait holds a lock.
  void settleRecoveredJobs();
  void waitJobSettled(ScheddJob* sj);
  void waitAllSettled(int command);
  // Removes the spool files of the jobs no longer queued: those numbered at
  // most spool_cleanup_top_ and not among spool_cleanup_keys_; 0, or -1
  // when a file could not be removed.
  int removeJobFilesFromSpool();
  // The removal runs on a thread of its own once the listeners are up.  A
  // job numbered at most spool_cleanup_top_ (a number whose old files the
  // removal may still see) receives its files only after it has ended.
  void startSpoolCleanup();
  void waitForSpoolCleanup(int spool_number);
  void joinSpoolCleanup();
  void endOwnThreads(int ms) override;
  // Job numbers never start over below the numbers of files in the spool
  // (`highest`, the highest of them, read while the queue is read).
  void keepJobNumbersAboveSpoolFiles(int highest);
  static void setSpoolError(const char* function);
  static void checkSpool();
  void sendSpoolFailureMail(const char* function);
  void sendSpoolRecoveryMail();
  // Settling of a reloaded step by its saved state.
  void settleStep(ScheddStep* ss, int saved_state);
  // Settling actions that later work fills in.
  virtual void verifyJobStatus(ScheddStep* ss);
  virtual void sendRemoveNodeFiles(ScheddStep* ss);
  virtual void startJobStatusThread(ScheddStep* ss, VnMachine* down);
  // Mails the administrators; each line is also logged.
  void mailAdmins(const char* subject, const std::vector<std::string>& lines);
  // Tells the administrators that this gateway could not set up TLS and
  // takes no part in the multicluster, with the tail of the log.
  void sendSslFailureMail();
  // Mail to a user here or in another cluster, and the administrators' mail
  // when another cluster cannot be contacted (RemoteMail.cpp).
  int sendRemoteMail(string& user, string& submitHost, string& subject, string& message, string* cluster) override;
  int sendLocalMailAdmin(string& cluster, string&, string&, string& text, string& failed_message) override;
  // The listener of other clusters' daemons (TLS, at the local cluster's
  // ssl_port) when TLS is set up here.
  void startSslConnectionThread();
  // Runs a transaction on the local machine's queue (in order, no network).
  int queueLocal(OutboundTransAction* t);
  string localHostName();

  // --- spool move (arrival/VxDaemonMoveSpool.cpp) ---
  // Tells the node daemons of the job's active steps its new job-queue
  // host and counts them (the caller holds the job lock).
  void sendMoveSpoolStartdUpdates(VxJob* job, int last_job);
  // A node daemon answered 1 or 3: the step's machine count goes down.
  void moveSpoolStartdAnswered(VxJob* job, const string& step_id);
  // A node daemon could not be told: the step is forced off the machine
  // and counted down.  Called without the job or the step lock.
  void moveSpoolStartdRecovery(const string& step_id, const std::string& machine);
  // Finishes the job's adoption once no step waits (the caller holds the
  // job lock); the success text goes out once.
  void checkMoveSpoolStartdCompletion(VxJob* job, int last_job);
  // One result to the spool move command waiting on `port` of `host`.
  void sendMoveSpoolReturnData(const std::string& job_id, int code, const std::string& text, int port,
                               const std::string& host, int flag);

  // --- drain, flush, resume ---
  void drainCommand(bool spoolError);
  void flushCommand();
  void resumeCommand();

  // --- managers ---
  void resetCM();
  void resetResMgr();
  void requestRemoteCMContacts();
  void pleaseSendResetCM();
  void pleaseSendResetResmgr();
  void updateVnMachine();
  void updateCentralManager();
  void updateResourceManager();
  void init_wakeup_timers();
  static void hostnameResolutionThread();
  void contextTimerAction();

  // --- step completion (VxDaemonCompletion.cpp) ---
  // Kinds of mail to a job's owner.
  enum MailId {
    MailCompleteNonrestartableJob = 0,
    MailJobTerminated = 1,
    MailJobNotRunnable = 2,
    MailMaxRejects = 3,
    MailNone = 4,
  };
  // The caller of handleCompletion, completeStep and terminateCoscheduleSteps
  // holds the step's lock for writing; the thread bodies take it themselves.
  virtual void handleCompletion(ScheddStep* ss);
  virtual void completeStep(ScheddStep* ss, Step::state_code state);
  // Adds the checkpoint folder of an ended checkpointable step to the
  // list the clean-up program is given.
  void recordCkptFileName(Step* step);
  // The list file ("" without a spool).
  std::string ckptFileList() const;
  int startCompleteStepThread(ScheddStep* ss, Step::state_code state);
  static void completeStepThread(void* arg);
  void storeCompleteStepStatus(Step* step, Step::state_code state);
  // -1 for a null job, else the thread start's result.
  int startStepsTerminatedThread(ScheddJob* job);
  static void stepsTerminatedThread(void* job);
  virtual void stepsHaveTerminated(ScheddJob* job);
  virtual void terminateCoscheduleSteps(ScheddStep* ss, Step::state_code status);
  static void terminateCoscheduleStepThread(void* arg);
  // Has the step's nodes remove its files (17), each node group once.
  void sendRemoveStartdFiles(ScheddStep* ss, int dispatch_time);
  // Tells the machines still at work to complete the step (89).
  void sendCompleteJob(ScheddStep* ss);
  // One job command to the named machines of the step, down its node tree.
  virtual void sendNodeCommand(ScheddStep* ss, int cmd, std::vector<string>& nodes,
                               int dispatch_time);

  // --- step reports to central managers (VxDaemonReports.cpp) ---
  void tellCM(ScheddStep* ss, Step::state_code state, VnMCluster* cluster);
  void tellCM(ScheddStep* ss, Step::state_code state, string& rejectMach, VnMCluster* cluster);
  void tellCM(ScheddStep* ss, Step::state_code state, int completion, VnMCluster* cluster);
  void tellCM(ScheddStep* ss, Step::state_code state, Step::state_code old);
  void tellClusterCMs(ScheddStep* ss, Step::state_code state);
  void tellClusterCMs(ScheddStep* ss, Step::state_code state, string& rejectMach);
  void tellClusterCMs(ScheddStep* ss, Step::state_code state, int completion);
  void doTellCM(OutboundTransAction* t, ScheddStep* ss, Step::state_code state);
  // 1 when queued (the queue owns t), 0 when no central manager is known
  // (t is discarded).
  virtual int queueJobUpdateToNegotiator(OutboundTransAction* t);
  // Hands a report to another cluster's central manager; 1 when queued.
  virtual int queueClusterCM(VnMCluster* cluster, OutboundTransAction* t);
  // Tells an interactive job's API process of its step (minimal form: logs).
  virtual void tellAPI(ScheddStep* ss);

  // --- mail to users (VxDaemonMail.cpp) ---
  virtual void notifyUser(ScheddStep* ss, MailId id, Step::state_code state);
  void sendMail(ScheddStep* ss, MailId id, Step::state_code state);
  void mailJobCompletion(ScheddStep* ss, Mailer& m, string* alt);
  void mailJobMaxRejects(ScheddStep* ss, Mailer& m, Step::state_code state);
  void mailJobNotRunnable(ScheddStep* ss, Mailer& m);
  void mailCompleteNonrestartable(ScheddStep* ss, Mailer& m);
  static void mailFormatTime(Mailer& m, const char* label, int seconds);
  void completeNonRestartableJob(ScheddStep* ss, MailId id);
  // Runs the step's tracker program for a state (minimal form: logs).
  virtual void invokeTracker(ScheddStep* ss, Step::state_code state);
  // --- orders of the central manager (VxDaemonJobCommands.cpp) ---
  // Each reads its order from the stream and answers as the order expects.
  void jobFlagsCommand(VnStream& stream);
  void jobPrioCommand(VnStream& stream);
  void jobEligibleCommand(VnStream& stream);
  void jobNotrunCommand(VnStream& stream);
  void jobResumeCommand(VnStream& stream);
  void jobPreemptCommand(VnStream& stream);
  void jobRemoveCommand(VnStream& stream);
  // --- job control of API clients (VxDaemonJobCommands.cpp) ---
  // The requester is the running transaction's authenticated peer.
  void jobDeleteCommand(VnStream& stream);
  void jobIdleCommand(VnStream& stream);
  void jobControlResumeCommand(VnStream& stream);
  void jobControlPreemptCommand(VnStream& stream);
  // Terminate or signal of an API client (220).
  void jobControlSignalCommand(VnStream& stream);
  // Drops what is queued to the machine and vacates the steps queued on it.
  void purgeCommand(const char* host);
  // Tells the central manager that a step it named is not here (8).
  void tellRemovedToCM(const string& step_id);
  // Ends a whole job on request: 0 done, -1 refused or failed (a submission
  // time of 0 is not checked).
  int completeJobCommand(const string& jobId, long submitted);
  // --- step start (start orders from the central manager) ---
  // Reads a start order (3, 110) from the stream and writes the int reply.
  void jobStartCommand(VnStream& stream);
  // The longest start order read (the step's copy and its machines).
  static constexpr size_t kMaxStartOrderBytes = 64u << 20;
  // What refuses a start order before the step takes its values (the
  // order's copy of the step in `order`): -4 no job key range yet, -1
  // rejected (a machine list that is not usable, a drained daemon, MPICH
  // nodes too old); 0 accepted.  Step locked.
  // (`dispatch`: a scale-across dispatch, 110, which brings no machines.)
  int refuseStartOrder(ScheddStep* ss, VxStep* order, bool dispatch = false);
  // The step takes the accepted order's values (never the owner's: its
  // variables and tracker; nor its state).  False, the step as it was,
  // when they cannot be taken.
  bool applyStartOrder(VnStream& stream, VxStep* order, VxStep* step);
  // Scale-across (see schedd/mcluster/ScaleAcrossDispatch.cpp), step
  // locked: the main central manager's dispatch of the step on `clusters`
  // (the reply: 1 waiting for the clusters' machines, else the start's
  // result); one cluster's machines (109: the transaction's status); the
  // start on the union of the clusters' machines (-1 when their dispatch
  // times differ: the step is vacated).
  int dispatchScaleAcross(VnStream& stream, ScheddStep* ss, VxStep* step, Vector<string>& clusters);
  int receiveLocalResources(VnStream& stream, Machine* cm, LocalResourcesInboundTransaction* t);
  int startScaleAcrossStep(ScheddStep* ss, VxStep* step);
  // 1 started; -1 refused or rejected; -4 no job key range yet.  Step locked.
  int initiateStepStart(ScheddStep* ss, VxStep* step);
  int markStepPending(ScheddStep* ss);
  // 1 when the oldest protocol version of the step's nodes is known; -1
  // when the step was rejected because it could not be learned.
  int updateStepOldestVNVersion(ScheddStep* ss, VxStep* step);
  void sendStartOrders(ScheddStep* ss, VxStep* step);
  void hierarchicalJobStart(ScheddStep* ss, VxStep* step, Vector<string>& destinations,
                            int target_is_master, VnMCluster* cluster);
  // Second phase of a start: once every machine is ready, the step starts
  // (STATE_STARTING) and a parallel step's first machine is told to start
  // the tasks (64).  Step locked by the caller.
  virtual void tryToEnqueue(ScheddStep* ss);
  // Protocol versions of node daemons learned from the resource manager
  // (228) wake the starts waiting for them.
  Mutex startd_upd_mtx;
  Condition startd_upd_cond;

  // --- hierarchical job commands ---
  virtual void sendHierJobCmd(HierarchicalCommunique* hc, string& step_id, int cmd, Vector<string>* f_nodes,
                      time_t dsp_time, int adpt_preemptable, int* sig, Vector<string>* d_nodes,
                      Vector<string>* a_nodes);
  virtual void sendHierJobCmd(string& step_id, int cmd, Vector<string>& dest_nodelist,
                      Vector<string>* fail_nodelist, time_t dsp_time, int* sig);
  // A job command whose delivery to `dest` timed out goes out again to
  // them, as delivery `attempt` (the first retry is 1) of the same order.
  virtual void resendHierJobCmd(string& step_id, int cmd, Vector<string>& dest, time_t dsp_time, int* sig,
                                int attempt);
  // 1 when no machine must be waited for, else 0.  Step locked.
  int sendCommands(ScheddStep* ss, VxStep* step, int cmd, int* sig);
  int getDestinationNodes(int cmd, ScheddStep* ss, ScheddMachine* m, Status* st,
                          Vector<string>& dest_nodelist, Vector<string>& fail_nodelist);
  int sendRemoveBarrier(VxStep* step);
  virtual void tryToSendMasterPort(ScheddStep* ss);
  // The port of the node daemons' listeners (the cluster's node daemon port).
  int startdStreamPort();

  // --- rejection, vacate, removal, forced transitions (VxDaemonEndings.cpp) ---
  // All but the thread starters expect the step's lock held for writing.
  // `signal`, when given, is the signal the kill or vacate orders carry.
  // Rejection reported by the machine at `index`: the others are vacated,
  // then the step goes back to idle, or is cancelled or held at the limit.
  virtual void rejectStep(ScheddStep* ss, int index);
  // Rejection decided by the daemon before the start.
  void scheddRejectStep(ScheddStep* ss);
  // Rejects the step on a thread of its own for machine `m` with `reason`;
  // `counted` says whether it counts against the step's reject limit.
  void forceReject(ScheddStep* ss, VnMachine* m, const string& reason, bool counted);
  virtual void vacateStep(ScheddStep* ss, int* signal = nullptr);
  void startVacateStepThread(ScheddStep* ss, int* signal = nullptr);
  // One vacate order (56) to each machine's node daemon (takes the step's
  // lock shared itself).
  void queueVacateOrder(ScheddStep* ss);
  // Thread body: vacates each listed step (a Vector<string>* it deletes).
  static void forceVacatesThread(void* list);
  // The common library's word that another cluster's central manager is
  // reachable (up) or not: the cluster is marked so, nothing else.
  int startClusterUpThread(VnMCluster* c) override;
  int startClusterDownThread(VnMCluster* c) override;
  virtual void removeStep(ScheddStep* ss, int* signal = nullptr);
  // A user's or administrator's removal.
  void doJobRemoveCommand(ScheddStep* ss, int* signal = nullptr);
  void startJobRemoveThread(ScheddStep* ss, int* signal = nullptr);
  // The removal of a terminate order (133, 220), under the step's lock: a
  // running checkpoint of a checkpoint/restart step is aborted first (the
  // removal follows the checkpoint's end), any other step is removed now.
  void terminateByRemove(ScheddStep* ss, int* signal = nullptr);
  // Queues the abort of the step's running checkpoint to its first
  // machine's node daemon; false when there is none to abort or nowhere
  // to send it.
  virtual bool abortCheckpoint(ScheddStep* ss);
  // The machine could not be reached: its status as if it had said
  // VACATED (forceIdle) or REMOVED, run on a thread of its own.
  void forceIdle(ScheddStep* ss, int index);
  void forceRemove(ScheddStep* ss, int index);
  void forceRemoveByMachine(ScheddStep* ss, VnMachine* m);
  // The queue gave an order up: the machine's status as if it had said so.
  void purgeComplete(ScheddStep* ss, int index);
  void purgeIdle(ScheddStep* ss, int index);
  void purgeRemove(ScheddStep* ss, int index);
  void purgeReject(ScheddStep* ss, int index);
  // A verify order that could not be delivered.
  void noVerification(ScheddStep* ss, int index);
  // Asks the central manager to hold (or release) a job or a step (40).
  void holdJob(const string& jobId, VnHoldType type);
  virtual void holdStep(ScheddStep* ss, VnHoldType type);
  void sendHoldCmd(VnHoldParms* parms, VnHoldType type);

  // --- notifications (VxDaemonNotify.cpp) ---
  // The interactive job's API process is told of the step (APINotify).
  virtual void tellISS(ScheddStep* ss);
  // A waiting checkpoint requester learns that the step ended.
  virtual void tellCkptAPI(ScheddStep* ss);
  static void trackerThread(void* args);
  void trackerProcess(ScheddStep* ss, Step::state_code state);

  // --- shutdown ---
  [[noreturn]] void shutdown();

  // Sends one acknowledgement record; answers the end-of-record result.
  static int send_ack(VnStream& stream, int ack);
  // Refuses a job that arrives with the reason its submitter shows.
  void refuseWithReason(VnStream& stream, const std::string& why);

  // --- step status state machine (VxDaemonStatus.cpp) ---
  // The caller holds the step's lock for writing (startJobStatusCommand
  // takes it itself).  Statuses are values of Status::state_code, machine
  // indices index the wrapper's machine_list.
  virtual void jobStatusCommand(VnMachine* machine, ScheddStep* ss);
  // Thread body: the step (holding one reference the starter took) and the
  // machine.
  static void startJobStatusCommand(void* step, void* machine);
  int updateJobStatus(ScheddStep* ss, Status::state_code status, int index);
  void handleIdle(ScheddStep* ss, Status::state_code status);
  void handlePending(ScheddStep* ss, Status::state_code status, int index);
  void handleStarting(ScheddStep* ss, Status::state_code status, int index);
  void handleRunning(ScheddStep* ss, Status::state_code status, int index);
  void handleCompletePending(ScheddStep* ss, Status::state_code status, int index);
  void handleRejectPending(ScheddStep* ss, Status::state_code status, int index);
  void handleRemovePending(ScheddStep* ss, Status::state_code status, int index);
  void handleVacatePending(ScheddStep* ss, Status::state_code status, int index);
  void handlePreempted(ScheddStep* ss, Status::state_code status, int index);
  void handlePreemptPending(ScheddStep* ss, Status::state_code status, int index);
  void handleResumePending(ScheddStep* ss, Status::state_code status, int index);
  void handleMigrateRunning(ScheddStep* ss, Status::state_code status, int index);
  void handleMigratePaused(ScheddStep* ss, Status::state_code status, int index);
  void handleMigrateTerminating(ScheddStep* ss, Status::state_code status, int index);
  void switchToStarting(ScheddStep* ss, Status::state_code status, int index);
  virtual void markStepRunning(ScheddStep* ss);
  virtual void resumeStep(ScheddStep* ss);
  virtual void switchToPreempted(ScheddStep* ss);
  // Appends the messages of machine `index`'s completion record to the step.
  void setStepMessages(ScheddStep* ss, int index);
  // Queues a step-state-change event for the registered external schedulers
  // (takes the event).
  virtual void queueStepStateEvent(JobStateChangeRmEvent* ev);
  // Writes the step to the job queue; 0 when stored.
  virtual int storeStep(ScheddStep* ss);

  // --- jobs for other clusters (mcluster/RemoteJobSending.cpp) ---
  // Queues the sending of a job to the first cluster of its cluster list
  // (the submitter, when one waits, hears each stage); 0 when queued, else
  // the failed step (the submitter has its final reply).
  int sendRemoteJob(ClusterInfo* info, ScheddJob* sj, const string& command_name);
  // --- (mcluster/ScaleAcrossDistribution.cpp) ---
  // Routes every job whose first step spreads over `cluster_name`, each
  // with that cluster's maps, until one fails; how many were routed.
  int remoteSendAllJobs(VnStream& stream, string& cluster_name);
  // Queues `t` (sending or forwarding `job`) on its first target; when no
  // target takes it the submitter hears 6317-837.  0 when queued, else 2.
  int queueRemoteJob(RemoteJobOutboundTransaction* t, Job* job, const string& command_name, const char* who);
  // --- (mcluster/RemoteJobForward.cpp) ---
  // A job for another cluster that this daemon does not send to itself
  // goes to an outbound daemon of this cluster (ForwardRemoteJobCmd 138),
  // which sends it on; its submitter hears that daemon's stages and
  // outcome through this one.  0 when queued, else nonzero (the submitter
  // has its final reply).
  int forwardRemoteJob(ScheddJob* sj, const string& command_name);
  // sendRemoteJob when this daemon is an outbound daemon for the job's
  // cluster, else forwardRemoteJob.
  int sendOrForwardRemoteJob(ClusterInfo* info, ScheddJob* sj, const string& command_name);
  // Sends a stored job to its cluster and relays what its submitter is to
  // hear on the submitter's connection, for at most kRemoteOutcomeWaitMs.
  void relayRemoteOutcome(VnStream& stream, ScheddJob* sj, VxJob* job);
  static constexpr int kRemoteOutcomeWaitMs = 600000;
  // Whether `job` is one this daemon sends to another cluster (its cluster
  // list names another cluster first): it is never given to this
  // cluster's central manager.
  bool leavesCluster(Job* job);
  // A job read back from the queue that was being sent when the daemon
  // stopped is sent again (nobody waits on it now).
  void resendLeavingJob(ScheddJob* sj);

  // --- the cluster metric exit (mcluster/ClusterMetric.cpp) ---
  // For a job that lets the metric exit choose its cluster: 0 when the
  // exit was started on a thread of its own, else 3 with the message its
  // submitter gets (the caller removes the job).
  int processClusterMetric(ScheddJob* sj, std::string& message);
  // Gives the job to a metric thread (it holds a job reference until the
  // job is sent on or removed): a new one while fewer than
  // kMetricExitsAtOnce run, else the job waits in arrival order for the
  // first one free; 0 when started or waiting, else 1.
  int invokeClusterMetric(ScheddJob* sj, const std::string& exit_path);
  // At most this many metric exits run at once, whatever the number of
  // jobs that wait for a decision.
  static constexpr int kMetricExitsAtOnce = 4;
  // The jobs waiting for a metric thread, each with the exit it is to run,
  // and the number of metric threads running (both under the control lock).
  struct MetricCall {
    ScheddJob* sj;
    std::string exit_path;
  };
  std::deque<MetricCall> metric_waiting_;
  int metric_threads_ = 0;
  // The metric thread's loop: decides its job, then the first waiting one,
  // until none waits.
  void metricWorker(MetricCall call);
  // The metric thread: runs the exit without the control lock, then sends
  // the job to the cluster it chose, or removes it and tells its submitter.
  void metricProcess(ScheddJob* sj, const std::string& exit_path);

  // --- job arrival (JobArrival.cpp) ---
  // Takes a new job from a submitting peer (commands 34 and 138).
  void jobArrivedFromSubmit(VnStream& stream);
  // The job's name, step names and step ids are fit for files and
  // listings; false (logged) when not, with the reason for a name.
  static bool safeJobNames(VxJob* job, std::string& why);
  // Stores a job whose files are in the spool; false when it is not kept
  // (its files and its place in the trees are gone).
  bool storeArrivedJob(VxJob* job, bool sync_spool);
  // Announces a stored job: JobNew to the central manager (jobs of the
  // built-in scheduler) and the job-added event.
  void announceArrivedJob(ScheddJob* sj, VxJob* job, const std::vector<VxStep*>& steps);

  // --- spool files and job termination (JobSpool.cpp) ---
  // 1 when all of the job's executables were received, else 0 (nothing kept).
  int receiveSubmitExecutables(VnStream& stream, Job* job);
  // 1 when the job command file was received, else 0 (nothing kept).
  int receiveSubmitUsersJCF(VnStream& stream, Job* job);
  // Build the spool names and open the file (the ".tmp" name for an
  // executable); the descriptor, or -1 when the open fails.
  int initReceiveSubmitUsersJCF(int spool_number, string& name);
  int initReceiveSubmitExecutable(int spool_number, int index, string& tmp_name,
                                  string& final_name);
  // Removes the job's files from the spool; `whole` 0 keeps the executables
  // and the job command file of a job bound to a reservation.
  void clearSpoolDirectory(Job* job, int whole);
  // Removes the job's executables and job command file, taking no step
  // lock: for a job that was never stored (its arrival failed), whose steps
  // have left the trees.
  void removeJobFiles(Job* job);
  // History records (when asked and accounting is on), then the job leaves
  // the queue and the trees; 0 when the job was left alone (a job of an
  // external scheduler with check_scheduler set), else the queue's result.
  // Takes each step's lock itself: call it without step locks held.
  int terminateJob(Job* job, int do_accounting, int check_scheduler);
  void dontRun(Job* job, string& messages);
  void putJobOnUserHold(Job* job);
  int preserveStep(Step* step);
  void startPreserveStepThread(Step* step);
  static void preserveStepThread(void* step);
  // 0 when the job is queued with that submission time, -1 otherwise.
  int jobCheckCommand(string& job_id, long submit_time);

  // --- queries (ScheddQuery.cpp) ---
  int sendEndingInteger(VnStream& stream);
  void queryAllCmd(VnStream& stream, QueryInboundTransaction* t);
  void queryCmd(VnStream& stream, QueryInboundTransaction* t);
  void queryIdCmd(VnStream& stream, QueryInboundTransaction* t);
  int sendAllJobs(VnStream& stream);
  void print_Step(char* file);

  // --- history files (HistoryFile.h) ---
  // Reads the accounting settings and (re)makes the history file objects.
  void initHistoryFiles();
  JobHistoryFile* jobHistory = nullptr;
  ReservationHistoryFile* reservationHistory = nullptr;
  int delegated_dce_cred_failure = 0;

  // --- members, in the order of construction ---
  Semaphore globalScheddTreeLock{1, 0, SEM_DEFAULT};
  Semaphore globalScheddReservationTreeLock{1, 0, SEM_DEFAULT};
  Semaphore count_lock{1, 0, SEM_DEFAULT};
  Semaphore ckpt_cleanup_lock{1, 0, SEM_DEFAULT};
  std::map<string, Context*> globalScheddReservationTree;
  int number_of_networks = -1;
  int vn_simulator = 0;
  // The steps by id.  Each key views the text of its wrapper's own ssid,
  // which is fixed when the wrapper is made; the tree holds a reference on
  // the wrapper, so the text lives as long as the entry.
  std::map<std::string_view, ScheddStep*, std::less<>> globalScheddStepTree;
  static std::string_view stepTreeKey(const string& id) {
    return {id.c_str(), static_cast<size_t>(id.length())};
  }
  std::map<string, ScheddJob*> globalScheddJobTree;
  InetListenInfo scheddStreamListenInfo;
  InetListenInfo scheddStatusStreamListenInfo;
  InetListenInfo scheddSslStreamListenInfo;
  ContextTimer context_timer;
  CkptCleanupTimer ckpt_cleanup_timer;
  OrphanTimer orphan_timer;
  // Simulator mode: the started steps until their simulated end.
  SimulatorTimeDelayQueue simulator_time_delay_queue;
  int exitcode = 0;
  // The queue keys of the jobs read at start-up (main thread, while read).
  std::vector<int> spool_read_keys_;
  // The spool clean-up: the numbers of the jobs read from the queue (sorted),
  // the highest number of a spool file when the queue was read, and whether
  // the removal has ended; guarded by spool_cleanup_lock_.
  std::vector<int> spool_cleanup_keys_;
  int spool_cleanup_top_ = 0;
  bool spool_cleanup_running_ = false;
  std::mutex spool_cleanup_lock_;
  std::condition_variable spool_cleanup_ended_;
  std::thread spool_cleanup_thread_;
  // The jobs read from the queue, to settle (one reference each), and
  // whether settling still goes on; guarded by settle_lock_.
  std::vector<ScheddJob*> to_settle_;
  std::atomic<bool> settling_{false};
  std::mutex settle_lock_;
  std::condition_variable settled_;
  std::atomic<int> scheddState{scheddRunning};
  JobQueue* jobQueue = nullptr;
  ReservationQueue* reservationQueue = nullptr;
  FairShareQueue* fairshareQueue = nullptr;
  bool sendResetCM = false;
  bool sendResetResmgr = false;
  JobKeys job_keys;
  bool drainedBeforeSpoolError = false;
  bool spoolError = false;
  string errorSpoolFile;
  std::mutex spoolErrorLock;
  // Steps per state (the states without a counter are not counted), and
  // held steps; guarded by count_lock.
  int jobsRunning = 0, jobsStarting = 0, jobsPending = 0, jobsIdle = 0, jobsUnexpanded = 0,
      jobsHeld = 0, jobsRemoved = 0, jobsRemovePending = 0, jobsCompleted = 0, jobsNotRun = 0,
      jobsPreemptPending = 0, jobsPreempted = 0, jobsResumePending = 0;
  int totalJobsSubmitted = 0, totalJobsCompleted = 0, totalJobsRemoved = 0,
      totalJobsVacated = 0, totalJobsRejected = 0;
  std::atomic<int> shutting_down{0};
  int indexST = 0;
  std::mutex indexST_lock;
  std::mutex sendResetCM_lock;
  std::mutex sendResetResmgr_lock;
  MachineQueue* negotiator_job_update_queue = nullptr;
  int is_query_on_way = 0;
  // Energy (VxDaemonEnergy.cpp).  Set by init_params under the
  // configuration lock; the transactions that read them hold it for
  // reading.  isEnergyEnabled is only ever set, never cleared.
  bool isEnergyEnabled = false;
  int local_cluster_id = -1;
  // The configuration database (its pool reads the coefficients; each tag
  // operation opens a connection of its own) and the cluster's
  // coefficients; both null without a database.
  // Both replaced at each reading of the configuration under
  // _energy_lock; users take a copy of the pointer under it.
  std::shared_ptr<vndb::VnDatabase> _db_pool;
  std::shared_ptr<VnCoEfficients> node_coeff;
  std::mutex _energy_lock;
  // init_params step 8: the pool, the cluster id, the coefficients.  A
  // database that cannot be used logs once and leaves energy off.
  void initEnergy(const char* fn);
  // A connection of its own for one tag operation; null when none.  The
  // first failure of an outage is logged, the end of the outage too.
  std::unique_ptr<vndb::VnDatabase> create_db_connection();
  std::atomic<bool> _db_down{false};
  // 0 when at least one coefficient row was read, else 1.
  int ReadCoefficientsFromDB(VnCoEfficients& out);
  // The rows of tag `name` of user `uid`, ordered by `order`
  // ("energy_saving_pct", "perf_degrad_pct" or none); the caller owns it;
  // null when not found or not readable.
  VnEnergyTag* readDBEnergyTag(const std::string& name, int uid, const char* order);
  // -1 when `user` is unknown; else 0 with *tag set (null: not stored).
  int findEnergyTagFromDB(const std::string& user, const std::string& name, VnEnergyTag** tag, Step* step);
  // The number of rows written, or -1 (nothing of the tag is stored).
  int writeDBEnergyTag(VnEnergyTag& tag);
  // 0 when the last-used time of the tag's rows was set, else 1.
  int updateDBLastUsedTime(const std::string& name, int uid, long time);
  // The energy resolution of one arriving step of `job`; false (logged)
  // when the job must be refused.
  bool resolveStepEnergy(Job* job, Step* step);
  // The energy figures of a step that ends in `state`: its averages, the
  // tag of a first run that completed, the energy saved by a later one.
  void completeStepEnergy(Step* step, int state);
  // --- configuration (VxDaemonConfig.cpp) ---
  // The daemon's values, copied out of the cluster object by init_params.
  ScheddSettings settings;
  FairShareHashtable* globalScheddFairShareHashtable = nullptr;
  RASModuleTimer _ras_timer;
  // The diagnostic dumps of a reconfiguration (written only under debug
  // flag 0x400000): the step tree and the reservation tree.
  void print_Step(const char* file);
  void print_Reservation(const char* file);

 private:
  // Per-state counter of a step state, or null for states without one.
  int* counterFor(int state);
  std::mutex listen_end_lock_;
  // The block of job numbers kept on disk: the next to hand out, the end.
  std::mutex job_number_lock_;
  int job_number_next_ = 0;
  int job_number_end_ = 0;
  bool listeners_woken_ = false;
  bool listeners_waited_ = false;
};

}  // namespace schedd
