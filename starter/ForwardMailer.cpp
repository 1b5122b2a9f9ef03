// ForwardMailer: see ForwardMailer.h.
#include "starter/ForwardMailer.h"

#include <utility>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "starter/Starter.h"

namespace starter {

namespace {

// What the receiving daemon reads at most.
constexpr int kMaxName = 1024;
constexpr int kMaxMessage = 1 << 20;
constexpr int kStreamTimeoutMs = 30000;

}  // namespace

ForwardMailOutboundTransaction::ForwardMailOutboundTransaction(std::string id, std::string c, std::string u,
                                                               std::string h, std::string s, std::string m)
    : ScheddRequest(ForwardMailCmd, std::move(id)),
      cluster(std::move(c)),
      user(std::move(u)),
      submit_host(std::move(h)),
      subject(std::move(s)),
      message(std::move(m)) {}

// Sends the five texts as one record, then turns the stream round to read the acknowledgement.
// Each early return leaves status at 0, which is why it is cleared first and set to 1 only at the
// end.
void ForwardMailOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  status = 0;
  stream->setTimeout(kStreamTimeoutMs);
  stream->encode();
  struct Text {
    const char* name;
    const std::string* value;
    int max;
  };
  // The order of this table is the order on the wire, so it has to match what the receiving daemon
  // reads.
  const Text texts[] = {{"cluster", &cluster, kMaxName},
                        {"user", &user, kMaxName},
                        {"submitHost", &submit_host, kMaxName},
                        {"subject", &subject, kMaxName},
                        {"message", &message, kMaxMessage}};
  for (const Text& t : texts) {
    // Built from a C string, so a text with a null byte in it is sent only up to that byte.
    string v(t.value->c_str());
    if (!stream->route(v, t.max)) {
      dprintfx(D_ALWAYS, "%s ForwardMailer: Cannot send the %s.\n", sid, t.name);
      return;
    }
  }
  int ack = 0;
  // The comma expression switches to decoding only after the record has gone out; a failed send
  // skips the read.
  if (!stream->endofrecord(1) || (stream->decode(), !stream->routeInt(ack))) {
    dprintfx(D_ALWAYS, "%s ForwardMailer: Cannot receive the acknowledgement of the job-queue daemon.\n", sid);
    return;
  }
  (void)stream->skiprecord();
  status = 1;
}

ForwardMailer::ForwardMailer(std::string schedd_host, std::string cluster, std::string step_id)
    : ClusterMailer(std::move(cluster)), schedd_host_(std::move(schedd_host)), step_id_(std::move(step_id)) {}

int ForwardMailer::send() {
  const char* sid = step_id_.c_str();
  // The check works on a copy, and it is this copy that is sent; subject_ keeps its text.
  std::string subject = subject_;
  const std::string fault = headerFault(to_line_, host_, subject);
  if (!fault.empty()) {
    // The recipient is escaped because a line feed in it may be the very reason for the refusal,
    // and would break up the log.
    dprintfx(D_ALWAYS, "%s ForwardMailer: The mail for %s is refused: %s.\n", sid,
             escapeForLog(to_line_, 1024).c_str(), fault.c_str());
    return -1;
  }
  // Shortens the mailer's own body to 1048576 bytes, the limit do_command gives for the message,
  // so a long mail arrives cut instead of exceeding it.
  if (body_.size() > static_cast<size_t>(kMaxMessage)) body_.resize(kMaxMessage);
  Starter* st = Starter::theStarter;
  // Without a starter object or its cluster the port is 0, and runToSchedd gets it as it is.
  const int port = st && st->my_cluster ? st->my_cluster->schedd_stream_port : 0;
  dprintfx(D_FULLDEBUG, "%s ForwardMailer: Mail for %s of cluster %s through the job-queue daemon %s.\n", sid,
           escapeForLog(to_line_, 1024).c_str(), escapeForLog(cluster_, 1024).c_str(),
           escapeForLog(schedd_host_, 1024).c_str());
  auto* t = new ForwardMailOutboundTransaction(step_id_, cluster_, to_line_, host_, subject, body_);
  // This reference spans the whole run, so the transaction cannot go away under this function. It
  // ends with rel_ref, as the protected destructor rules out a delete here.
  t->get_ref("ForwardMailer::send");
  const int failed = runToSchedd(schedd_host_, port, t);
  t->rel_ref("ForwardMailer::send");
  if (failed) return -1;
  sent = 1;
  return 0;
}

}  // namespace starter
