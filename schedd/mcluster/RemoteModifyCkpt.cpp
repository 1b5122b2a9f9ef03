// RemoteModifyCkpt: the modify relay from the hub to the central manager,
// and the checkpoint relay from the hub to the job's job-queue daemon.
#include "schedd/mcluster/RemoteModifyCkpt.h"

#include <cerrno>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/CkptParms.h"
#include "lib/model/CmdParms.h"
#include "lib/model/Elements.h"
#include "lib/model/RemoteCmdParms.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnModifyParms.h"
#include "lib/net/VnStream.h"
#include "lib/process/CommandStamp.h"
#include "lib/process/RelayedRequester.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/InboundTransAction.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {

// The most one reply list may take on the wire.
constexpr long kMaxListBytes = 1L << 20;

// One routed element read into `out`: an integer list, or texts (a string
// list or a value list of texts); false when it is none of them or longer
// than `max`.
template <class T>
bool readList(VnStream& s, std::vector<T>& out, int max) {
  // Texts are appended to out while they are checked, so a list refused at its third element
  // leaves the first two behind. A caller must clear out before it tries again, as readLists does.
  Element* e = nullptr;
  // The byte limit bounds the decoding itself, before any count can be checked. It is reset
  // whether or not the decoding worked, because the same stream goes on to carry the next list.
  s.limitInput(kMaxListBytes);
  const bool routed = Element::route_decode(s, e) && e;
  s.limitInput(-1);
  bool ok = false;
  if (routed) {
    if constexpr (std::is_same_v<T, int>) {
      Vector<int> v(0, 5);
      // Exactly max entries pass, and one more is refused before anything is copied. With
      // kMaxListed as max, 1024 integers are taken and 1025 are not.
      ok = e->to_vector(v) && v.count <= max;
      for (int i = 0; ok && i < v.count; ++i) out.push_back(v.rep[i]);
    } else if (auto* list = dynamic_cast<ValueList*>(e)) {
      ok = list->size() <= max;
      for (int i = 0; ok && i < list->size(); ++i) {
        // An element that is not a text makes the cast null, which ends the loop and fails the
        // whole list.
        auto* t = dynamic_cast<StringElement*>((*list)[i]);
        ok = t != nullptr;
        if (ok) out.emplace_back(t->value.c_str(), t->value.length());
      }
    } else {
      Vector<string> v(0, 5);
      ok = e->to_vector(v) && v.count <= max;
      for (int i = 0; ok && i < v.count; ++i) out.emplace_back(v.rep[i].c_str());
    }
  }
  Element::discard(e);
  return ok;
}

}  // namespace

ModifyCmdOutboundTransaction::ModifyCmdOutboundTransaction(CmdParms* parms)
    : RemoteParmsOutboundTransaction(JobModifyCmd, parms) {}

// Reads the record that follows a nonzero acknowledgement, in the order of the wire. It stops at
// the first list that fails, and the caller must then give up the attempt, as the position in the
// stream is no longer known.
bool ModifyCmdOutboundTransaction::readLists() {
  ints.clear();
  strings.clear();
  more_strings.clear();
  if (!readList(*stream, ints, kMaxListed) || !readList(*stream, strings, kMaxListed)) return false;
  // A central manager of version 150 or later sends a second text list.
  if (stream->knownPeerVersion() >= 150 && !readList(*stream, more_strings, kMaxListed)) return false;
  (void)stream->skiprecord();
  return true;
}

// Two values carry the outcome. status tells whether the exchange is complete, 0 leaving the
// request to reInit for another attempt. transaction_rc is the code for the waiting command, 0 for
// accepted and -2 for refused; the -1 of a broken exchange comes with status 0 and is reset when
// the next attempt starts.
void ModifyCmdOutboundTransaction::do_command() {
  dprintfx(D_MCLUSTER, "(VODEVA)ModifyCmdOutbound::do_command: Sending modify request to CM.\n");
  transaction_rc = 0;
  status = 0;
  int ack = 0;
  if (!exchange("ModifyCmdOutbound", ack)) {
    transaction_rc = -1;
    return;
  }
  dprintfx(D_MCLUSTER, "(VODEVA) ModifyCmdOutbound::do_command: Received ack = %d.\n", ack);
  if (ack != 0) {
    transaction_rc = -2;
    // A refusal counts only when its reasons could be read. Unreadable lists turn the -2 into -1
    // and leave status at 0, so the whole request is sent again.
    if (!readLists()) {
      dprintfx(D_ALWAYS, "(VODEVA)ModifyCmdOutbound: The central manager's reply lists cannot be read.\n");
      transaction_rc = -1;
      return;
    }
  }
  // The central manager has answered, so the request is finished: a refusal is as final as an
  // acceptance and is not retried.
  status = 1;
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  std::string text;
  if (transaction_rc == -2) {
    dprintfx(D_ALWAYS,
             "(VODEVA)ModifyCmdOutbound: Received an ack Received an ack indicating an error from CM. transaction_rc "
             "= %d\n",
             transaction_rc);
    std::string codes;
    // The codes 3 and 17 become "3 17". They go to the log alone, while the waiting command gets
    // the texts.
    for (int c : ints) codes += (codes.empty() ? "" : " ") + std::to_string(c);
    dprintfx(D_MCLUSTER, "(VODEVA)ModifyCmdOutbound: The central manager's codes: %s.\n", codes.c_str());
    // A line end is added only where one is missing, so "a\n" and "b" give two lines, and an empty
    // text gives a blank one.
    for (const std::vector<std::string>* list : {&strings, &more_strings})
      for (const std::string& s : *list) text += s + (s.empty() || s.back() != '\n' ? "\n" : "");
  } else {
    dprintfx(D_MCLUSTER, "(VODEVA)ModifyCmdOutbound: Received an ack indicating the command has been sent to CM.\n");
    text = "The remote command has been sent to the central manager in cluster " +
           escapeForLog(std::string(rp.remote_cluster.c_str())) + ".\n";
  }
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_LOCAL_SCHEDD, RemoteCmd, transaction_rc, text);
}

