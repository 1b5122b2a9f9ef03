// HierarchicalCommunique: carries one item (HierarchicalData) down a tree of
// node daemons (command 103) and brings back which machines failed.
// Input:  the sender sets the kinds (origin, destination), the destination
//         machines, the item, and optionally the fan-out, port and time-out;
//         a node receives it through HierarchicalMessageIn.
// Action: the sender gives the whole list to its first machine that
//         answers, the root of the tree; every node below deals the
//         machines after it out into `fanout` groups in turn (so the
//         children of the machine at position i are at i + fanout,
//         i + 2 fanout, ...); the first machine of each group that answers
//         becomes a child and gets the rest of its group to pass on.  Every node delivers the item to itself
//         (HierarchicalData::deliver), passes it on, waits for its children
//         and answers its parent with the machines of its subtree that
//         failed and their HIC bits.  rootSend, a thread entry, runs this from
//         the sender and then calls the item's reportSuccess() or
//         reportFailure().
// Caveat: a group whose machines are all unreachable is reported
//         HIC_COMM_ERROR machine by machine; a child that does not answer in
//         time fails its whole group with HIC_DELIVERY_TIMEOUT.  Reference
//         counted; rootSend consumes one reference.
#pragma once

#include <mutex>
#include <vector>

#include "lib/util/String.h"
#include "lib/model/Vector.h"

class HierarchicalData;
class VnStream;

class HierarchicalCommunique {
 public:
  HierarchicalCommunique(int origin, int destination, int flag);

  void destination(const string& host);
  void destination(const Vector<string>& hosts);
  const std::vector<string>& destinations() const { return dest_; }
  // Takes a reference on the item (and gives back the previous one's).
  void data(HierarchicalData* item);
  HierarchicalData* data() const { return item_; }
  void originator(const string& host) { originator_ = host; }
  const string& originator() const { return originator_; }
  void fanout(int n) { fanout_ = n > 0 ? n : 1; }
  int fanout() const { return fanout_; }
  void port(int p) { port_ = p; }
  int port() const { return port_; }
  void timeout(int seconds) { timeout_ = seconds > 0 ? seconds : 1; }
  int timeout() const { return timeout_; }
  int origin() const { return origin_; }
  int destinationKind() const { return destination_kind_; }
  int flag() const { return flag_; }

  // On a node: its depth (0 at the sender), the node the communique came
  // from, and the machines below it.
  int depth() const { return depth_; }
  // A node that sends to its own subtree (forward) sets its depth first.
  void depth(int d) { depth_ = d > 0 ? d : 0; }
  const string& parent() const { return parent_; }
  std::vector<string> below() const;
  int childCount() const;

  // Thread entry: sends the communique from the root, then reports on the
  // item; releases the caller's reference.
  static void rootSend(void* communique);
  // Sends to this node's subtree and collects the failures into the item;
  // answers the number of failed machines.
  int forward();
  // How the machines below a node are cut into the groups of its children
  // (the first reachable machine of each group is the child).
  static std::vector<std::vector<string>> groups(const std::vector<string>& rest, int fanout);

  // The wire form of the communique (see docs/wire.md).
  int route(VnStream& s);

  int get_ref(const char* label);
  int rel_ref(const char* label);

  // Routing word the node sets before decoding the item.
  unsigned routeWord() const;

 private:
  ~HierarchicalCommunique();
  HierarchicalCommunique(const HierarchicalCommunique&) = delete;
  HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

  // Writes the communique as `names` (the receiver first) should get it;
  // touches no member, so several groups can be sent at once.
  int writeFor(VnStream& s, const std::vector<string>& names, const string& parent, int timeout,
               int depth);
  // Sends to the group (first reachable machine takes the rest); failures
  // go into `fails`.
  void sendGroup(std::vector<string> group, std::vector<std::pair<string, int>>& fails);

  int origin_;
  int destination_kind_;
  int flag_;
  std::vector<string> dest_;
  HierarchicalData* item_ = nullptr;
  string originator_;
  string parent_;
  int fanout_ = 2;
  int port_ = 0;  // the node daemons' stream port (set by the sender)
  int timeout_ = 60;
  int depth_ = 0;
  std::mutex ref_lock_;
  int ref_count_ = 1;

  friend class HierarchicalMessageIn;
};
