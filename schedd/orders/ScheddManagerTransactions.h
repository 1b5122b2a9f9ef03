// ScheddManagerTransactions: what the job-queue daemon sends to the central
// manager, the resource manager and its master about itself.
// Input:  built by VxDaemon (resets at start-up, machine reports on the
//         context timer, shutdown notices, the central-manager time-out).
// Action: ResetCM (22) ends an empty record; ResetResMgr (22) asks for the
//         job key range and sets the job key base from the answer;
//         SendVnMachine (19) sends the daemon's machine, encoded when built
//         (to the resource manager as one counted buffer),
//         and reads the central manager's fair-share interval;
//         ScheddShutdown (24) ends an empty record and posts its semaphore,
//         also when it gives up; CMtimeout (66) names the silent manager.
// Caveat: resets are retried until delivered; machine reports and shutdown
//         notices are tried once.  Once queued, a transaction belongs to its
//         queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "lib/trans/CMtimeoutOutboundTransaction.h"
#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"

class VnMachine;

namespace schedd {

class JobKeys;

// Completion signal of a shutdown notice: posted once by the transaction,
// waited for (with a bound) by the shutdown.
class ShutdownSync {
 public:
  void post() {
    std::lock_guard<std::mutex> g(m_);
    posted_ = true;
    c_.notify_all();
  }
  // True when posted within timeout_ms.
  bool wait(int timeout_ms) {
    std::unique_lock<std::mutex> g(m_);
    return c_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return posted_; });
  }

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool posted_ = false;
};

class ResetCMOutboundTransaction : public OutboundTransAction {
 public:
  explicit ResetCMOutboundTransaction(int command = 22);
  void do_command() override;

 protected:
  ~ResetCMOutboundTransaction() override;
};

class ResetResMgrOutboundTransaction : public OutboundTransAction {
 public:
  explicit ResetResMgrOutboundTransaction(JobKeys* keys);
  void do_command() override;
  JobKeys* job_keys;

 protected:
  ~ResetResMgrOutboundTransaction() override;
};

// The machine report; `to_resmgr` selects the resource manager form.
class SendVnMachineOutboundTransaction : public OutboundTransAction {
 public:
  SendVnMachineOutboundTransaction(VnMachine* m, bool to_resmgr = false);
  void do_command() override;
  int reInit(int) override { return DEQUEUE; }
  VnMachine* vn_machine;
  std::string data;  // the machine, encoded at construction
  bool to_resmgr;

 protected:
  ~SendVnMachineOutboundTransaction() override;
};

class SendVnMachineResMgrOutboundTransaction : public SendVnMachineOutboundTransaction {
 public:
  explicit SendVnMachineResMgrOutboundTransaction(VnMachine* m)
      : SendVnMachineOutboundTransaction(m, true) {}

 protected:
  ~SendVnMachineResMgrOutboundTransaction() override;
};

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
 public:
  // The transaction holds a share of sync, so it may outlive a shutdown
  // that stopped waiting for it.
  explicit ScheddShutdownOutboundTransaction(std::shared_ptr<ShutdownSync> sync);
  void do_command() override;
  int reInit(int) override;
  std::shared_ptr<ShutdownSync> collector_sync;

 protected:
  ~ScheddShutdownOutboundTransaction() override;

 private:
  void post();
  bool posted_ = false;
};

}  // namespace schedd
