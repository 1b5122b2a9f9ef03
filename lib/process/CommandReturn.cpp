// CommandReturn: see CommandReturn.h.
#include "lib/process/CommandReturn.h"

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/process/VnNetProcess.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/OutboundTransAction.h"

namespace cmdreturn {

namespace {

// Sends one reply record to a command waiting on a port, and reads it on the command's side.
// queue() wraps subject and record in a transaction and gives it to the machine's queue, which
// later runs do_command(); read() takes the two parts back in the same order.
constexpr int kRetries = 3;
constexpr int kStreamTimeoutMs = 30000;

class CommandReturnOutboundTransaction : public OutboundTransAction {
 public:
  CommandReturnOutboundTransaction(const std::string& subject, const SubmitReturn::Record& r)
      : OutboundTransAction(RemoteReturnCmd, SockStream, 0, kRetries, 0), subject_(subject), record_(r) {
    origin = VN_XactSchedd;
    destination = VN_XactAPI;
  }
  void do_command() override {
    // Stays 0, the failure value, when there is no stream or when routing the subject or the
    // record fails.
    status = 0;
    if (!stream) return;
    stream->setTimeout(kStreamTimeoutMs);
    stream->encode();
    string subject(subject_.c_str());
    status = stream->route(subject) && SubmitReturn::write(*stream, record_);
  }
  int reInit(int) override {
    // The count rises before the comparison: from 0 with a limit of 3, three calls answer RETRY
    // and the fourth logs the loss and gives up.
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "The reply for %s (command %d, code %d) could not be sent to the waiting command on %s.\n",
             escapeForLog(subject_).c_str(), record_.command, record_.return_code,
             escapeForLog(getQueueMachineName()).c_str());
    return DEQUEUE;
  }

 protected:
  ~CommandReturnOutboundTransaction() override = default;

 private:
  std::string subject_;
  SubmitReturn::Record record_;
};

}  // namespace

std::string localCluster(VnNetProcess& p) {
  if (!p.my_cluster || !p.my_cluster->multicluster) return "";
  VnMCluster* mc = p.my_cluster->getMCluster();
  if (!mc) return "";
  // Copied before the reference is dropped, as the cluster object may go with it.
  std::string name = mc->_name.c_str();
  mc->rel_ref("cmdreturn::localCluster");
  return name;
}

bool queue(const std::string& host, int port, const std::string& subject, const SubmitReturn::Record& r) {
  if (host.empty() || port <= 0 || port > 65535 || subject.empty()) return false;
  auto* m = dynamic_cast<VnMachine*>(Machine::get_machine(host.c_str()));
  if (!m) return false;
  auto* t = new CommandReturnOutboundTransaction(subject, r);
  if (m->queueTransaction("API", port, t, SockStream, 0)) return true;
  // The destructor is protected, so a refused transaction cannot be deleted here; taking and
  // dropping a reference lets it go.
  t->get_ref("cmdreturn::queue");
  t->rel_ref("cmdreturn::queue");
  return false;
}

bool read(VnStream& s, std::string& subject, SubmitReturn::Record& r) {
  s.decode();
  string got;
  // Failing here leaves the caller's subject and record untouched; a failure in the record comes
  // after the subject is already set.
  if (!s.route(got, kMaxSubject)) return false;
  subject.assign(got.c_str(), got.length());
  return SubmitReturn::read(s, r);
}

}  // namespace cmdreturn
