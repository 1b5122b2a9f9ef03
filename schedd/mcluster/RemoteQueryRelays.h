// RemoteQueryRelays: the queries that a user of another cluster asks of
// this one, carried by the inbound job-queue daemon (the hub of
// RemoteCommandHub.h) to where they are answered, and their answers back to
// the waiting command.
// Input:  query parameters (QueryParms with relay fields) the hub has
//         checked and mapped; their command: 18 clusters, 32 machines, 230
//         machine groups, 231 job queue summary, 119 classes (to the
//         central manager) or
//         31 jobs (to the job-queue daemon of the named target host, else
//         the central manager), 141 the multicluster (to the job-queue
//         daemon of the target host, else this one).
// Action: each attempt sends the parameters, stamped with this cluster's
//         command key, and reads the answer (objects, then the ending
//         integer) into a reply of the query's kind: only the objects that
//         kind holds are kept, at most kMaxObjects of them and
//         SubmitReturn::kMaxObjects bytes.  An attempt that cannot send
//         collects 6317-853 or 6317-854, one whose answer cannot be read
//         collects 6317-859 and makes the outcome -5; the queue tries again
//         (six attempts, jobs four), then 6317-858 and an empty reply with
//         -5, or -9 when no answer was unreadable.  The reply (its code,
//         every collected text, its objects) goes to the waiting command as
//         the final record of its channel.
// Caveat: a machine query keeps the machine groups and the machines the
//         answer holds; the group's member machines are not added again.
#pragma once

#include <string>
#include <vector>

#include "lib/model/Vector.h"
#include "lib/util/String.h"
#include "schedd/mcluster/RemoteCommandHub.h"

class Context;
class Element;

namespace schedd {

// The answer of one query, of the query's kind (its command).
class QueryReturnData {
 public:
  static constexpr int kMaxObjects = 100000;

  explicit QueryReturnData(int kind) : kind(kind) {}
  ~QueryReturnData();
  QueryReturnData(const QueryReturnData&) = delete;
  QueryReturnData& operator=(const QueryReturnData&) = delete;

  // Whether a reply of this kind holds `e`.
  bool holds(Element* e) const;
  // Keeps `e` (a reference of its own) when this kind holds it; false when
  // the reply is full.
  bool add(Element* e);
  // The objects as the waiting command reads them: each routed, then the
  // ending integer; "" when there are none.
  std::string encode() const;
  // Reads `bytes` made by encode() into this reply: false (and nothing
  // kept) when they are not whole, hold more than kMaxObjects or an object
  // of another kind.
  bool decode(const std::string& bytes);

  int kind;
  int rc = 0;
  std::string messages;
  std::vector<Context*> objects;
  // A multicluster query's answer: the answering daemon's version text.
  std::string version;
  // A class query's answer: the central manager's four lists, the names of
  // this cluster's configured classes (their objects are `objects`).
  Vector<string> class_names;
  Vector<int> max_slots, free_slots, class_constraints;
  Vector<string> config_class_names;
};

// One query to the central manager or a job-queue daemon.
class RemoteQueryOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  // `command`: the query's command (18, 31, 32, 141, 230 or 231).
  RemoteQueryOutboundTransaction(int command, CmdParms* parms);
  void do_command() override;
  int reInit(int attempt) override;

  int transaction_rc = 0;
  std::string debug_messages;

 protected:
  // Sends the parameters and turns the stream to the answer; false (the
  // failure collected, status 0) when it could not.
  bool sendQuery(const std::string& header);
  // Collects `text` (logged) for the reply.
  void collect(const std::string& text);
  // An answer that could not be read: `text` collected, -5, status 0 (so
  // the query is tried again).
  void unreadable(const std::string& text);
  // An answer read whole: status 1, and `reply` with this attempt's code
  // and texts to the waiting command.
  void answered(QueryReturnData& reply);
  // Sends `reply` to the waiting command.
  void sendReply(QueryReturnData& reply);
};

// The multicluster query (141), at every job-queue daemon: one record of
// the count (0 outside a multicluster, else 1 and the other clusters that
// are shown), then one record of this cluster's multicluster object, those
// clusters and, for a peer of a version above 131, this daemon's version
// text.  The parameters are not read.
class QueryMClusterCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The multicluster query relayed by the hub to the job-queue daemon of the
// target host (else its own): the count, then that many cluster objects and
// the version text.  A negative count (or one beyond kMaxObjects) answers
// -5 at once, with no retry.
class QueryMClusterCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  explicit QueryMClusterCmdOutboundTransaction(CmdParms* parms);
  void do_command() override;
};

// The class query: the central manager's four lists (names, slots, free
// slots, limits), then the classes of this cluster's configuration.  When
// every attempt failed the reply is plain: the collected texts, with 0 when
// no answer was ever read, -5 after an unreadable one.
class QueryClassesCmdOutboundTransaction : public RemoteQueryOutboundTransaction {
 public:
  explicit QueryClassesCmdOutboundTransaction(CmdParms* parms);
  void do_command() override;
};

namespace remotequery {

// Whether the hub relays the query `command`.
bool relays(int command);
// Whether `objects` (of a reply to the query `command`) read back whole
// and of the query's kind.
bool wellFormed(int command, const std::string& objects);
// Builds and queues the relay of the query `p` (the hub's reference stays
// the caller's): to the central manager, or for 31 to the job-queue daemon
// of the target host when one is named.  False when it could not be queued.
bool queueRelay(VxDaemon& d, CmdParms* p, int command);

}  // namespace remotequery

}  // namespace schedd
