// RemoteQueryRelays: a query from another cluster, carried to where it is
// answered here, and its answer back.
#include "schedd/mcluster/RemoteQueryRelays.h"

#include <cstdio>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CmdParms.h"
#include "lib/config/VnConfig.h"
#include "lib/model/Context.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/process/SubmitReturn.h"
#include "lib/process/VnNetProcess.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {

// Each read of a relay's exchange; six attempts and their back-off stay
// within the hub's wait for the outcome (RemoteCommandHub.cpp), so that a
// silent peer is answered by the relay itself.
constexpr int kStreamTimeoutMs = 15000;
// Retries after the first attempt: a job query three, the others five.
constexpr int kJobRetries = 3;
constexpr int kRetries = 5;
// The ending integer of an answer.
constexpr int kEndingValue = 9;

// Whom a query is asked of, in the texts.
const char* peerWord(int command) {
  // A job query has two possible peers because queueRelay sends it to the job-queue daemon of a
  // named host, or to the central manager when there is no such host.
  return command == QueryJobsCmd ? "Schedd or CM" : command == QueryMClusterCmd ? "Schedd" : "central manager";
}

// The version text a multicluster query answers with.
std::string versionText() {
  // snprintf cuts the text at 511 characters, which stays well below the 4096 the reading side
  // allows.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s  %s  %s  %s  %d\n", VARN_RELEASE, "varnock", VARN_BUILD_DATE,
                VARN_BUILD_PLATFORM, VN_PROTOCOL_VERSION);
  return buf;
}

// Peers of a version above this one get (and send) the version text.
constexpr int kVersionTextSince = 131;
// Remote clusters with this flag bit are neither counted nor shown.
constexpr int kHiddenCluster = 0x10;

// The word of a query's objects in 6317-859.
const char* objectWord(int command) { return command == QueryClustersCmd ? "Cluster" : "Machine"; }

// The general relay, encode and decode set the same routing flags, so that the objects have one
// form on the wire and in the bytes handed on. A change here affects all three.
void routeForAnswer(VnStream& s, int command) { s.routeFlag(VN_XactSchedd, VN_XactSchedd, command); }

}  // namespace

// ---- the reply

QueryReturnData::~QueryReturnData() {
  // Each entry of objects holds one reference under this name, taken in add or in decode, and
  // gives it back here.
  for (Context* c : objects) c->rel_ref("QueryReturnData");
}

// Decides which objects belong in an answer of this kind. A machine query takes groups as well as
// machines, and an unknown kind takes nothing. A new relayed query needs a case here as well as in
// remotequery::relays, else add drops its objects and decode refuses them.
bool QueryReturnData::holds(Element* e) const {
  switch (kind) {
    case QueryClustersCmd: return dynamic_cast<VnCluster*>(e) != nullptr;
    case QueryMachinesCmd: return dynamic_cast<VnMachineGroup*>(e) != nullptr || dynamic_cast<VnMachine*>(e) != nullptr;
    case QueryMachineGroupCmd: return dynamic_cast<VnMachineGroup*>(e) != nullptr;
    case QueryJobQueueSummaryCmd: return dynamic_cast<JobSummary*>(e) != nullptr;
    case QueryJobsCmd: return dynamic_cast<Job*>(e) != nullptr;
    case QueryMClusterCmd: return dynamic_cast<VnMCluster*>(e) != nullptr;
    case QueryClassesCmd: return dynamic_cast<VnClass*>(e) != nullptr;
    default: return false;
  }
}

// Returns false only when the reply is full. An object of another kind is dropped with true, so
// the reader carries on with the next one instead of failing the answer.
bool QueryReturnData::add(Element* e) {
  auto* c = dynamic_cast<Context*>(e);
  if (!c || !holds(e)) return true;
  if (static_cast<int>(objects.size()) >= kMaxObjects) return false;
  c->get_ref("QueryReturnData");
  objects.push_back(c);
  return true;
}

