// FairShareTransactions: the fair-share exchange with the central manager.
#include "schedd/FairShareTransactions.h"

#include "lib/model/FairShare.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/trans/AllCommands.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"
#include "schedd/VxDaemon.h"

namespace {
// Keeps this daemon's fair-share switch, interval and table in step with the central manager.
// applyFairShareAnswer acts on the interval the manager reported and queues the daemon's table
// while its data still waits. The send transaction writes the table's name and entries, reads one
// integer back, and leaves the effect of that integer to its destructor. Orders from the manager
// come the other way and clear or replace the daemon's table. The switch and the interval are
// process-wide, and both applyFairShareAnswer and the send destructor write them.
constexpr unsigned long long kFairShare = D_FAIRSHARE;
constexpr int kTableNameSpec = 108001;  // VN_VarFairShareHashtableName
constexpr int kMaxEntries = 1 << 20;

// The table: its name under its specification number, then its entries
// (the count and each entry's name).
int routeTableName(VnStream& s, string& name, const char* fn) {
  int spec = kTableNameSpec;
  // While encoding, spec keeps 108001 and the comparison holds. While decoding, route overwrites
  // spec, and a different number ends the chain before the name is read.
  int ok = s.route(spec) && spec == kTableNameSpec && s.route(name, 1024);
  if (ok)
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name",
             static_cast<long>(kTableNameSpec), fn);
  else
    dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
             "table_name", static_cast<long>(kTableNameSpec), fn);
  return ok;
}

int encodeEntries(VnStream& s, FairShareHashtable& t) {
  // The count and the names go out under one hold of the lock. An insert between them would leave
  // the receiver with a count that does not match the names that follow.
  t.table_lock.pr();
  int n = static_cast<int>(t.table.size());
  int ok = s.route(n);
  for (auto it = t.table.begin(); ok && it != t.table.end(); ++it) {
    string key = it.key();
    ok = s.route(key, 1024);
  }
  t.table_lock.v();
  return ok;
}

int decodeEntries(VnStream& s, FairShareHashtable& t) {
  int n = 0;
  // The count comes from the peer, so a negative one or one above 1,048,576 is refused before the
  // loop; 0 succeeds with an empty table. A failure midway leaves the names read so far in t, so
  // the caller must discard it.
  if (!s.route(n) || n < 0 || n > kMaxEntries) return 0;
  for (int i = 0; i < n; ++i) {
    string key;
    if (!s.route(key, 1024)) return 0;
    // The record carries names alone, so each entry is stored with a null object.
    t.table.insert(key, nullptr);
  }
  return 1;
}

void adoptInterval(const char* fn, int interval) {
  if (interval == FairShare::fair_share_interval) return;
  // The send destructor passes a null fn, which selects the message without a caller's name.
  if (fn)
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
             "consistent with the CM.\n",
             fn, FairShare::fair_share_interval, interval);
  else
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
             "consistent with the CM.\n",
             FairShare::fair_share_interval, interval);
  FairShare::fair_share_interval = interval;
}
}  // namespace

void applyFairShareAnswer(const char* fn, int interval) {
  if (interval == 0) {
    if (FairShare::isOn) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
      FairShare::isOn = 0;
    }
    return;
  }
  if (interval < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
    // A negative interval changes neither the switch nor the interval. If fair share is on,
    // control still goes on to queue the waiting data.
    if (!FairShare::isOn) return;
  } else {
    adoptInterval(fn, interval);
    if (!FairShare::isOn) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
      FairShare::isOn = 1;
    }
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  // Passing false keeps the transaction from deleting the daemon's table. The waiting flag is not
  // cleared here but when a send ends with an answer above 0, so data that failed to go out is
  // queued again at a later answer.
  if (d && d->fairshare_wait_to_be_sent && d->globalScheddFairShareHashtable)
    d->queueNegotiator(new SendFairShareDataOutboundTransaction(d->globalScheddFairShareHashtable, false));
}

// --- fair-share data to the central manager ---

