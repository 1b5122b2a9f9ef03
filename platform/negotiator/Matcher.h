// Matcher: the central manager's first-come first-served view of the
// cluster: the machines with their starters, class slots and values, and
// the steps of every job-queue daemon in submission order.
// Input:  machines from the configuration and from machine reports; jobs
//         announced by job-queue daemons; step reports; daemon resets.
// Action: match() walks the idle steps in submission order and, for each
//         one that fits now, takes distinct up machines for each of its node
//         instances, each with free starters for the instance's tasks, free
//         slots of the step's class (a machine that names no classes takes
//         every class) and values that meet the node's requirements (see
//         MachineFit.h), within the class's max_jobs over the cluster, and
//         answers the start orders to send; a reported end frees them. A
//         step that asks for more machines than the cluster has, or whose
//         requirements no machine meets, waits (said once in the log).
//         A step that comes back idle (rejected, vacated, its start order
//         not carried out) waits before it is matched again, 1 s after the
//         first return and twice as long after each further one, at most
//         kMaxWait seconds; once it has run kSettled seconds it starts
//         from 1 s again (a step rejected as it starts does not).  A
//         rejected step goes to other machines than those that rejected it
//         while others fit.  A step bound to a reservation (its
//         reservation id, from its announcement or a binding made here)
//         runs only on that reservation's machines; a firm binding to a
//         reservation not known here waits, a soft one runs anywhere.
// Caveat: holds the jobs it was given (one reference each) until their
//         steps end or their daemon resets; every member runs under the
//         matcher's own lock, never while a transaction is sent.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/negotiator/MachineFit.h"

class Expression;

class Job;
class Step;
class VnStream;

class Matcher {
 public:
  // One start order: the step (a reference held for the order), where its
  // job-queue daemon is, the machines chosen.
  struct Start {
    std::string step_id;
    std::string schedd_host;
    Step* step = nullptr;
    std::vector<std::string> machines;
  };
  // Processors one machine must have free for each instance of a node.
  struct Need {
    int machines = 1;
    int processors = 1;
  };

  Matcher() = default;
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // A machine (known or new, the same host under a short or a full name):
  // its starters (0 keeps what is known) and whether it can run work
  // (1 yes, 0 no, -1 keeps what is known; a new machine is up).
  void machine(const std::string& name, int processors, int up);
  // What the configuration or a report says of a machine: each value that
  // is set replaces the one known.
  using Said = MachineSaid;
  void machineValues(const std::string& name, const Said& said, int up);
  // The classes' max_jobs over the whole cluster (negative: no limit).
  void classLimits(const std::map<std::string, int>& max_jobs);
  // The steps of a job from the daemon on `schedd_host`; idle steps join
  // the end of the queue, steps under way (pending, starting, running)
  // take the machines they have (a step already known is replaced).
  // Answers how many steps were taken in.
  int addJob(const std::string& schedd_host, Job* job);
  // A step report: `command` is the report's command number; a rejection
  // names the machine that rejected the step ("" not known: the machines
  // it had).
  void stepReport(int command, const std::string& step_id, const std::string& rejected_by = "");
  // The start order could not be carried out: rc is the daemon's reply
  // (-1 refused, -4 not yet, 0 undelivered).
  void startFailed(const std::string& step_id, int rc);
  // Forgets every step of the daemon on `schedd_host`, freeing machines.
  int forgetSchedd(const std::string& schedd_host);
  // The steps of job `job_id` now belong to the daemon on `schedd_host` (a
  // spool move); the number of steps known of that job.
  int moveJob(const std::string& job_id, const std::string& schedd_host);
  // The start orders for the steps that fit now (their machines taken).
  std::vector<Start> match();
  // Whether an idle step's wait has ended since it was last looked at (a
  // match is due for it).
  bool waitOver();

  // The longest wait of a step that keeps coming back, in seconds.
  static constexpr int kMaxWait = 240;
  // How long a step runs before its next return waits 1 s again.
  static constexpr int kSettled = 60;

  // What a step needs: one entry per node.
  static std::vector<Need> needs(Step* step);

  // A step as the job control of users sees it.
  struct Known {
    std::string step_id, schedd_host, owner;
    bool under_way = false;  // pending, starting or running
    bool held = false;
    int flags = 0, user_hold_time = 0, last_hold_time = 0, last_system_hold_time = 0;
  };
  // The steps of a step id, or of a job id (every step of that job).
  std::vector<Known> lookup(const std::string& id);
  // Routes the jobs of the steps known here into `out` (a memory stream),
  // each once and in submission order, under the matcher's lock (so a step
  // it changes meanwhile is read whole); how many, or -1 when one failed.
  // With `selects`, only the jobs of which it takes a known step.
  int routeKnownJobs(VnStream& out, const std::function<bool(Step*)>& selects = nullptr);
  // Calls `each` with every step known here and its state as this central
  // manager sees it (a Step state), under the matcher's lock.
  void forEachKnownStep(const std::function<void(Step*, int state)>& each);
  // The slots of each class over the machines that are up (the machines
  // that name the class among theirs): all of them, and those not in use;
  // and the class's max_jobs over the cluster (-1: no limit).
  struct ClassSlots {
    int max = 0, free = 0, max_jobs = -1;
  };
  std::map<std::string, ClassSlots> classSlots();
  // Holds (or releases) an idle step: a held step is not matched.  The
  // step's flags and hold times as they are now; false for a step not known.
  // `bits`: the hold flags set or cleared (a user's hold by default; a
  // job-queue daemon's system hold at a step's reject limit sets the
  // system hold); the step stays held while any hold flag is left.
  bool setHeld(const std::string& step_id, bool held, Known& now, int bits = 16 /* Step::FLAG_USER_HOLD */);


