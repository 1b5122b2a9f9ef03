// UserJobControl: the users' requests to cancel, hold and release their
// jobs (vnrcancel, vnrhold), served by the central manager, and the orders
// it sends for them to the job-queue daemon that owns each step.
// Input:  39 (RemoveCmd) from vnrcancel: one record of a count and that many
//         job or step ids.  40 (HoldCmd) from vnrhold: the hold parameters
//         (VnHoldParms with origin CMD_FROM_USER, hold type VN_HOLD_USER or
//         VN_HOLD_RELEASE, the ids in the job and step lists).
// Action: each id names a step or all steps of a job that this central
//         manager knows; the requester (the connection's authenticated user)
//         must be the job's owner or an administrator.  A cancel orders each
//         step terminated by removal (133, the requester's name with it); a
//         hold of an idle step marks it held here (it is matched no more) and
//         sends its new flags and hold times (4); a hold of a step under way
//         orders it terminated by user hold (133); a release clears the hold
//         and sends the flags.  Answer: one record of the count of ids and,
//         per id, 0 ordered, 1 not known here, 2 not the owner nor an
//         administrator.  A cancel, hold or new priority that this
//         cluster's inbound job-queue daemon relays for a user of another
//         cluster (39: the word -1, then the CancelParms; 40: VnHoldParms
//         with relay fields; 38: PrioParms, served only so) is served as
//         the user it was mapped to, once its stamp checks with this
//         cluster's command key; otherwise nothing is ordered (an answer of
//         no ids).  A new priority orders it to each step (5).
// Caveat: the orders travel on the job-queue daemon's queue; the answer
//         says they were ordered, not carried out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib/trans/OutboundTransAction.h"
#include "platform/negotiator/NegotiatorInbound.h"

class VnHoldParms;

class UserRemoveInbound : public NegotiatorInbound {
 public:
  UserRemoveInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;

 private:
  // A cancel relayed from another cluster (after the marker): the
  // parameters, served as their mapped user.
  void serveRelayedCancel(const std::string& host);
};

// A user's new priority for jobs or steps (38, PrioParms), relayed by this
// cluster's inbound job-queue daemon for a user of another cluster: served
// as the mapped user, as a relayed cancel is (the answer alike); each step
// gets the priority order (5).  A request without relay fields is refused.
class PrioInbound : public NegotiatorInbound {
 public:
  PrioInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

class CmdParms;

namespace userjobs {
// Whether `p`, relayed by `t`'s sender, is a request this central manager
// serves: sent by a daemon of this cluster, stamped with this cluster's
// command key, for a mapped user other than root; then `as` is that user
// (logged either way).
bool relayedRequester(InboundTransAction* t, CmdParms& p, PeerIdentity& as);
// Serves a user's hold or release (HoldInbound hands it over).
void serveHold(InboundTransAction* t, VnHoldParms* p);
// A job-queue daemon holds (a step at its reject limit) or releases a step
// or every step of a job (`id`): held here, so it is not matched, and its
// new flags and hold times ordered (4) to its daemon, as for a user's hold
// of an idle step; a step under way is not terminated for it.  Answers how
// many steps the id named.
int daemonHold(const std::string& id, int hold_type);
// Whether the connection's user is an administrator (root on this machine
// or in the cluster's administrator list).
bool isAdministrator(const PeerIdentity& id);
// Whether the connection's user is `owner` or an administrator.
bool mayControl(const PeerIdentity& id, const std::string& owner);
// Result codes of each id.
enum { Ordered = 0, NotKnown = 1, NotAllowed = 2 };
}  // namespace userjobs

// One order about a step to its job-queue daemon: the step id, then the
// values in order (texts and ints), one record; the answer is one int.
// Orders share the queue's connection with the start orders and are
// pipelined with them (MachineQueue.h): a release of many steps does not
// cost a connection per order, nor close the start orders' connection.
class StepOrderOutboundTransaction : public OutboundTransAction {
 public:
  struct Value {
    bool text = false;
    int i = 0;
    std::string s;
  };
  StepOrderOutboundTransaction(int command, const std::string& step_id, std::vector<Value> values);
  bool sharesConnection() const override { return true; }
  bool splitsExchange() const override { return true; }
  void sendRequest() override;
  void readAnswer() override;
  void do_command() override;
  int reInit(int attempt) override;
  void set_thread_control() override;

 protected:
  ~StepOrderOutboundTransaction() override = default;

 private:
  std::string step_id_;
  std::vector<Value> values_;
};