// Lays the reply out as decode reads it: the five lists of a class query, the objects, the version
// text if there is one, then the ending integer. A reply with nothing in it becomes the empty
// string, and so does one that fails to encode.
std::string QueryReturnData::encode() const {
  const bool lists = kind == QueryClassesCmd;
  // A class reply is written even without objects, since its lists may still hold something.
  if (objects.empty() && version.empty() && !lists) return "";
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    routeForAnswer(out, kind);
    bool ok = true;
    if (lists) {
      // Routing writes only; the lists stay as they are.
      auto& self = const_cast<QueryReturnData&>(*this);
      ok = out.route(self.class_names) && out.route(self.max_slots) && out.route(self.free_slots) &&
           out.route(self.class_constraints) && out.route(self.config_class_names);
    }
    for (Context* c : objects) ok = ok && Element::route_encode(out, c);
    // The version has to come before the ending integer, because decode stops at the first integer
    // it meets.
    if (!version.empty()) {
      Element* v = Element::allocate_string(version.c_str());
      ok = ok && Element::route_encode(out, v);
      Element::discard(v);
    }
    Element* end = Element::allocate_int(kEndingValue);
    ok = ok && Element::route_encode(out, end);
    Element::discard(end);
    // The flush must succeed before buf is read, and the block ends the stream's life before the
    // bytes are copied out.
    if (!ok || !out.xdrbuf_flush()) return "";
  }
  return std::string(buf.dptr ? buf.dptr : "", static_cast<size_t>(buf.dsize));
}

// Reverses encode. Objects are gathered in a list of their own and join the reply only when the
// ending integer was reached, so a failure leaves objects as it was; the class lists and the
// version may already have changed by then.
bool QueryReturnData::decode(const std::string& bytes) {
  if (bytes.empty()) return true;
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  routeForAnswer(in, kind);
  if (kind == QueryClassesCmd &&
      !(in.route(class_names) && in.route(max_slots) && in.route(free_slots) && in.route(class_constraints) &&
        in.route(config_class_names)))
    return false;
  std::vector<Context*> got;
  bool ok = false;
  // The bound lets one object too many in, on purpose of the test below: with exactly kMaxObjects
  // the loop runs once more and finds the ending integer, while with one more it stops without it
  // and the reply is refused.
  while (static_cast<int>(got.size()) <= kMaxObjects) {
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || !e) {
      Element::discard(e);
      break;
    }
    // The type alone marks the end; the integer's value is not compared with kEndingValue.
    if (e->type() == VN_IntegerType) {
      Element::discard(e);
      ok = true;
      break;
    }
    // A text is accepted only in a multicluster reply. In any other kind it reaches the check of
    // holds and fails the decoding.
    if (e->type() == VN_StringType && kind == QueryMClusterCmd) {
      string v;
      e->to_string(v);
      version.assign(v.c_str(), v.length());
      Element::discard(e);
      continue;
    }
    auto* c = dynamic_cast<Context*>(e);
    if (!c || !holds(e)) {
      Element::discard(e);
      break;
    }
    c->get_ref("QueryReturnData");
    got.push_back(c);
  }
  if (!ok || static_cast<int>(got.size()) > kMaxObjects) {
    for (Context* c : got) c->rel_ref("QueryReturnData");
    return false;
  }
  for (Context* c : got) objects.push_back(c);
  return true;
}

// ---- the relay

RemoteQueryOutboundTransaction::RemoteQueryOutboundTransaction(int command, CmdParms* parms)
    : RemoteParmsOutboundTransaction(command, parms) {
  retry_max = command == QueryJobsCmd ? kJobRetries : kRetries;
}

// The texts of failed attempts pile up in debug_messages and go out with the final reply, even
// when a later attempt succeeds. Those of a job query are only logged.
void RemoteQueryOutboundTransaction::collect(const std::string& text) {
  dprintfx(D_ALWAYS, "(VODEVA) RemoteQueryOutboundTransaction::do_command: %s", text.c_str());
  if (command != QueryJobsCmd) debug_messages += text;
}

