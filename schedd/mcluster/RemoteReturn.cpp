// RemoteReturn: an inbound daemon's texts for the submitter of a job it
// received, back to the outbound daemon that sent it.
#include "schedd/mcluster/RemoteReturn.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/process/SubmitReturn.h"
#include "lib/process/SenderRules.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "lib/trans/OutboundTransAction.h"

namespace schedd {

namespace remotereturn {

namespace {

// Keeps a process-wide table of the jobs being sent, keyed by job id, and moves progress texts
// between daemons around it. On the sending side relayText() queues a one-attempt transaction and
// blocks on a Done shared with it, which the transaction's destructor sets. On the receiving side
// the inbound transaction reads the record, asks takeText() whether the table admits it, posts it
// for the submitter and acknowledges. A text is admitted only while a SendingTo for that job holds
// an entry, so that object must live around the whole exchange.
constexpr int kStreamTimeoutMs = 10000;
constexpr int kMaxJobIdBytes = 1024;

// The jobs being sent now: the inbound daemon each goes to and the texts
// taken from it so far.
struct Sending {
  std::string host;
  int texts = 0;
};
// Guards the table and the counts in its entries; hold it for every use of sending().
std::mutex& sendingLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Sending>& sending() {
  static std::map<std::string, Sending> s;
  return s;
}

// Whether a text for `job_id` from `host` is taken now (and counted).
bool takeText(const std::string& job_id, const std::string& host, std::string& why) {
  // One lock spans lookup, checks and count, so two texts arriving together cannot both take the
  // last place.
  std::lock_guard<std::mutex> l(sendingLock());
  auto it = sending().find(job_id);
  if (it == sending().end()) {
    why = "no job of that id is being sent";
    return false;
  }
  if (Machine::nameCompare(it->second.host.c_str(), host.c_str()) != 0) {
    why = "the job is being sent to " + escapeForLog(it->second.host);
    return false;
  }
  // With kMaxTexts at 8, the eighth text finds 7 and leaves 8; the ninth finds 8 and is refused.
  // Refused texts are not counted.
  if (it->second.texts >= kMaxTexts) {
    why = "it sent " + std::to_string(kMaxTexts) + " texts for the job already";
    return false;
  }
  ++it->second.texts;
  return true;
}

// When the transaction has left its queue (answered, failed or dropped).
struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // The flag changes under the mutex the waiter tests it with, so the wake-up cannot fall between
  // its test and its sleep.
  void set() {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }
};

class RemoteReturnOutboundTransaction : public OutboundTransAction {
 public:
  RemoteReturnOutboundTransaction(std::string job_id, std::string text, std::shared_ptr<Done> done)
      : OutboundTransAction(RemoteReturnCmd, SockStream),
        job_id_(std::move(job_id)),
        text_(std::move(text)),
        done_(std::move(done)) {}

  void do_command() override {
    // Set before anything can fail: a failed send shows only in the log.
    status = 1;
    if (!stream) return;
    stream->setTimeout(kStreamTimeoutMs);
    stream->encode();
    string id(job_id_.c_str()), t(text_.c_str());
    int kind = SubmitReturn::INTERMEDIATE_DATA, command = RemoteJobCmd, rc = 0, ack = 0;
    // The fields go in the order the inbound do_command() reads them: id, kind, command, code,
    // text. The chain stops at the first failure, so the acknowledgement is awaited only after a
    // complete record. An ack of 0 (text refused) still counts as delivered here.
    if (!stream->route(id) || !stream->route(kind) || !stream->route(command) || !stream->route(rc) ||
        !stream->route(t) || !stream->endofrecord(1) || !receive_ack(ack)) {
      dprintfx(D_ALWAYS, "(VODEVA) RemoteReturnOutboundTransaction: Cannot send the text for job %s to %s.\n",
               escapeForLog(job_id_).c_str(), escapeForLog(getQueueMachineName().c_str()).c_str());
      return;
    }
    dprintfx(D_MCLUSTER, "(VODEVA) RemoteReturnOutboundTransaction: The text for job %s went to %s (ack %d).\n",
             escapeForLog(job_id_).c_str(), escapeForLog(getQueueMachineName().c_str()).c_str(), ack);
  }
  // One attempt: the job's sender waits for its acknowledgement meanwhile.
  int reInit(int) override { return DEQUEUE; }

 protected:
  // Signalling from the destructor covers every way out, including a transaction that never ran,
  // so the waiter needs no separate failure path.
  ~RemoteReturnOutboundTransaction() override { done_->set(); }

