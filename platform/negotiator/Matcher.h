// Matcher: the central manager's first-come first-served view of the
// cluster: the machines with their processors, and the steps of every
// job-queue daemon in submission order.
// Input:  machines from the configuration and from machine reports; jobs
//         announced by job-queue daemons; step reports; daemon resets.
// Action: match() walks the idle steps in submission order and, for each
//         one that fits now, takes distinct up machines with enough free
//         processors for each of its node instances and answers the start
//         orders to send; a reported end frees the machines. A step that
//         asks for more machines than the cluster has is never started.
//         A step that comes back idle (rejected, vacated, its start order
//         not carried out) waits before it is matched again, 1 s after the
//         first return and twice as long after each further one, at most
//         kMaxWait seconds; once it runs it starts from 1 s again.
// Caveat: holds the jobs it was given (one reference each) until their
//         steps end or their daemon resets; every member runs under the
//         matcher's own lock, never while a transaction is sent.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class Job;
class Step;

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
  // its processors (0 keeps what is known) and whether it can run work
  // (1 yes, 0 no, -1 keeps what is known; a new machine is up).
  void machine(const std::string& name, int processors, int up);
  // The steps of a job from the daemon on `schedd_host`; idle steps join
  // the end of the queue, steps under way (pending, starting, running)
  // take the machines they have (a step already known is replaced).
  // Answers how many steps were taken in.
  int addJob(const std::string& schedd_host, Job* job);
  // A step report: `command` is the report's command number.
  void stepReport(int command, const std::string& step_id);
  // The start order could not be carried out: rc is the daemon's reply
  // (-1 refused, -4 not yet, 0 undelivered).
  void startFailed(const std::string& step_id, int rc);
  // Forgets every step of the daemon on `schedd_host`, freeing machines.
  int forgetSchedd(const std::string& schedd_host);
  // The start orders for the steps that fit now (their machines taken).
  std::vector<Start> match();
  // Whether an idle step's wait has ended since it was last looked at (a
  // match is due for it).
  bool waitOver();

  // The longest wait of a step that keeps coming back, in seconds.
  static constexpr int kMaxWait = 60;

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
  // Holds (or releases) an idle step: a held step is not matched.  The
  // step's flags and hold times as they are now; false for a step not known.
  bool setHeld(const std::string& step_id, bool held, Known& now);

  // A step under way (starting or running) on a machine, and its daemon
  // (MachineFailure.cpp).
  struct Placed {
    std::string step_id, schedd_host;
  };
  std::vector<Placed> stepsOn(const std::string& machine);

  // For logs and tests.
  int machineCount();
  int stepCount();

 private:
  enum class StepState { Idle, Starting, Running, Waiting };
  struct MachineInfo {
    int processors = 1;
    int used = 0;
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
    int returns = 0;             // times it came back idle since it last ran
    Clock::time_point not_before;  // not matched before then
    bool waiting = false;        // a wait is under way
    bool too_big_told = false;
    bool held = false;           // held by its owner or an administrator
  };

  void free(Entry& e);
  // The step came back idle: it waits before its next match.
  void backOff(Entry& e, const char* why);
  void drop(std::list<Entry>::iterator it);
  std::list<Entry>::iterator find(const std::string& step_id);
  bool choose(Entry& e, std::vector<std::pair<std::string, int>>& out);

  std::mutex lock_;
  std::map<std::string, MachineInfo> machines_;
  std::list<Entry> steps_;  // submission order
};
