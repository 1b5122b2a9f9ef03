// ManagerFailover: one manager role's candidate list and the state machine
// that moves the role between the candidates (the central manager, the
// resource manager, the region manager of a region).
// Input:  the configured candidate names in priority order (index 0 the
//         primary), which of them is this machine, whether this machine's
//         daemon of the role validates; heartbeats from candidates; the
//         clock of each timer action; notices of a holder.
// Action: the primary holds the role (state 2) and sends heartbeats to the
//         candidates below it every heartbeat interval; a stand-by (state 1)
//         checks once per time-out, marks silent candidates above it down,
//         moves its active index one place per check and takes the role
//         over when the silent holder is directly above it; an alternate
//         that holds the role hands it back when a candidate ranked above it
//         turns up again.
// Caveat: no input or output of its own: everything that reaches the world
//         (daemons, heartbeats, retiring messages, mail, records) goes
//         through FailoverHooks, so that the table tests can run it on a
//         fake clock.  The caller serialises every call (the master's
//         fail-over lock); hooks run under that serialisation.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace master {

// The three manager roles of a master.
enum class ManagerRole { Central, Resource, Region };

// One candidate of a role.
struct CM_ENTRY {
  std::string name;                   // host name as configured
  time_t time_of_last_heartbeat = 0;  // last heartbeat heard, or the build
  int state = 1;                      // 1 alive, 0 down
};

// What a role's state machine does to the world.
class FailoverHooks {
 public:
  virtual ~FailoverHooks() = default;
  // The daemon of the role on this machine.
  virtual void startDaemon(ManagerRole r) = 0;
  virtual void stopDaemon(ManagerRole r) = 0;
  // One heartbeat to the master of each of `to`.
  virtual void sendHeartbeats(ManagerRole r, const std::vector<std::string>& to) = 0;
  // The retiring message to the master of `to`.
  virtual void sendRetiring(ManagerRole r, const std::string& to) = 0;
  // `name` holds the role now (the last-known holder, its record).
  virtual void recordHolder(ManagerRole r, const std::string& name) = 0;
  // This machine takes the role over: the log and error-log lines first,
  // then (takeOverDone) the mail and the reliability record naming the
  // silent holder `silent`.
  virtual void takeOverBegins(ManagerRole r) = 0;
  virtual void takeOverDone(ManagerRole r, const std::string& silent) = 0;
  // This machine returns to stand-by: its lines first, the mail after.
  virtual void handBackBegins(ManagerRole r) = 0;
  virtual void handBackDone(ManagerRole r) = 0;
  // The role timer's period in seconds (0: it does not run).
  virtual void setPeriod(ManagerRole r, int seconds) = 0;
  // The holder at `name` is silent (logged by the caller's texts).
  virtual void holderSilent(ManagerRole r, const std::string& name) = 0;
};

class FailoverRole {
 public:
  explicit FailoverRole(ManagerRole r) : role(r) {}
  FailoverRole(const FailoverRole&) = delete;
  FailoverRole& operator=(const FailoverRole&) = delete;

  // Rebuilds the list from `names`, in order.  `is_local` tells which
  // names are this machine; `can_serve` validates this machine's daemon of
  // the role and is asked only on an alternate.  Answers what this machine
  // is: 2 primary, 1 alternate that can serve, -1 alternate that cannot,
  // 0 no candidate.
  int build(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& is_local,
            const std::function<bool()>& can_serve, time_t now);

  // The timer period the parameter reading sets after a build: the
  // heartbeat interval on the primary, the time-out on a stand-by, the
  // period kept as it was elsewhere.
  int periodAfterBuild() const;

  // One timer action at `now`.
  void timerAction(time_t now, FailoverHooks& h);
  // One stand-by check; true when it took the role over.
  bool check(time_t now, FailoverHooks& h);
  // Take the role over / hand it back to the candidate at `index`.
  void enter(time_t now, FailoverHooks& h);
  void exit(int index, time_t now, FailoverHooks& h);
  // A heartbeat from `name`: answers true when it is news (the candidate
  // counted as down, or is not the holder this master knows), which the
  // caller passes on as a notice of `name`.
  bool heartbeat(const std::string& name, time_t now, const std::function<bool(const std::string&, const std::string&)>& same);
  // A notice that `name` holds the role: follows it (or hands back) and
  // records it.  The primary ignores it; false when ignored.
  bool notify(const std::string& name, time_t now, const std::function<bool(const std::string&, const std::string&)>& same,
              FailoverHooks& h);
  // A retiring message: true when the role's daemon is to be restarted
  // (this machine holds the role for more than one heartbeat interval).
  bool retiring(time_t now) const;
  // Makes the candidate at `index` the active one, alive, stamped `now`.
  void update(int index, time_t now);
  // The candidates below this machine, which its heartbeats go to.
  std::vector<std::string> below() const;

  const ManagerRole role;
  std::vector<CM_ENTRY> list;
  int my_index = 0;      // this machine's position (0 when not listed)
  int active_index = 0;  // the candidate this master believes holds the role
  int state = 0;         // 0 none, 1 stand-by, 2 active
  time_t time_of_state = 0;
  int heartbeat_interval = 0;  // seconds
  int timeout = 0;             // seconds
  int interval = 0;            // the timer's period now, seconds
  bool primary = false;        // this machine is the primary
  bool alternate = false;      // this machine is a validated alternate
  time_t last_heartbeat_sent = 0, last_heartbeat_check = 0, last_timeout = 0;
  std::string holder;  // the last-known holder
};

}  // namespace master
