// HeartbeatService: the region manager's heartbeat watch of its region's
// interfaces.
// Input:  a node's full adapter list (watchMachine, on the node's local
//         queue); "VN_HB\n" datagrams on the adapter heartbeat port (UDP),
//         known by their source address alone; the status management tick
//         once per adapter heartbeat interval.
// Action: watches each usable interface of the node (AdapterStatusPath) and
//         sends the node its heartbeat map (190): each of its interfaces
//         with each of this machine's interfaces on the same subnet.  The
//         listener queues the heartbeats; the update thread applies them
//         (at most one pass per 100 ms) and queues the interfaces that came
//         up; a tick takes silent interfaces down after the retries, and a
//         machine whose last interface is down counts as down (its node
//         daemon "Down", VN001001, a forward).  The send thread reports the
//         machines of the changes (206) to the central manager and to the
//         resource manager; it also checks, at most once per interval, this
//         machine's own interfaces and mails the administrators once per
//         interface that went down.  A subnet that goes down (or comes back)
//         is mailed once, after the locks are released.
// Caveat: a report is built at once from the machines as they are; a report
//         that cannot be encoded is not queued, a report is tried a bounded
//         number of times, and a newer report to a peer replaces one still
//         waiting (it carries the waiting one's machines too).  Datagrams
//         that are no heartbeat are logged, escaped, at most once a minute
//         per source.
#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/thread/IntervalTimer.h"
#include "regmgr/AdapterStatus.h"

class VnMachine;

namespace varn::regmgr {

class RegMgrMachine;

class StatusManagementTimer : public IntervalTimer {
 public:
  ~StatusManagementTimer() override { stop(); }
  void IntervalAction() override;
};

// What the heartbeat watch reads of the configuration at each use.
struct HeartbeatSettings {
  int interval = 30;  // seconds, at least 1
  int retries = 2;    // at least 0
  int port = 0;
  int family = 2;  // AF_INET or AF_INET6
  std::string admins;  // the administrators, each followed by a blank
};

// The reports waiting for one peer: the machines of the newest report not
// yet delivered, and its generation.
struct PeerReports {
  std::mutex lock;
  unsigned long generation = 0;
  std::vector<std::string> waiting;
};

class HeartbeatService {
 public:
  HeartbeatService();
  ~HeartbeatService();

  SubnetMap subnets;
  AdapterStatusPath path{subnets};

  // Starts the listener on `port` and the update and send threads; stop()
  // ends them.
  bool start(int port, int family);
  void stop();
  int listenPort() const { return listen_port_.load(); }
  // Heartbeats received so far.
  long received() const { return received_.load(); }

  // The full adapter list of `m` was decoded: its interfaces replace those
  // watched before and its node daemon is sent its map.  The caller holds
  // no machine lock.  Nothing is watched without a heartbeat port.
  void watchMachine(RegMgrMachine* m);
  // `m` is watched no longer.
  void forgetMachine(RegMgrMachine* m);

  // One status management tick.
  void tick();
  // A heartbeat received at `t` (the listener's step, also for tests).
  void queueHeartbeat(const std::string& address, time_t t);
  // Applies the heartbeats queued (the update thread's pass).
  void applyHeartbeats();
  // The status changes taken and reported (the send thread's pass).
  void sendReports();

  // The dumps of the interfaces and the subnets (SIGUSR2), and the same
  // with the watched machines (after a change).
  void dumpWatch();
  void dump();
  // The region's watched machines.
  std::vector<std::string> regionMachines();

  // Settings used in place of the configuration's (a program without a
  // daemon object: the benchmark).
  void useSettings(const HeartbeatSettings& s);

  // This machine's interfaces found down at the last check.
  std::vector<std::string> localDownAdapters();

 private:
  void listen();
  void updateLoop();
  void sendLoop();
  void postChanges(const std::vector<StatusChange>& changes);
  void checkLocalInterfaces(const HeartbeatSettings& s);
  void mailSubnetEvents(const std::vector<SubnetEvent>& events, const HeartbeatSettings& s);
  void queueReport(int destination, const std::vector<std::string>& hosts);
  void addRegionMachine(const std::string& host);
  void removeRegionMachine(const std::string& host);

  std::atomic<bool> stopping_{false};
  std::atomic<int> listen_port_{0};
  std::atomic<long> received_{0};
  int family_ = 2;
  int socket_ = -1;
  std::thread listener_, updater_, sender_;

  std::mutex hb_lock_;  // "Heartbeat Status Queue"
  std::condition_variable hb_event_;
  std::vector<std::pair<std::string, time_t>> hb_queue_;

  std::mutex change_lock_;  // "Status Change Queue Lock"
  std::condition_variable change_event_;
  bool change_posted_ = false;
  std::vector<StatusChange> changes_;

  std::mutex local_down_lock_;  // "Check Down Region Manager"
  std::vector<std::string> local_down_;
  time_t local_down_check_ = 0;

  std::mutex names_lock_;
  std::vector<std::string> region_machines_;

  UnknownDatagramLog unknown_;
  std::mutex settings_lock_;
  bool own_settings_ = false;
  HeartbeatSettings settings_;
  HeartbeatSettings settings();
  std::shared_ptr<PeerReports> to_cm_, to_rm_;
};

// The heartbeat settings of the configuration in force.
HeartbeatSettings heartbeatSettings();

}  // namespace varn::regmgr
