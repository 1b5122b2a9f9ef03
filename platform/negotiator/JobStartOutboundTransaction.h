// JobStartOutboundTransaction: the start order (command 3) to a job-queue
// daemon for one matched step.
// Input:  the matcher's start order: the step (its reference is handed to
//         this transaction), the chosen machines.
// Action: gives the step its machines (one status each, dispatch time now)
//         and a plain parallel step its task instances (TaskInstances.h),
//         sends the step id and the step as a routed object, central manager
//         to job-queue daemon, ends the record and reads the int reply
//         (1 started, -1 refused, -4 not yet). A reply other than 1, or an
//         order given up after its retries, hands the machines back to the
//         matcher.  Orders share the queue's connection and are pipelined
//         (MachineQueue.h).
// Caveat: the step is routed from the queue's thread; the matcher does not
//         touch a step while its order is under way.
#pragma once

#include <string>
#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"

class Matcher;
class Step;

class JobStartOutboundTransaction : public OutboundTransAction {
 public:
  JobStartOutboundTransaction(Matcher& matcher, const std::string& step_id, Step* step,
                              const std::vector<std::string>& machines, int command = JobStartCmd);

  void set_thread_control() override;
  // Orders go one after another on the connection the queue keeps to the
  // job-queue daemon, each sent whole before its reply is read: the queue
  // sends the next ones while the daemon works on the first.
  bool sharesConnection() const override { return true; }
  bool splitsExchange() const override { return true; }
  void sendRequest() override;
  void readAnswer() override;
  void do_command() override;
  int reInit(int attempt) override;
  void cancel() override;

 protected:
  ~JobStartOutboundTransaction() override;
  // Writes the order's record up to its end: the step id and the step.
  // The scale-across orders (ScaleAcross.h) put their own items between.
  virtual bool routeOrder();
  bool routeStep();

  Matcher& matcher_;
  std::string step_id_;
  Step* step_;

 private:
  bool answered_ = false;
};