// Marks the attempt for a retry with code -5. The next do_command resets the code to 0, so -5
// reaches the waiting command only when the last attempt was the unreadable one.
void RemoteQueryOutboundTransaction::unreadable(const std::string& text) {
  collect(text);
  transaction_rc = -5;
  status = 0;
}

// Ends the relay: with status at 1 there is no further attempt, whatever transaction_rc says.
void RemoteQueryOutboundTransaction::answered(QueryReturnData& reply) {
  status = 1;
  reply.rc = transaction_rc;
  reply.messages = debug_messages;
  sendReply(reply);
}

void RemoteQueryOutboundTransaction::sendReply(QueryReturnData& reply) {
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  dprintfx(D_MCLUSTER, "(VODEVA) RemoteQueryOutboundTransaction: %zu objects of query %d for %s port %d, rc = %d.\n",
           reply.objects.size(), command, escapeForLog(rp.orig_host_name.c_str()).c_str(), rp.socket_port, reply.rc);
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, command, reply.rc, reply.messages, true,
                               reply.encode());
}

// Sends the parameters as one record and turns the stream round for reading; a caller may read
// only after true. Failure sets status to 0 but leaves transaction_rc at 0, and reInit uses that
// to tell a query that was never answered from one whose answer was unreadable.
bool RemoteQueryOutboundTransaction::sendQuery(const std::string& header) {
  stream->setTimeout(kStreamTimeoutMs);
  stream->encode();
  if (!Element::route_encode(*stream, cmdparms)) {
    collect(header + "6317-853 The remote Schedd cannot send parameters to the " + peerWord(command) +
            ". Will Retry.\n");
    status = 0;
    return false;
  }
  if (!stream->endofrecord(1)) {
    collect(header + "6317-854 An error occurred sending endofrecord. Will Retry.\n");
    status = 0;
    return false;
  }
  stream->decode();
  return true;
}

void RemoteQueryOutboundTransaction::do_command() {
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const bool jobs = command == QueryJobsCmd;
  const std::string peer = peerWord(command);
  const std::string header = remotecmd::makeQueryDebugHeader(rp) + ": ";
  transaction_rc = 0;
  dprintfx(D_ALWAYS, "(VODEVA) RemoteQueryOutboundTransaction::do_command: Sending query %d request to the %s.\n",
           command, peer);
  // The control lock is given up until the method returns, so a peer that takes its full 15
  // seconds over a read does not hold up the rest of the daemon.
  fwork::ControlReleased lent;
  if (!sendQuery(header)) return;
  routeForAnswer(*stream, command);
  QueryReturnData reply(command);
  // The answer, bounded as the waiting command's record is.
  stream->limitInput(SubmitReturn::kMaxObjects);
  // read becomes true only at the ending integer. An answer that breaks off or overflows leaves it
  // false, and nothing of it is passed on.
  bool read = false, full = false;
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(*stream, e) || !e) {
      Element::discard(e);
      break;
    }
    if (e->type() == VN_IntegerType) {
      Element::discard(e);
      read = true;
      break;
    }
    if (jobs && dynamic_cast<Job*>(e))
      dprintfx(D_MCLUSTER, "(VODEVA) RemoteQueryOutboundTransaction::do_command: Received Job %s.\n",
               escapeForLog(static_cast<Job*>(e)->job_id.c_str()).c_str());
    // The object numbered kMaxObjects still fits; the next one sets full, and the whole answer is
    // then treated as unreadable instead of being cut short.
    full = !reply.add(e);
    Element::discard(e);
    if (full) break;
  }
  stream->limitInput(-1);
  if (!read) {
    if (full)
      dprintfx(D_ALWAYS, "(VODEVA) RemoteQueryOutboundTransaction::do_command: The answer holds more than %d objects.\n",
               QueryReturnData::kMaxObjects);
    unreadable(header + "6317-859 The " + (jobs ? "Job" : objectWord(command)) + " route from the " + peer +
               " failed. Will retry.\n");
    return;
  }
  (void)stream->skiprecord();
  answered(reply);
}

