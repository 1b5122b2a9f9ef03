// NetworkTableTransactions: the network-table exchange between the node
// daemons of a step's tree (see NetworkTableTransactions.h).
#include "startd/start/NetworkTableTransactions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnSwitchTable.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/process/SenderRules.h"
#include "lib/trans/CommandRow.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/jobcontrol/ScaleAcrossSender.h"
#include "startd/starters/StarterTable.h"

namespace startd {

namespace {

// The three string limits are handed to route() only where a string is read from a peer; the
// sending calls pass none. Raising one matters on the receiving node.
constexpr int kMaxStepId = 1024;
constexpr int kMaxKindName = 64;
constexpr int kMaxProtocol = 256;
constexpr int kMaxScaleFactor = 64;
constexpr unsigned kNtblRouteWord = 0x440000d4u;  // node daemon to node daemon, 212

// Clamps the configured factor to 1..64: 0 or -3 gives 1, 100 gives 64, and a missing daemon
// object gives 1. Sender and receiver each call this on their own setting, and
// readSwitchTableData() refuses a block whose size does not fit its own factor, so neighbouring
// nodes have to agree on the value.
int scaleFactor() {
  Startd* sd = Startd::theStartd;
  int f = sd ? sd->ntbl_scale_factor : 0;
  if (f > kMaxScaleFactor) f = kMaxScaleFactor;
  return f < 1 ? 1 : f;
}

// Calls `fn` with the kind's record vector (null for a plain table).
template <class Fn>
auto withInfo(VnSwitchTable& t, Fn&& fn) {
  // The kind name alone picks the cast, so it must match the element type behind taskInfo(). A new
  // kind needs a branch here as well as in newSwitchTableOfKind(). `fn` is instantiated for each
  // record type and has to return the same type for all of them; the last call passes a typed null
  // merely so that `fn` still has a type to deduce.
  const std::string kind = t.type_name();
  if (kind == kIPTableName) return fn(static_cast<std::vector<ymk_ip_task_info_t>*>(t.taskInfo()));
  if (kind == kIBTableName) return fn(static_cast<std::vector<ymk_ib_task_info_t>*>(t.taskInfo()));
  if (kind == kGZVTableName) return fn(static_cast<std::vector<ymk_gzv_task_info_t>*>(t.taskInfo()));
  return fn(static_cast<std::vector<ymk_ip_task_info_t>*>(nullptr));
}

// The peer's address and port of a connection ("" when unknown).
std::string peerAddress(int fd) {
  // sockaddr_storage has room for either address family. The result is only log text: an IPv6 peer
  // ::1 on port 5000 reads "::1:5000", without brackets, and a connected socket of another family
  // gives ":0".
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

// Takes no lock itself; callers hold table_lock. The result is in ascending order, and the record
// block depends on that: it carries no indexes, so both ends pair the k-th record with the k-th
// filled entry. Filled marks 1,0,1 give {0, 2}.
std::vector<int> filledIndexes(const VnSwitchTable& t) {
  std::vector<int> out;
  for (size_t i = 0; i < t.filled.size(); ++i)
    if (t.filled[i]) out.push_back(int(i));
  return out;
}

}  // namespace

// The kind comes from the peer, so an unknown name is possible: it yields a plain table, for which
// tableKindHasData() is false and no record block is read.
VnSwitchTable* newSwitchTableOfKind(const std::string& kind) {
  if (kind == kIPTableName) return VnSwitchTableIP::allocIPSwitchTable();
  if (kind == kIBTableName) return VnSwitchTableIB::allocIBSwitchTable();
  if (kind == kGZVTableName) return VnSwitchTableGZV::allocGZVSwitchTable();
  return new VnSwitchTable();
}

bool tableKindHasData(const VnSwitchTable& t) { return std::strcmp(t.type_name(), "VnSwitchTable") != 0; }

bool encodeSwitchTable(VnStream& s, VnSwitchTable& t) {
  // The lock stays held across the whole send, so the header, the count and the rows describe one
  // state of the table. The order of the route() calls is the wire format; a change here needs the
  // same change in decodeSwitchTable().
  std::lock_guard<std::mutex> g(t.table_lock);
  string sid(t.step_id.c_str());
  string proto(t.protocol.c_str());
  long long nid = static_cast<long long>(t.network_id);
  int total = t.total_tasks, ctx = t.context_id, tid = t.table_id, key = t.job_key, inst = t.instance;
  int sub = t.subsystem, ntype = t.network_type;
  int us = t.user_space ? 1 : 0, v4 = t.ipv4 ? 1 : 0;
  if (!(s.route(sid) && s.route(nid) && s.route(ctx) && s.route(tid) && s.route(key) && s.route(inst) &&
        s.route(proto) && s.route(us) && s.route(sub) && s.route(ntype) && s.route(v4) && s.route(total)))
    return false;
  // Only filled entries travel, each as nine integers led by its index. A table of 4 tasks with
  // entries 0 and 2 filled sends a total of 4, a count of 2, then rows starting with 0 and 2, and
  // the receiver leaves 1 and 3 unmarked.
  std::vector<int> idx = filledIndexes(t);
  int n = int(idx.size());
  if (!s.route(n)) return false;
  for (int i : idx) {
    int row[9] = {i, t.task_ids[size_t(i)], t.node_numbers[size_t(i)], t.window_ids[size_t(i)],
                  t.logical_ids[size_t(i)], t.port_numbers[size_t(i)], t.lmcs[size_t(i)], t.extra1[size_t(i)],
                  t.extra2[size_t(i)]};
    for (int& v : row)
      if (!s.route(v)) return false;
  }
  return true;
}

bool decodeSwitchTable(VnStream& s, VnSwitchTable& t) {
  // The header is read into locals and checked before the table is touched. A failure in the rows
  // further down can still leave the table partly filled, so after a false return the caller must
  // not use it.
  string sid, proto;
  long long nid = 0;
  int total = 0, ctx = 0, tid = 0, key = 0, inst = 0, sub = 0, ntype = 0, us = 0, v4 = 0, n = 0;
  if (!(s.route(sid, kMaxStepId) && s.route(nid) && s.route(ctx) && s.route(tid) && s.route(key) &&
        s.route(inst) && s.route(proto, kMaxProtocol) && s.route(us) && s.route(sub) && s.route(ntype) &&
        s.route(v4) && s.route(total) && s.route(n)))
    return false;
  // The total is bounded before setTotalTasks() acts on it, and the count may not exceed the
  // total. An empty table (0 and 0) passes.
  if (total < 0 || total > kMaxNtblEntries || n < 0 || n > total || ctx < 0 || ctx > 1023 || tid < 0 ||
      (sub != VnSwitchTable::US && sub != VnSwitchTable::IP))
    return false;
  // Has to come before the rows: they are stored at indexes up to total - 1.
  t.setTotalTasks(total);
  std::lock_guard<std::mutex> g(t.table_lock);
  t.step_id = sid.c_str();
  t.protocol = proto.c_str();
  t.network_id = static_cast<uint64_t>(nid);
  t.context_id = ctx;
  t.table_id = tid;
  t.job_key = key;
  t.instance = inst;
  t.user_space = us != 0;
  t.subsystem = sub;
  t.network_type = ntype;
  t.ipv4 = v4 != 0;
  t.total_tasks = total;
  for (int k = 0; k < n; ++k) {
    int row[9];
    for (int& v : row)
      if (!s.route(v)) return false;
    const int i = row[0];
    // Checked while still signed; a negative index converted to size_t would become a huge one.
    if (i < 0 || i >= total) return false;
    const size_t u = size_t(i);
    t.task_ids[u] = row[1];
    t.node_numbers[u] = row[2];
    t.window_ids[u] = row[3];
    t.logical_ids[u] = row[4];
    t.port_numbers[u] = row[5];
    t.lmcs[u] = row[6];
    t.extra1[u] = row[7];
    t.extra2[u] = row[8];
    // A repeated index overwrites the earlier row but counts once: two rows for entry 2 raise
    // entries_updated by 1, not 2.
    if (!t.filled[u]) {
      t.filled[u] = 1;
      ++t.entries_updated;
    }
  }
  return true;
}

int switchTableDataSize(VnSwitchTable& t) {
  // Takes the non-recursive table_lock, so callers must not hold it already. The size covers one
  // copy of the records, before the scale factor, and is 0 for a plain table.
  std::lock_guard<std::mutex> g(t.table_lock);
  const int n = int(filledIndexes(t).size());
  return withInfo(t, [&](auto* v) -> int {
    using Info = typename std::remove_pointer_t<decltype(v)>::value_type;
    return v ? n * int(sizeof(Info)) : 0;
  });
}

bool writeSwitchTableData(VnStream& s, VnSwitchTable& t, int factor) {
  if (factor < 1) factor = 1;
  std::vector<char> one;
  {
    // The records are copied out under the lock and sent after it is released, so a slow peer does
    // not block other users of the table during this transfer.
    std::lock_guard<std::mutex> g(t.table_lock);
    const std::vector<int> idx = filledIndexes(t);
    withInfo(t, [&](auto* v) {
      using Info = typename std::remove_pointer_t<decltype(v)>::value_type;
      if (!v) return 0;
      for (int i : idx) {
        // A filled entry without a record is sent as a zeroed one. Skipping it would shift the
        // records behind it and make the block shorter than the receiver expects.
        Info rec = size_t(i) < v->size() ? (*v)[size_t(i)] : Info{};
        const char* p = reinterpret_cast<const char*>(&rec);
        // Records go out as raw memory, with no conversion, so both ends need the same structure
        // layout and byte order.
        one.insert(one.end(), p, p + sizeof(Info));
      }
      return 0;
    });
  }
  std::vector<char> all;
  all.reserve(one.size() * size_t(factor));
  // The block is repeated as a whole, not record by record: records A and C with factor 3 are sent
  // as A C A C A C. The receiver can therefore take its share from the front.
  for (int k = 0; k < factor; ++k) all.insert(all.end(), one.begin(), one.end());
  datum d(all.data(), int(all.size()));
  return s.route(d, int(all.size())) != 0;
}

bool readSwitchTableData(VnStream& s, VnSwitchTable& t, int factor) {
  if (factor < 1) factor = 1;
  // Exactly factor copies of the filled entries' records are taken.
  const long expected = long(switchTableDataSize(t)) * factor;
  datum d;
  // The bound is tested before the narrowing to int, so the length passed to route() cannot
  // overflow.
  if (expected > (1L << 30) || !s.route(d, int(expected))) return false;
  std::lock_guard<std::mutex> g(t.table_lock);
  const std::vector<int> idx = filledIndexes(t);
  return withInfo(t, [&](auto* v) -> bool {
    using Info = typename std::remove_pointer_t<decltype(v)>::value_type;
    if (!v) return true;
    const size_t one = idx.size() * sizeof(Info);
    // Only the first share is kept; anything but factor copies is refused.
    if (size_t(d.dsize) != one * size_t(factor)) return false;
    // Records are stored by entry index, not by arrival order, so the vector must reach the
    // highest filled entry.
    if (v->size() < t.filled.size()) v->resize(t.filled.size());
    for (size_t k = 0; k < idx.size(); ++k) std::memcpy(&(*v)[size_t(idx[k])], d.dptr + k * sizeof(Info), sizeof(Info));
    return true;
  });
}

// ---------------------------------------------------------------- 212 out

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(VnSwitchTable* table, StartdStep* s, int seq)
    : OutboundTransAction(NetworkTableCmd, SockStream, 0, 9, 0), network_table(table), step(s), seqno(seq) {
  origin = VN_XactStartd;
  destination = VN_XactStartd;
  // Table and step are both referenced for the life of the transaction, since it can sit in a
  // queue and be retried long after its creator has returned. The destructor gives both references
  // back.
  if (network_table) network_table->get_ref(__PRETTY_FUNCTION__);
  if (step) StarterTable::stepRef(step, "NetworkTableOutboundTransaction");
}

NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction() {
  if (network_table) network_table->rel_ref("NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction");
  if (step) StarterTable::stepUnref(step, "NetworkTableOutboundTransaction");
  // This may run on that queue's own delivery thread: released elsewhere.
  if (single_queue) StartdStep::releaseStarterQueue(single_queue);
}

NetworkTableOutboundTransaction* NetworkTableOutboundTransaction::copy() const {
  // Going through the constructor gives the copy its own references to table and step. The retry
  // count, the ack and single_queue are not carried over.
  auto* c = new NetworkTableOutboundTransaction(network_table, step, seqno);
  c->origin = origin;
  c->destination = destination;
  return c;
}

void NetworkTableOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void NetworkTableOutboundTransaction::do_command() {
  const char* fn = __PRETTY_FUNCTION__;
  const std::string target = getQueueMachineName();
  const std::string sid = network_table ? network_table->step_id : std::string();
  // Every early return leaves status at 0. It becomes 1 once an ack has been read, even a negative
  // one: the exchange itself then worked, and an unknown step is dealt with below.
  status = 0;
  if (!stream || !network_table || !step) return;
  const std::string kind = network_table->type_name();
  dprintfx(D_FULLDEBUG, "%s: The network table type = %s\n", fn, kind.c_str());
  stream->routeFlag(kNtblRouteWord);
  stream->encode();
  dprintfx(D_FULLDEBUG, "NTBL: Routing Network Table to %s for job step %s.\n", target.c_str(), sid.c_str());
  // Older peers are sent neither the kind name nor the sequence number. The inbound side makes the
  // same version test, and the two must stay in step or the fields that follow are misread.
  if (stream->peerVersion() >= 220) {
    string k(kind.c_str());
    if (!stream->route(k)) {
      dprintfx(D_ALWAYS, "NTBL: %s: Cannot send Network Table Type: %s\n", fn, kind.c_str());
      return;
    }
    dprintfx(D_FULLDEBUG, "%s: route seqno = %d to %s for job step %s.\n", fn, seqno, target.c_str(), sid.c_str());
    if (!stream->route(seqno)) {
      dprintfx(D_ALWAYS, "NTBL: %s: Error: Cannot send Network Table seqno: %d\n", fn, seqno);
      return;
    }
  }
  if (!encodeSwitchTable(*stream, *network_table)) {
    dprintfx(D_ALWAYS, "NTBL:%s: Cannot send Network Table %s.\n", fn, sid.c_str());
    return;
  }
  if (tableKindHasData(*network_table)) {
    const int factor = scaleFactor();
    data_bytes_sent = long(switchTableDataSize(*network_table)) * factor;
    dprintfx(D_FULLDEBUG, "%s: NTBL for %s: dsize = %ld, factor = %d\n", fn, sid.c_str(), data_bytes_sent, factor);
    if (!writeSwitchTableData(*stream, *network_table, factor)) {
      dprintfx(D_ALWAYS, "%s: Ret %d from writePipeLine\n", fn, 0);
      return;
    }
  }
  if (!stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "NTBL:%s: Cannot send end of record for step %s Network Table.\n", fn, sid.c_str());
    return;
  }
  dprintfx(D_DAEMON, "Outbound route of network table completed to %s for stepid %s\n", target.c_str(),
           sid.c_str());
  ack = 0;
  if (!receive_ack(ack)) {
    dprintfx(D_ALWAYS, "NTBL:%s: Error receiving acknowledgement for step %s.\n", fn, sid.c_str());
    return;
  }
  status = 1;
  dprintfx(D_DAEMON, "%s: Received ack %d, from %s for stepid %s\n", fn, ack, target.c_str(), sid.c_str());
  // A negative ack means that the receiver has no such step. Duplicates and refusals are not
  // visible here, because the inbound side answers those with 1 too.
  if (ack < 0) {
    dprintfx(D_ALWAYS, "%s: The remote host (%s) does not know the Job Step %s .\n", fn, target.c_str(),
             sid.c_str());
    // Once the target's notification has been received, an unknown step is final and the job is
    // rejected. Before that the target may merely not have the step yet, so the table is handed to
    // the step for another try.
    if (_target_notification_received) {
      char text[1024];
      std::snprintf(text, sizeof text, "%s. The remote host does not know the Job Step %s .\n", target.c_str(),
                    sid.c_str());
      step->rejectJob(28, text);
    } else {
      step->reTryNTBLtx(this, target);
    }
  }
  dprintfx(D_FULLDEBUG, "NTBL: Exiting NetworkTableCmd outbound to %s for job step %s.\n", target.c_str(),
           sid.c_str());
}

int NetworkTableOutboundTransaction::reInit(int) {
  Startd* sd = Startd::theStartd;
  // During shutdown the transaction is dropped without counting a retry or rejecting the job.
  if (sd && sd->isShuttingDown()) return DEQUEUE;
  ++retry_count;
  dprintfx(D_ALWAYS, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=%d.\n", retry_count);
  // With retry_max at 3, the first three failures are retried and the fourth gives up. The notice
  // transaction further down compares with < and so gives up one failure earlier.
  if (retry_count <= retry_max) return RETRY;
  if (step && sd) {
    // The step is looked up again by its id, so a step that has left the table in the meantime is
    // not rejected. The lookup's reference is released after use.
    if (StartdStep* active = sd->Starters.getEntry(step->stepId())) {
      active->rejectJob(28, getQueueMachineName());
      StarterTable::stepUnref(active, "NetworkTableOutboundTransaction::reInit");
    }
  } else if (step) {
    step->rejectJob(28, getQueueMachineName());
  }
  return DEQUEUE;
}

// ---------------------------------------------------------------- 212 in

NetworkTableInboundTransaction::NetworkTableInboundTransaction(VnStream* s, Machine* m) : InboundStartd(s, m) {
  hostname = m ? m->name.c_str() : "";
}

NetworkTableInboundTransaction::~NetworkTableInboundTransaction() {
  if (network_table) network_table->rel_ref("NetworkTableInboundTransaction::~NetworkTableInboundTransaction");
}

void NetworkTableInboundTransaction::set_thread_control() { fwork::loseControl(); }

void NetworkTableInboundTransaction::senderRefused() {
  const PeerIdentity& id = identity();
  dprintfx(D_ALWAYS, "NTBL: Network Table from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
           escapeForLog(id.host).c_str(), int(id.uid));
}

void NetworkTableInboundTransaction::do_command() {
  const char* fn = __PRETTY_FUNCTION__;
  const std::string from = escapeForLog(hostname);
  dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table from %s.\n", from.c_str());
  stream->routeFlag(kNtblRouteWord);
  stream->decode();
  status = 0;
  int seqno = 0;
  if (stream->peerVersion() < 220) {
    network_table = new VnSwitchTable();
  } else {
    string kind;
    if (!stream->route(kind, kMaxKindName)) {
      dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table Type form %s .\n", from.c_str());
      return;
    }
    network_table = newSwitchTableOfKind(kind.c_str());
    // The sender writes a sequence number after every kind name.
    if (!stream->route(seqno)) {
      dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table seq# from %s .\n", from.c_str());
      return;
    }
    dprintfx(D_FULLDEBUG, "%s: route seqno %d from stream, rc %d\n", fn, seqno, 1);
  }
  network_table->get_ref(fn);
  dprintfx(D_DAEMON, "Starting inbound route of network table from %s\n", from.c_str());
  const bool has_data = tableKindHasData(*network_table);
  // The order matters: the entries decoded first determine how many record bytes are expected. On
  // failure no ack is sent, so the sender's receive_ack() has nothing to read and its status stays
  // 0.
  if (!decodeSwitchTable(*stream, *network_table) ||
      (has_data && !readSwitchTableData(*stream, *network_table, scaleFactor()))) {
    dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table form %s .\n", from.c_str());
    return;
  }
  stream->skiprecord();
  const std::string sid = network_table->step_id;
  {
    std::string id;
    dprintfx(D_FULLDEBUG, "NTBL: Network Table %s of step %s from %s on connection %s.\n",
             network_table->id(id).c_str(), escapeForLog(sid).c_str(), from.c_str(),
             peerAddress(stream->get_fd()).c_str());
  }
  Startd* sd = Startd::theStartd;
  // The id comes from the peer and is checked for form before the lookup. A step found here
  // carries a reference, released at the end of the branch that uses it.
  StartdStep* step = sd && validStepId(sid) ? sd->Starters.getEntry(sid) : nullptr;
  dprintfx(D_FULLDEBUG, "@@@ NetworkTableCmd inbound from %s for stepid %s\n", from.c_str(),
           escapeForLog(sid).c_str());
  // From here ack holds the local outcome: -1 step unknown, 1 table taken, 2 duplicate, 3 refused.
  // Only 1 passes the table on to the step.
  if (!step) {
    dprintfx(D_ALWAYS, "NTBL: Network Table for Step %s , which does not exist, received from %s.\n",
             escapeForLog(sid).c_str(), from.c_str());
    ack = -1;
  } else if (!step->isNeighbor(hostname)) {
    // Tables are taken only from the node daemons next to this one in the
    // step's tree; the step itself goes on.
    dprintfx(D_ALWAYS,
             "NTBL: Network Table for Step %s from %s refused (reason 28): not a node of its tree next to this one.\n",
             sid.c_str(), from.c_str());
    ack = 3;
  } else {
    ack = 1;
    {
      std::unique_lock<std::shared_mutex> lk(step->_stepLock);
      // Tables left from before a migration are removed before the new one is handed on, otherwise
      // the step would hold both. The step lock is released first, so the unload runs without it.
      // The flag is reset last, after which further tables skip this.
      if (step->clear_switch_data_for_migration) {
        lk.unlock();
        step->unloadSwitchTables();
        step->clearNetworkTableList(true);
        step->clear_switch_data_for_migration = 0;
      }
    }
    // Tests and records the sequence number in one call: 0 is new, 1 already seen, anything else
    // means the sender is not known to the step, which rejects the job. If an ack is lost and the
    // table is sent again, the second arrival gets 1 and is acknowledged without being delivered
    // twice.
    const int rc = step->checkAndMarkSequence(hostname, seqno);
    if (rc == 1) {
      dprintfx(D_ALWAYS, "%s: WARN: the %d network table transaction is duplicated!\n", fn, seqno);
      ack = 2;
    } else if (rc != 0) {
      dprintfx(D_ALWAYS, "%s: Error: Can't find machine %s\n", fn, from.c_str());
      ack = 3;
      step->rejectJob(28, hostname);
      dprintfx(D_ALWAYS, "%s: Error: reject the job due to sequence check failure\n", fn);
    }
    if (ack == 1) {
      // Level 0 has no parent, so its senders are logged as children. The result chooses the log
      // text and nothing else.
      const bool from_parent = step->_level > 0 && VnMachine::nameCompare(step->_parent_node.c_str(), hostname.c_str()) == 0;
      dprintfx(D_FULLDEBUG, from_parent ? "NTBL: Network Table for Step %s received from parent %s.\n"
                                        : "NTBL: Network Table for Step %s received from child %s.\n",
               sid.c_str(), from.c_str());
      step->receiveHierarchicalNTBLLater(hostname, network_table);
    }
    StarterTable::stepUnref(step, fn);
  }
  int reply = ack;
  if (reply == 2) dprintfx(D_ALWAYS, "NTBL: WARN: The duplicate transaction is dropped!\n");
  // Outcomes 2 and 3 are answered with 1, so the sender counts the table as delivered and does not
  // send it again. Only -1 reaches it as a failure.
  if (reply >= 2) reply = 1;
  dprintfx(D_DAEMON, "Sending ack %d to %s.\n", reply, from.c_str());
  status = send_ack(reply);
  if (status) dprintfx(D_FULLDEBUG, "NTBL: Successfully sent ack. ack = %d.\n", reply);
  else dprintfx(D_ALWAYS, "NTBL: Cannot send ack. errno  = %d .\n", errno);
  dprintfx(D_DAEMON, "Exiting NetworkTableCmd inbound from %s\n", from.c_str());
}

// ---------------------------------------------------------------- 233

AlertNTBLSourcesOutboundTransaction::AlertNTBLSourcesOutboundTransaction(const std::string& id)
    : OutboundTransAction(NTBLAlertCmd, SockStream, 0, 3, 0), step_id(id) {
  origin = VN_XactStartd;
  destination = VN_XactStartd;
}

void AlertNTBLSourcesOutboundTransaction::do_command() {
  status = 0;
  if (!stream) return;
  stream->encode();
  string id(step_id.c_str());
  // An older peer gets an empty record, without the step id. No ack follows, so status only tells
  // whether the record could be written.
  if (stream->peerVersion() >= 220 && !stream->route(id)) return;
  status = stream->endofrecord(1);
}

int AlertNTBLSourcesOutboundTransaction::reInit(int) {
  ++retry_count;
  // With retry_max at 3, two failures are retried and the third drops the notice. No job is
  // rejected for it.
  return retry_count < retry_max ? RETRY : DEQUEUE;
}

void AlertNTBLSourcesInboundTransaction::senderRefused() {
  const PeerIdentity& id = identity();
  dprintfx(D_ALWAYS, "AlertNTBLSoucres: notice from %s refused: the sender (uid %d) is not a daemon of the cluster.\n",
           escapeForLog(id.host).c_str(), int(id.uid));
}

void AlertNTBLSourcesInboundTransaction::do_command() {
  // Past this only the daemon user; another cluster's node daemon then
  // sends it only for a scale-across step of its own.
  const bool cluster_daemon = sender::allowed(sender::DaemonUser | sender::ClusterDaemon, identity(), machine);
  // First of two checks. An authenticated daemon user from outside the cluster passes only
  // provisionally, because deciding on scale-across needs the step, and its id has not been read
  // yet. The second check follows the lookup.
  if (!cluster_daemon && !(identity().authenticated && sender::isDaemonUser(identity()))) {
    senderRefused();
    status = 0;
    return;
  }
  stream->decode();
  string id;
  // status reflects this read alone. A notice for an unknown step, or from a node that is not the
  // parent, is logged and dropped with status still non-zero.
  status = stream->route(id, kMaxStepId);
  if (!status) {
    dprintfx(D_ALWAYS, "AlertNTBLSoucres: Cannot read Step id. errno = %d\n", errno);
    return;
  }
  stream->skiprecord();
  const std::string sid = id.c_str();
  const std::string from = machine ? machine->name.c_str() : "";
  Startd* sd = Startd::theStartd;
  StartdStep* step = sd && validStepId(sid) ? sd->Starters.getEntry(sid) : nullptr;
  if (!step) {
    dprintfx(D_ALWAYS, "AlertNTBLSoucres: Unable to locate job data for step %s.\n", escapeForLog(sid).c_str());
    return;
  }
  // Another cluster's node daemon is the parent only in a scale-across step's tree.
  if (!cluster_daemon && !isScaleAcrossStepMachine(identity(), machine, step)) {
    senderRefused();
    // This return leaves before the common release at the end, so the lookup's reference is given
    // back here.
    StarterTable::stepUnref(step, "AlertNTBLSourcesInboundTransaction::do_command");
    return;
  }
  // Only the parent of this node in the step's tree declares itself ready.
  if (step->_level > 0 && VnMachine::nameCompare(step->_parent_node.c_str(), from.c_str()) == 0) {
    step->markTargetReady(from);
  } else {
    dprintfx(D_ALWAYS, "AlertNTBLSoucres: notice for step %s from %s refused (reason 28): not the parent of this node.\n",
             sid.c_str(), escapeForLog(from).c_str());
  }
  StarterTable::stepUnref(step, "AlertNTBLSourcesInboundTransaction::do_command");
}

}  // namespace startd
