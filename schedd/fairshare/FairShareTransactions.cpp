// FairShareTransactions: the fair-share data of the job-queue daemon.
#include "schedd/fairshare/FairShareTransactions.h"

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/FairShare.h"
#include "lib/model/FairShareHashtable.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "schedd/core/VxDaemon.h"

namespace schedd {

namespace {

// `fn` may be null, which selects the message without a caller's name; the destructor of the send
// transaction calls it that way. An unchanged interval returns early, so the log shows real
// changes only.
void adoptInterval(const char* fn, int interval) {
  // Read once, so that the comparison and the logged old value agree even if another thread stores
  // an interval in between.
  int old = FairShare::fair_share_interval.load();
  if (interval == old) return;
  if (fn)
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
             "consistent with the CM.\n",
             fn, old, interval);
  else
    dprintfx(D_ALWAYS,
             "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
             "consistent with the CM.\n",
             old, interval);
  FairShare::fair_share_interval = interval;
}

void traceCount() {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n",
           SendFairShareDataOutboundTransaction::cur_total_transactions.load());
}
}  // namespace

// With fair share off and the interval at 1800, an answer of 3600 stores 3600, switches fair share
// on and then looks at the waiting table. An answer of 0 returns before that table, which keeps
// its flag. A negative answer changes neither value, but while fair share is on it still lets
// waiting data be queued.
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
    if (!FairShare::isOn) return;
  } else {
    adoptInterval(fn, interval);
    if (!FairShare::isOn) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
      FairShare::isOn = 1;
    }
  }
  VxDaemon* d = VxDaemon::theVxDaemon;
  FairShareHashtable* own = d ? d->globalScheddFairShareHashtable : nullptr;
  // The flag marks data the manager has not yet confirmed. Passing false keeps the table with the
  // daemon, so the transaction must not delete it.
  if (own && own->wait_to_be_sent) queueFairShareData(*d, own, false);
}

void queueFairShareData(VxDaemon& d, FairShareHashtable* table, bool own_table) {
  auto* t = new SendFairShareDataOutboundTransaction(table, own_table);
  if (d.queueNegotiator(t)) return;
  // The destructor is protected, so the object is ended through its reference count: raising and
  // dropping it runs the destructor with `return_code` still -1, the same cleanup as for a failed
  // send.
  t->get_ref("queueFairShareData");
  t->rel_ref("queueFairShareData");  // never queued: gone
}

// --- a step's data into the table and to the central manager ---

void gatherFairShareData(VxDaemon& d, FairShareHashtable* data, bool tell_cm, const char* label) {
  if (!data) return;
  FairShareHashtable* own = d.globalScheddFairShareHashtable;
  // `data` already belongs to this function, so every way out must either delete it or hand it on
  // to a transaction.
  if (!own) {
    delete data;
    return;
  }
  // On disk before the central manager hears of it: a restart loses no
  // data the manager was told of.
  own->addAndUpdate(data, label);
  if (!tell_cm) {
    delete data;
    return;
  }
  // `data` must not be touched after this call: the transaction owns it, and a refused one has
  // deleted it before the call returns.
  queueFairShareData(d, data, true);
}

// --- fair-share data to the central manager ---

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table,
                                                                           bool own_table)
    : OutboundTransAction(SendFairShareDataCmd, SockStream),
      waitToBeSentFairShareHashtable(table),
      owns_table(own_table) {
  origin = VN_XactSchedd;
  destination = VN_XactCM;
  // The flag goes up at construction, before the queue can refuse the transaction, so unsent data
  // stays marked. The exchange returns the former value, which limits the message to the change
  // from false to true. An owned table gets no flag, since it does not outlive its transaction.
  if (table && !own_table && !table->wait_to_be_sent.exchange(true))
    dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true", table->name.c_str());
  ++cur_total_transactions;
  traceCount();
}

// The outcome is judged here because every transaction passes this point, whether it was answered,
// failed midway or was never queued. A positive `return_code` is the manager's interval, so 1800
// means accepted and is adopted as the local interval; 0 means fair share is off there; a negative
// value means no usable answer.
SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
  FairShareHashtable* t = waitToBeSentFairShareHashtable;
  // This pointer borrows the table's own string, so it must not be used once an owned table is
  // deleted below.
  const char* name = t ? t->name.c_str() : "";
  if (return_code > 0) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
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
    delete t;
  } else if (t && return_code > 0) {
    // Lowered only after a positive answer. After 0 or a failure the flag stays up, and a later
    // applyFairShareAnswer can queue the table again.
    t->wait_to_be_sent = false;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
  }
  --cur_total_transactions;
  traceCount();
}

void SendFairShareDataOutboundTransaction::do_command() {
  static const char* fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
  // Set before anything can fail, so that each early return below reaches the destructor as a
  // failed send.
  return_code = -1;
  FairShareHashtable* t = waitToBeSentFairShareHashtable;
  if (!t) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
    status = 1;
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn, t->name.c_str());
  stream->encode();
  // routeTableName also fills in the name when the stream is decoding, as the restore order uses
  // it, so it is given a copy instead of the table's own name.
  string name = t->name;
  status = FairShareHashtable::routeTableName(*stream, name, fn) && t->route(*stream);
  if (!status) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
             t->name.c_str());
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
  status = stream->endofrecord(1);
  if (!status) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
  stream->decode();
  // The answer goes into a local first and reaches `return_code` only if the read succeeded; a
  // broken read leaves -1 in place.
  int rc = -1;
  status = stream->route(rc);
  if (status) stream->skiprecord();
  if (status) {
    return_code = rc;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, return_code);
  } else {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
  }
}

// --- the central manager's table orders ---

void FairShareOrderInboundTransaction::set_thread_control() { fwork::loseControl(); }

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
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, order ? order : "");
  dprintfx(D_TRACE, "@@@ FairShareOrderCmd fairshare %s\n", order ? order : "");
  FairShareHashtable* own = d ? d->globalScheddFairShareHashtable : nullptr;
  if (fair_share_order == 1) {
    string name;
    int rc = FairShareHashtable::routeTableName(*stream, name, fn);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
             name.c_str(), rc);
    // The whole table is received into a separate object before the daemon's table is locked or
    // cleared. A transfer that breaks off therefore leaves the daemon's data as it was and is
    // answered with -1.
    FairShareHashtable* received = new FairShareHashtable(name.c_str());
    if (!rc || !received->route(*stream)) {
      delete received;
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive the restore table from the CM.\n", fn);
      status = send_ack(-1);
      return;
    }
    if (own) {
      // Clearing and refilling share one write lock, so that no other holder of the lock finds the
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
  stream->skiprecord();
  // The changed table is on disk before the order is answered.
  if (own && (fair_share_order == 0 || fair_share_order == 1)) own->update_all(fn, 0);
  status = send_ack(0);
  if (!status) dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
}

}  // namespace schedd