int ModifyCmdOutboundTransaction::reInit(int) {
  // The count goes up before the test. With retry_max at 3, the first three failures return RETRY
  // and the fourth falls through with retry_count at 4, which is the number of attempts the log
  // names.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "(VODEVA)ModifyCmdOutbound: Tried to send remote request to CM %d times. Giving up.\n",
           retry_count);
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const std::string msg = "RemoteCmd: 6317-849 The Schedd failed to send the remote command to the central manager "
                          "in cluster " +
                          escapeForLog(std::string(rp.remote_cluster.c_str())) + ".\n";
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -1, msg);
  return DEQUEUE;
}

// ---- 94: the checkpoint relay to the job's job-queue daemon

namespace {

// Names taken from the request pass through here before they go into a log line or a reply. The
// length goes along with the pointer, so a zero byte inside the text does not cut it short.
std::string logText(const string& s) { return escapeForLog(std::string(s.c_str(), s.length())); }

}  // namespace

CkptCmdOutboundTransaction::CkptCmdOutboundTransaction(CkptParms* parms)
    : RemoteParmsOutboundTransaction(CkptOrderCmd, parms) {}

void CkptCmdOutboundTransaction::do_command() {
  // The constructor takes nothing but CkptParms, which is what makes this downcast from the base's
  // parameter pointer hold, here and in reInit.
  auto* p = static_cast<CkptParms*>(cmdparms);
  dprintfx(D_MCLUSTER, "(VODEVA)CkptCmdOutboundTransaction::do_command: %s Sending checkpoint order (%s).\n",
           logText(p->step_id).c_str(), p->typeName());
  transaction_return_code = 0;
  status = 0;
  int ack = 0;
  if (!exchange("CkptCmdOutbound", ack)) {
    dprintfx(D_ALWAYS, "(VODEVA)CkptCmdOutbound: %s Could not send ckpt parms for checkpoint order, errno=%d.\n",
             logText(p->step_id).c_str(), errno);
    transaction_return_code = -1;
    return;
  }
  // Reading an acknowledgement completes the relay; its value is logged and does not change the
  // code sent below.
  status = 1;
  dprintfx(D_MCLUSTER, "(VODEVA) CkptCmdOutboundTransaction::do_command: Received ack = %d.\n", ack);
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  // A request that waits hears from the job's daemon when the checkpoint
  // has ended.
  if (p->wait_option != CkptParms::NO_WAIT) return;
  dprintfx(D_MCLUSTER,
           "(VODEVA)CkptCmdOutboundTransaction: SendReturnData to send  return data to the local inboundSchedd. "
           "OrigHostName = %s, SocketPort = %d, cluster name = %s, transaction_return_code = %d\n",
           logText(rp.orig_host_name).c_str(), rp.socket_port, logText(rp.orig_cluster_name).c_str(),
           transaction_return_code);
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, RemoteCmd, 0,
                               "The remote command has been sent to the Schedd in cluster " +
                                   logText(rp.remote_cluster) + ".\n");
}

int CkptCmdOutboundTransaction::reInit(int) {
  auto* p = static_cast<CkptParms*>(cmdparms);
  ++retry_count;
  dprintfx(D_ALWAYS, "(VODEVA)CkptCmdOutboundTransaction::reInit: %s Unable to send checkpoint request.\n",
           logText(p->step_id).c_str());
  if (retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS,
           "(VODEVA)CkptCmdOutboundTransaction::reInit: %s Tried to send remote request to Schedd %d times. Giving "
           "up.\n",
           logText(p->step_id).c_str(), retry_count);
  // The failure is reported whatever the wait option is, unlike the success in do_command: no
  // daemon has acknowledged the order, so none can be counted on to answer a waiting request
  // later.
  transaction_return_code = -1;
  const RemoteCmdParms& rp = *cmdparms->remote_cmd_parms;
  const std::string msg = "CkptCmd: 6381-839 Request to checkpoint job step " + logText(p->step_id) +
                          " failed because the checkpoint order cannot be sent to the Schedd on node " +
                          logText(rp.remote_inbound_schedd) + ".\n";
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  // The waiting command sees -9, while the member transaction_return_code holds -1.
  remotecmd::sendCmdReturnData(rp, remotecmd::CMD_FROM_REMOTE_SCHEDD, RemoteCmd, -9, msg);
  return DEQUEUE;
}

// The checks themselves are in relayed::requester; this adds the cluster whose key must match and
// the words that open a log line. Without a daemon object a null cluster is passed.
bool remoteckpt::relayedRequester(InboundTransAction& t, CmdParms& p, PeerIdentity& as) {
  VxDaemon* d = VxDaemon::theVxDaemon;
  return relayed::requester(t, p, d ? d->my_cluster : nullptr, "(VODEVA)ScheddCkptOrderInbound: A checkpoint order", as);
}

}  // namespace schedd