  // A step under way (starting or running) on a machine, and its daemon
  // (MachineFailure.cpp).
  struct Placed {
    std::string step_id, schedd_host;
  };
  std::vector<Placed> stepsOn(const std::string& machine);

  // The machines of reservation `id` (empty: the reservation is gone).
  void reservationMachines(const std::string& id, const std::vector<std::string>& machines);
  // Binds step `step_id` to reservation `id` with `method` (8 soft, else
  // firm); false for a step not known.
  bool bind(const std::string& step_id, const std::string& id, int method);
  // Up to `count` up machines that suit step `step_id` (node by node, free
  // starters aside), for a reservation by job step; false for a step not
  // known.
  bool machinesFor(const std::string& step_id, std::vector<std::string>& out);
  // The reservation a step is bound to ("" none).
  std::string boundTo(const std::string& step_id);

  // Places a migration of running step `step_id`: for each of its machines
  // on `from` (every one of them when `from` is empty) one of `to` (any up
  // machine that suits the step and has the starters free, when `to` is
  // empty) that the step does not use; the arrival machines are taken
  // until migrationEnded.  False, with `why`, when it cannot be placed.
  bool placeMigration(const std::string& step_id, const std::vector<std::string>& from,
                      const std::vector<std::string>& to,
                      std::vector<std::pair<std::string, std::string>>& pairs, std::string& why);
  // The migration of `step_id` ended: `moved` puts the step on its arrival
  // machines (the departures are free again), else the arrivals are given
  // back.
  void migrationEnded(const std::string& step_id, bool moved);

  // For logs and tests.
  int machineCount();
  int stepCount();
  // The values known of a machine (false: not known).
  bool valuesOf(const std::string& name, MachineValues& out);

 private:
  enum class StepState { Idle, Starting, Running, Waiting };
  struct MachineInfo {
    MachineValues values;  // values.max_starters: the starters it runs
    int used = 0;          // starters in use
    std::map<std::string, int> class_used;  // class -> its slots in use
    bool up = true;
  };
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string step_id;
    std::string schedd_host;
    Job* job = nullptr;  // a reference per entry
    Step* step = nullptr;
    StepState state = StepState::Idle;
    std::vector<std::pair<std::string, int>> taken;  // machine, processors
    std::vector<std::pair<std::string, int>> last;   // what a preempted step held
    int returns = 0;             // times it came back idle since it last ran a while
    Clock::time_point started;   // when it was last reported running
    Clock::time_point not_before;  // not matched before then
    bool waiting = false;        // a wait is under way
    bool too_big_told = false;
    bool held = false;           // held by its owner or an administrator
    int kind = -1;               // its kind (kindOf), as a number of kinds_
    // Released here, and no start order answered since: the order to its
    // daemon that lifts the hold goes on another connection than the start
    // orders, and may come after the first start order.
    bool release_on_way = false;
    std::string step_class;      // "" none
    // Each node's requirements (null: none), their texts; a text that
    // does not parse is never met.
    std::vector<std::shared_ptr<const Expression>> requirements;
    std::vector<std::string> requirement_texts;
    std::vector<bool> requirement_bad;
    std::string unmet_told;      // the requirement said to be met by no machine
    std::set<std::string> rejected_by;  // machines that rejected it
    std::string reservation;     // bound to it ("" none)
    bool soft_binding = false;   // may run anywhere once its reservation is gone
    bool unbound_told = false;   // its reservation not known: said once
  };

  void free(Entry& e);
  // Takes (or gives back, n < 0) n starters and class slots of a machine.
  void take(const std::string& machine, const std::string& step_class, int n);
  // Whether the machine could run node `node` of the step: up, its class,
  // its requirements (free starters and slots aside).
  bool suits(const Entry& e, size_t node, const MachineInfo& m) const;
  // Whether the class's max_jobs over the cluster leaves room for one more.
  bool classRoom(const Entry& e) const;
  // What choose() looks at of a step without a reservation, as one text:
  // steps of one kind fit the same machines.
  static std::string kindOf(const Entry& e);
  // The number of each kind of step seen, given as steps are announced
  // (a pass compares numbers, not texts).
  std::map<std::string, int> kinds_;
  // Says once which requirement of a step no machine meets.
  void tellUnmet(Entry& e);
  // The step came back idle: it waits before its next match.
  void backOff(Entry& e, const char* why);
  void drop(std::list<Entry>::iterator it);
  std::list<Entry>::iterator find(const std::string& step_id);
  bool choose(Entry& e, std::vector<std::pair<std::string, int>>& out);
  // The machines a bound step may use (null: any); false when it may use
  // none now.
  bool allowedFor(Entry& e, const std::set<std::string>*& allowed);

  std::mutex lock_;
  std::map<std::string, MachineInfo> machines_;
  std::map<std::string, int> class_max_jobs_;  // cluster-wide, per class
  std::map<std::string, int> class_under_way_;  // steps starting or running, per class (in match())
  std::list<Entry> steps_;  // submission order
  std::map<std::string, std::set<std::string>> reserved_;  // reservation id -> its machines
  // Migrations placed and not ended: step id -> (departure, arrival, processors).
  struct MigrationPair {
    std::string from, to;
    int processors = 1;
  };
  std::map<std::string, std::vector<MigrationPair>> migrations_;
};