 private:
  std::string job_id_;
  std::string text_;
  std::shared_ptr<Done> done_;
};

}  // namespace

SendingTo::SendingTo(std::string job_id, const std::string& host) : job_id_(std::move(job_id)) {
  std::lock_guard<std::mutex> l(sendingLock());
  // emplace() leaves an existing entry alone. If a job is already listed for host A, a second
  // object naming host B gets mine_ false: texts are still matched against A, and the second
  // destructor erases nothing.
  mine_ = sending().emplace(job_id_, Sending{host, 0}).second;
}

SendingTo::~SendingTo() {
  if (!mine_) return;
  std::lock_guard<std::mutex> l(sendingLock());
  sending().erase(job_id_);
}

void relayText(const std::string& job_id, const std::string& host, const std::string& text) {
  static const char* const fn = "remotereturn::relayText";
  MachineQueue* q = VnMachine::scheddSslQueueOf(string(host.c_str()));
  if (!q) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s is no gateway of another cluster; the text for job %s stays here.\n", fn,
             escapeForLog(host).c_str(), escapeForLog(job_id).c_str());
    return;
  }
  // Shared because the wait can time out first; the transaction may then set it after this
  // function has returned.
  auto done = std::make_shared<Done>();
  auto* t = new RemoteReturnOutboundTransaction(job_id, text.substr(0, kMaxTextBytes), done);
  // This reference keeps the object valid across enqueue(), whatever the queue does with it. After
  // the release it must not be touched.
  t->get_ref(fn);
  const int queued = q->enqueue(t);
  t->rel_ref(fn);
  if (!queued) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: The text for job %s cannot be queued to %s.\n", fn, escapeForLog(job_id).c_str(),
             escapeForLog(host).c_str());
    return;
  }
  // Declared before the mutex lock below, so on return the lock is dropped first and control is
  // taken back last, never while holding done->m.
  fwork::ControlReleased lent;
  // The sending is a transaction of its own, which takes a configuration
  // hold: ours is let go while we wait.
  fwork::ConfigurationHoldLetGo config;
  std::unique_lock<std::mutex> l(done->m);
  // The predicate is tested before sleeping, so a transaction that already ended causes no wait. A
  // timeout is only logged; the transaction is not withdrawn.
  if (!done->cv.wait_for(l, std::chrono::milliseconds(kRelayWaitMs), [&] { return done->done; }))
    dprintfx(D_ALWAYS, "(VODEVA) %s: %s did not take the text for job %s in time.\n", fn, escapeForLog(host).c_str(),
             escapeForLog(job_id).c_str());
}

}  // namespace remotereturn

void RemoteReturnInboundTransaction::do_command() {
  static const char* const fn = "RemoteReturnInboundTransaction";
  status = 1;
  if (!stream) return;
  const PeerIdentity& id = identity();
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Received RemoteReturnCmd.\n", fn);
  string job_id, t;
  int kind = -1, command = 0, rc = 0;
  bool read = false;
  {
    // Control is lent only for the read and is back at the end of this block, before the table and
    // the submitter are dealt with.
    fwork::ControlReleased lent;
    stream->setTimeout(remotereturn::kStreamTimeoutMs);
    stream->decode();
    read = stream->route(job_id, remotereturn::kMaxJobIdBytes) && stream->route(kind) && stream->route(command) &&
           stream->route(rc) && stream->route(t, SubmitReturn::kMaxText) && stream->skiprecord();
  }
  // The escaped forms are for the log; lookup and posting use the raw id with its full length.
  const std::string jid = escapeForLog(std::string(job_id.c_str(), job_id.length()));
  const std::string from = escapeForLog(id.host);
  std::string why;
  if (!read || kind != SubmitReturn::INTERMEDIATE_DATA) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: Cannot returnData object.\n", fn);
    why = "unreadable";
  } else if (!remotereturn::takeText(std::string(job_id.c_str(), job_id.length()), id.host, why)) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: The text from %s for job %s is not taken: %s.\n", fn, from.c_str(), jid.c_str(),
             why.c_str());
  } else {
    // The kind, command and code passed on are fixed here, not the ones the peer sent, so a peer's
    // record cannot pass for the job's outcome.
    const SubmitReturn::Record r =
        SubmitReturn::peerText(SubmitReturn::INTERMEDIATE_DATA, RemoteJobCmd, 0, std::string(t.c_str(), t.length()));
    dprintfx(D_MCLUSTER, "(VODEVA) %s: Sending return data from %s for job %s: %s\n", fn, from.c_str(), jid.c_str(),
             r.text.c_str());
    (void)SubmitReturn::post(std::string(job_id.c_str(), job_id.length()), r);
  }
  fwork::ControlReleased lent;
  stream->encode();
  // An empty reason means the text was taken: 1 goes back, otherwise 0. The result of post() does
  // not alter this answer.
  if (send_ack(why.empty() ? 1 : 0) <= 0) dprintfx(D_ALWAYS, "(VODEVA) %s: Error sending ack.\n", fn);
}

}  // namespace schedd