int SendFairShareDataOutboundTransaction::cur_total_transactions = 0;

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table,
                                                                           bool own_table)
    : OutboundTransAction(SendFairShareDataCmd, SockStream),
      waitToBeSentFairShareHashtable(table),
      owns_table(own_table) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  ++cur_total_transactions;
  dprintfx(kFairShare, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
           cur_total_transactions);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
  FairShareHashtable* t = waitToBeSentFairShareHashtable;
  const char* name = t ? t->name.c_str() : "";
  // return_code holds the outcome: above 0 it is the manager's interval (an answer of 600 makes
  // fair_share_interval 600), 0 means fair share is off there, and -1 means no answer was read,
  // also when do_command never ran.
  if (return_code > 0) {
    dprintfx(kFairShare, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
    adoptInterval(nullptr, return_code);
  } else if (return_code == 0) {
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share "
             "Scheduling is turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
             name);
    FairShare::isOn = 0;
  } else {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
  }
  if (owns_table) {
    // name points into the table, so the delete has to come after the messages above that print
    // it.
    delete t;
  } else if (return_code > 0) {
    if (VxDaemon* d = VxDaemon::theVxDaemon) d->fairshare_wait_to_be_sent = false;
    dprintfx(kFairShare, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
  }
  --cur_total_transactions;
  dprintfx(kFairShare, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
           cur_total_transactions);
}

void SendFairShareDataOutboundTransaction::do_command() {
  static const char* fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
  // Reset on each run, so that a repeated run that fails is not judged by the answer to an earlier
  // one.
  return_code = -1;
  FairShareHashtable* t = waitToBeSentFairShareHashtable;
  if (!t) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
    status = 1;
    return;
  }
  dprintfx(kFairShare, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn, t->name.c_str());
  stream->encode();
  string name = t->name;
  status = routeTableName(*stream, name, fn) && encodeEntries(*stream, *t);
  if (!status) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
             t->name.c_str());
    return;
  }
  dprintfx(kFairShare, "FAIRSHARE: %s: Send endofrecord\n", fn);
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
    return;
  }
  dprintfx(kFairShare, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
  stream->decode();
  int rc = -1;
  status = stream->route(rc);
  if (status) stream->skiprecord();
  if (status) {
    // Copied from rc only after the answer was read, so a failed read leaves -1 and the destructor
    // reports a failed send.
    return_code = rc;
    dprintfx(kFairShare, "FAIRSHARE: %s: return_code from CM = %d\n", fn, return_code);
  } else {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
  }
}

// --- the central manager's table orders ---

void FairShareOrderInboundTransaction::do_command() {
  static const char* fn = "virtual void FairShareOrderInboundTransaction::do_command()";
  VxDaemon* d = VxDaemon::theVxDaemon;
  stream->decode();
  if (!stream->route(fair_share_order)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
    status = send_ack(-1);
    return;
  }
  const char* order = FairShare::orderName(fair_share_order);
  dprintfx(kFairShare, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, order ? order : "");
  dprintfx(D_TRACE, "@@@ FairShareOrderCmd fairshare %s\n", order ? order : "");
  FairShareHashtable* own = d ? d->globalScheddFairShareHashtable : nullptr;
  if (fair_share_order == 1) {
    string name;
    int rc = routeTableName(*stream, name, fn);
    dprintfx(kFairShare, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
             name.c_str(), rc);
    FairShareHashtable* received = new FairShareHashtable(name.c_str());
    // The whole table is read into a private one before the daemon's own is touched. A broken
    // transfer therefore costs only the private table: the manager gets -1 and the daemon's
    // entries stay as they were.
    if (!rc || !decodeEntries(*stream, *received)) {
      delete received;
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive the restore table from the CM.\n", fn);
      status = send_ack(-1);
      return;
    }
    if (own) {
      // Clearing and adding share one write lock, so that no other holder of the lock finds the
      // table empty between the two steps.
      own->write_lock(fn, __PRETTY_FUNCTION__, __LINE__);
      own->do_clear(fn, 0);
      own->do_add(received, fn);
      own->release(fn, __PRETTY_FUNCTION__, __LINE__);
    }
    delete received;
  } else if (fair_share_order == 0 && own) {
    own->write_lock(fn, __PRETTY_FUNCTION__, __LINE__);
    own->do_clear(fn, 0);
    own->release(fn, __PRETTY_FUNCTION__, __LINE__);
  }
  // Reached by every order that did not fail above, including a value other than 0 and 1 or a
  // daemon without a table: these change nothing and are still answered with 0.
  stream->skiprecord();
  status = send_ack(0);
  if (!status) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
}