int RemoteQueryOutboundTransaction::reInit(int) {
  // With retry_max at 3, a job query gives up at the fourth failure; the others, with 5, at the
  // sixth.
  if (++retry_count <= retry_max) return RETRY;
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const bool classes = command == QueryClassesCmd;
  // A code still at 0 means that the last attempt failed before an answer could be judged, which
  // becomes -9. An earlier -5 from that same attempt is kept.
  if (transaction_rc == 0 && !classes) transaction_rc = -9;
  const std::string text = remotecmd::makeQueryDebugHeader(rp) +
                           ": 6317-858 The remote Schedd tried to send the remote request to the " +
                           peerWord(command) + " " + std::to_string(retry_count) + " times. Giving up.\n";
  dprintfx(D_ALWAYS, "%s", text.c_str());
  if (classes) {
    // A plain reply with the collected texts; its code as the last attempt
    // left it (0 when no answer was ever read, -5 after one was unreadable).
    debug_messages += text;
    remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, RemoteCmd, transaction_rc, debug_messages);
    return DEQUEUE;
  }
  // The reply holds no objects, so encode gives an empty string and the waiting command receives
  // just the code and the texts.
  QueryReturnData reply(command);
  reply.rc = transaction_rc;
  reply.messages = debug_messages + text;
  sendReply(reply);
  return DEQUEUE;
}

// ---- the class query

QueryClassesCmdOutboundTransaction::QueryClassesCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryOutboundTransaction(QueryClassesCmd, parms) {}

void QueryClassesCmdOutboundTransaction::do_command() {
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const std::string header = remotecmd::makeQueryDebugHeader(rp) + ": ";
  transaction_rc = 0;
  dprintfx(D_ALWAYS, "(VODEVA)QueryClassesCmdOutboundTransaction::do_command: Sending query classes request to "
           "CM.\n");
  // Declared outside the block because it is filled in two stages: four lists from the central
  // manager without the control lock, then the configured classes with the lock held again.
  QueryReturnData reply(QueryClassesCmd);
  {
    fwork::ControlReleased lent;
    if (!sendQuery(header)) return;
    stream->limitInput(SubmitReturn::kMaxObjects);
    // The lists are read in the order of the wire. The chain stops at the first that fails, and
    // failed keeps its name for the message; null means that all four arrived.
    const char* failed = !stream->route(reply.class_names)      ? "classNames"
                         : !stream->route(reply.max_slots)      ? "maximumSlots"
                         : !stream->route(reply.free_slots)     ? "freeSlots"
                         : !stream->route(reply.class_constraints) ? "classConstraints"
                                                                  : nullptr;
    stream->limitInput(-1);
    if (failed) {
      unreadable(header + "6317-859 The " + failed + " route from the central manager failed. Will retry.\n");
      return;
    }
    (void)stream->skiprecord();
  }
  // The classes of this cluster's configuration (read under the control
  // lock, which guards the configuration).
  if (VnConfig* cfg = VnNetProcess::theConfig)
    for (VnClass* c : cfg->classes) {
      if (!c) continue;
      // The name is recorded even if the object no longer fits into the reply, since the result of
      // add is not looked at.
      reply.config_class_names.insert(c->_name);
      reply.add(c);
    }
  answered(reply);
}

// ---- the multicluster query

void QueryMClusterCmdInboundTransaction::do_command() {
  static const char* const fn = "QueryMClusterCmdInboundTransaction::do_command";
  status = 1;
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!stream) return;
  dprintfx(D_FULLDEBUG, "@@@ QueryMClusterCmd\n");
  // What is shown, with references, gathered under the control lock.
  VnMCluster* mc = d && d->my_cluster && d->my_cluster->multicluster ? d->my_cluster->getMCluster() : nullptr;
  std::vector<VnMCluster*> shown;
  if (mc) {
    for (int i = 0; i < d->my_cluster->mcluster_list.size(); ++i) {
      VnMCluster* r = d->my_cluster->mcluster_list[i];
      // This cluster's own entry is left out here because it is sent first and counted separately
      // below.
      if (!r || r == mc || r->local || (r->flags & kHiddenCluster)) continue;
      r->get_ref(fn);
      shown.push_back(r);
    }
  }
  const std::string version = versionText();
  {
    fwork::ControlReleased lent;
    // The peer reads exactly this many objects. With three remote clusters shown the count is 4,
    // this cluster's entry included; without a multicluster it is 0 and no objects follow.
    int count = mc ? 1 + static_cast<int>(shown.size()) : 0;
    stream->setTimeout(kStreamTimeoutMs);
    stream->encode();
    if (!stream->route(count) || !stream->endofrecord(1)) {
      dprintfx(D_ALWAYS, "RES: VxDaemon::queryMCLusterCommand: Error sending ack\n");
    } else if (count > 0) {
      bool ok = Element::route_encode(*stream, mc);
      for (VnMCluster* r : shown) ok = ok && Element::route_encode(*stream, r);
      if (ok && stream->peerVersion() > kVersionTextSince) {
        string v(version.c_str());
        if (!stream->route(v)) dprintfx(D_ALWAYS, "(VODEVA)%s:  Error sending Schedd version \n", fn);
      }
    }
    // The second record is closed even when the count is 0, because the reading side skips a
    // record after the count in that case too.
    status = stream->endofrecord(1);
  }
  // These references kept the objects alive while the lock was given up. They are released after
  // the block, with the lock held again.
  for (VnMCluster* r : shown) r->rel_ref(fn);
  if (mc) mc->rel_ref(fn);
}

QueryMClusterCmdOutboundTransaction::QueryMClusterCmdOutboundTransaction(CmdParms* parms)
    : RemoteQueryOutboundTransaction(QueryMClusterCmd, parms) {}

void QueryMClusterCmdOutboundTransaction::do_command() {
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const std::string header = remotecmd::makeQueryDebugHeader(rp) + ": ";
  transaction_rc = 0;
  dprintfx(D_ALWAYS, "(VODEVA)QueryMClusterCmdOutboundTransaction::do_command: Sending query mcluster request to "
           "Schedd.\n");
  fwork::ControlReleased lent;
  if (!sendQuery(header)) return;
  int count = 0;
  // The count comes in a record of its own, which must be skipped before the first object can be
  // read. A failure here leaves transaction_rc at 0, so giving up after it reports -9.
  if (!stream->route(count) || !stream->skiprecord()) {
    collect(header + "6317-855 The remote Schedd cannot receive acknowledgement from the Schedd. Will Retry.\n");
    status = 0;
    return;
  }
  QueryReturnData reply(QueryMClusterCmd);
  // A count out of range is final. The code is -5, but the method goes on to answered with an
  // empty reply, and there is no retry as there is for an object that cannot be read.
  if (count < 0 || count > QueryReturnData::kMaxObjects) {
    transaction_rc = -5;
    if (count < 0)
      collect(header + "6317-856 A bad ack (<0) was received while reading the MCluster objects from the Schedd.\n");
    else
      dprintfx(D_ALWAYS, "(VODEVA)QueryMClusterCmdOutboundTransaction::do_command: The Schedd counts %d MCluster "
               "objects; refused.\n", count);
  } else if (count > 0) {
    stream->limitInput(SubmitReturn::kMaxObjects);
    bool ok = true;
    for (int i = 0; ok && i < count; ++i) {
      Element* e = nullptr;
      // An object of another type fails the attempt here, because the count promised that many
      // clusters. The general relay would skip it.
      ok = Element::route_decode(*stream, e) && e && dynamic_cast<VnMCluster*>(e);
      if (ok) reply.add(e);
      Element::discard(e);
    }
    if (ok && stream->peerVersion() > kVersionTextSince) {
      string v;
      // A missing or empty version is only logged; the clusters already read are still sent back.
      if (!stream->route(v, 4096) || v.length() == 0)
        dprintfx(D_ALWAYS, "(VODEVA)QueryMClusterCmdOutboundTransaction::do_command:  Error receiving version\n");
      else reply.version.assign(v.c_str(), v.length());
    }
    stream->limitInput(-1);
    if (!ok) {
      unreadable(header + "6317-859 The VnMCluster route from the Schedd failed. Will retry.\n");
      return;
    }
  }
  (void)stream->skiprecord();
  answered(reply);
}

// ---- the hub's part

bool remotequery::relays(int command) {
  return command == QueryClustersCmd || command == QueryMachinesCmd || command == QueryMachineGroupCmd ||
         command == QueryJobQueueSummaryCmd || command == QueryJobsCmd || command == QueryMClusterCmd ||
         command == QueryClassesCmd;
}

// Tries the bytes out on a temporary reply that is then thrown away. Empty bytes pass for each
// relayed command, as they stand for an answer without objects.
bool remotequery::wellFormed(int command, const std::string& objects) {
  QueryReturnData reply(command);
  return relays(command) && reply.decode(objects);
}

// True means that the waiting command will get or has already got its answer, so it also covers
// the unknown host reported below. False means that nothing was queued and no reply was sent from
// here.
bool remotequery::queueRelay(VxDaemon& d, CmdParms* p, int command) {
  static const char* const fn = "remotequery::queueRelay";
  const RemoteCmdParms& rp = *p->remote_cmd_parms;
  const bool mcluster = command == QueryMClusterCmd;
  VnMachine* target = nullptr;
  if ((command == QueryJobsCmd || mcluster) && rp.target_host.length() > 0) {
    // A job query for a host that is not found keeps a null target and goes to the central
    // manager; a multicluster query in that position is answered with -3.
    target = dynamic_cast<VnMachine*>(Machine::get_machine(rp.target_host.c_str()));
    if (!target && mcluster) {
      // The waiting command hears it; nothing is relayed.
      const std::string text = remotecmd::makeQueryDebugHeader(rp) +
                               ":ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host " +
                               escapeForLog(rp.target_host.c_str()) + " could not be found in cluster " +
                               escapeForLog(rp.remote_cluster.c_str()) + ".\n";
      dprintfx(D_ALWAYS, "%s", text.c_str());
      remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, command, -3, text);
      return true;
    }
  }
  // The multicluster query without a target: this daemon answers it.
  if (mcluster && !target && VnNetProcess::theVnNetProcess)
    target = dynamic_cast<VnMachine*>(Machine::get_machine(VnNetProcess::theVnNetProcess->my_hostname.c_str()));
  // The parameters must carry this cluster's stamp before they are queued; when stamping fails, no
  // transaction is made.
  if (!remotecmd::stampFor(*p, command, remotecmd::localCluster(d))) return false;
  RemoteQueryOutboundTransaction* t = mcluster                    ? new QueryMClusterCmdOutboundTransaction(p)
                                      : command == QueryClassesCmd ? new QueryClassesCmdOutboundTransaction(p)
                                                                   : new RemoteQueryOutboundTransaction(command, p);
  t->origin = VN_XactSchedd;
  // This reference keeps the transaction alive across the queueing, however that ends, until the
  // release at the bottom.
  t->get_ref(fn);
  bool queued = false;
  if (target) {
    t->destination = VN_XactSchedd;
    MachineQueue* q = target->schedd_queue();
    // A machine without a queue counts as not queued, the same as a queue that refuses the
    // transaction.
    queued = q && q->enqueue(t);
  } else {
    t->destination = VN_XactCM;
    queued = d.queueNegotiator(t) != 0;
  }
  if (!queued) dprintfx(D_ALWAYS, "(VODEVA) %s: The query %d cannot be queued.\n", fn, command);
  t->rel_ref(fn);
  return queued;
}

}  // namespace schedd
