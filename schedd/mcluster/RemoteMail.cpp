// RemoteMail: mail between clusters (139, 149) and the daemon's mail to
// users in other clusters and to this cluster's administrators.
#include "schedd/mcluster/RemoteMail.h"

#include <utility>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/process/LocalMailer.h"
#include "lib/thread/ControlReleased.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/MachineQueue.h"
#include "schedd/core/ClusterAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/mcluster/RemoteCommandHub.h"

namespace schedd {

namespace {

// Used on both ends of an exchange: readMail sets it before reading the texts, and
// RemoteMailOutboundTransaction::do_command before sending them, so a silent peer cannot hold
// either side indefinitely.
constexpr int kStreamTimeoutMs = 30000;

std::string shown(const std::string& s) { return escapeForLog(s, 4096); }

// The five texts of a mail, in the order of the wire, with their bounds.
struct Part {
  const char* name;
  // A pointer to member lets the receiving and the sending loop walk one table and reach the
  // matching field of whatever Mail they hold.
  std::string remotemail::Mail::*text;
  int max;
};
// Both readMail and RemoteMailOutboundTransaction::do_command follow this table, so a change of
// order, number or bound alters 139 and 149 together, and the daemon at the other end has to agree
// with it.
constexpr Part kParts[] = {
    {"cluster", &remotemail::Mail::cluster, remotemail::kMaxName},
    {"user", &remotemail::Mail::user, remotemail::kMaxName},
    {"submitHost", &remotemail::Mail::submit_host, remotemail::kMaxName},
    {"subject", &remotemail::Mail::subject, remotemail::kMaxName},
    {"message", &remotemail::Mail::message, remotemail::kMaxMessage},
};

// Reads the five texts with the control lock lent out, bounded in time; a
// text that cannot be read is logged (`error`, with its name) and left
// empty, and the reading goes on.  Then answers 1.
remotemail::Mail readMail(InboundTransAction& t, const char* error, const char* received, const char* who,
                          const char* ack_error) {
  remotemail::Mail m;
  // Lent until the function returns, so nothing below may touch the daemon's shared state; the
  // texts go into the local m, and the callers act on them with the control lock held again.
  fwork::ControlReleased lent;
  VnStream& s = *t.stream;
  s.setTimeout(kStreamTimeoutMs);
  s.decode();
  bool readable = true;
  for (const Part& p : kParts) {
    string v;
    if (readable && s.route(v, p.max)) {
      m.*p.text = std::string(v.c_str(), v.length());
    } else {
      // Past a text that could not be read the record is out of step.
      readable = false;
      // Logged for the part that failed and for each one after it: if subject cannot be read, both
      // subject and message are reported, while cluster, user and submitHost keep what was read.
      dprintfx(D_ALWAYS, error, who, p.name);
    }
    if (received) dprintfx(D_MCLUSTER, received, p.name, shown(m.*p.text).c_str());
  }
  (void)s.skiprecord();
  s.encode();
  // The acknowledgement goes out before the mail is checked or passed on. It tells the sender that
  // the exchange is over, not that the mail was accepted; a later refusal shows up just in this
  // daemon's log.
  if (t.send_ack(1) <= 0) dprintfx(D_ALWAYS, ack_error, who);
  return m;
}

// The machine object of a host that this daemon's configuration names (a
// gateway of another cluster has none until it is asked for).
VnMachine* machineNamed(const std::string& host) {
  // The result is null when no machine object can be had or it is not a VnMachine; queueOnCurrent
  // then moves on to the next host.
  Machine* m = Machine::get_machine(host.c_str());
  if (!m) m = Machine::add_machine(host.c_str());
  return dynamic_cast<VnMachine*>(m);
}

std::string adminRecipients() {
  std::string to;
  // A space follows each name, the last included, so two administrators a and b give "a b " and an
  // empty list gives an empty string.
  for (const string& a : cluster::adminList()) to += std::string(a.c_str()) + " ";
  return to;
}

// Sends `m` to the job-queue daemons of its cluster: from a gateway of this
// cluster straight to them (139), else through this cluster's first
// outbound gateway (149).
void sendToCluster(VxDaemon& d, remotemail::Mail m) {
  static const char* const fn = "VxDaemon::sendRemoteMail";
  std::vector<std::string> list;
  int command = RemoteMailCmd;
  Vector<string> outbound;
  const std::string me = d.my_hostname.c_str();
  // Forwarding with 149 needs both conditions: this cluster has outbound hosts for the target, and
  // this host is not one of them. In the other cases the target cluster's own daemons are looked
  // up and the command stays 139.
  if (d.my_cluster && d.my_cluster->getLocalOutboundHosts(string(m.cluster.c_str()), outbound) == 0 &&
      !d.my_cluster->isOutboundHost(string(me.c_str()), string(m.cluster.c_str()))) {
    command = ForwardMailCmd;
    // The whole list is handed over, not just the first gateway, so that the later ones can serve
    // as fallbacks in queueOnCurrent and reInit.
    for (int i = 0; i < outbound.size(); ++i) list.emplace_back(outbound[i].c_str());
  } else if (remotemail::getRemoteScheddList(d, m.cluster, list) != 0) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: No job-queue daemon of cluster %s is known; the mail for %s is dropped.\n", fn,
             shown(m.cluster).c_str(), shown(m.user).c_str());
    return;
  }
  auto* t = new RemoteMailOutboundTransaction(command, std::move(list), std::move(m));
  // This reference keeps the object valid across a failed queueOnCurrent, because the log line
  // after it still reads t->mail; m itself has been moved from by then.
  t->get_ref(fn);
  if (!t->queueOnCurrent())
    dprintfx(D_ALWAYS, "(VODEVA) %s: The mail for %s cannot be queued to cluster %s.\n", fn,
             shown(t->mail.user).c_str(), shown(t->mail.cluster).c_str());
  t->rel_ref(fn);
}

}  // namespace

namespace remotemail {

// An empty result means the header texts are acceptable. The cluster name and the message body are
// not examined here.
std::string headerFault(Mail& m) { return Mailer::headerFault(m.user, m.submit_host, m.subject); }

// Fills list with the daemons to try, in order, and returns 0 when there is at least one,
// otherwise 1. With inbound hosts a, b and outbound hosts b, c the list becomes a, b, c.
int getRemoteScheddList(VxDaemon& d, const std::string& cluster, std::vector<std::string>& list) {
  list.clear();
  VnMCluster* mc = d.my_cluster && d.my_cluster->multicluster
                       ? d.my_cluster->getRemoteClusterNamed(string(cluster.c_str()))
                       : nullptr;
  if (!mc) return 1;
  // Inbound hosts come first because queueOnCurrent tries the list from the front; the outbound
  // hosts are reached when those before them fail.
  for (const Vector<string>* hosts : {&mc->inbound_hosts, &mc->outbound_hosts}) {
    for (int i = 0; i < hosts->count; ++i) {
      const std::string h = hosts->rep[i].c_str();
      bool known = false;
      for (const std::string& x : list) known = known || Machine::nameCompare(string(x.c_str()), hosts->rep[i]) == 0;
      if (!known && !h.empty()) list.push_back(h);
    }
  }
  // Gives back the reference that came with the looked-up cluster. This has to wait until the host
  // names are copied, as hosts points into mc.
  mc->rel_ref("remotemail::getRemoteScheddList");
  return list.empty() ? 1 : 0;
}

// An empty name counts as local. That is what ends the journey of a mail received with 139: it
// reaches sendRemoteMail without a cluster, so it is delivered here and not sent out again.
bool isThisMyLocalCluster(VxDaemon& d, const std::string& cluster) {
  return cluster.empty() || cluster == remotecmd::localCluster(d);
}

}  // namespace remotemail

// ---- 139 and 149 in

void RemoteMailInboundTransaction::do_command() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  dprintfx(D_MCLUSTER, "(VODEVA) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
  dprintfx(D_FULLDEBUG, "@@@ RemoteMailCmd\n");
  remotemail::Mail m = readMail(*this, "(VODEVA) %s: Error routing %s.\n",
                                "(VODEVA) RemoteMailInboundTransaction: Received %s %s.\n",
                                "RemoteMailInboundTransaction",
                                "(VODEVA) %s: Error sending ack to remote inbound Schedd.\n");
  string user(m.user.c_str()), host(m.submit_host.c_str()), subject(m.subject.c_str()), message(m.message.c_str());
  // The null cluster selects local delivery, whatever cluster name came over the wire. The header
  // check is left to sendRemoteMail, which makes it for each mail.
  d->sendRemoteMail(user, host, subject, message, nullptr);
}

void ForwardMailInboundTransaction::do_command() {
  static const char* const fn = "ForwardMailInboundTransaction::do_command";
  VxDaemon* d = VxDaemon::theVxDaemon;
  status = 1;
  if (!d || !stream) return;
  dprintfx(D_MCLUSTER, "%s: Receiving ForwardMailCmd.\n", fn);
  // With nullptr for the received text, readMail does not log the parts one by one; they are
  // logged together below, once the mail has passed the checks.
  remotemail::Mail m = readMail(*this, "%s: Error receiving %s.\n", nullptr, fn,
                                "%s: Error sending ack to remote inbound Schedd.\n");
  // Checked before anything is queued, so a mail with a faulty header does not leave for the other
  // cluster. The forwarding daemon already has its acknowledgement and is not told.
  const std::string fault = remotemail::headerFault(m);
  if (!fault.empty()) {
    dprintfx(D_ALWAYS, "%s: The mail for %s is refused: %s.\n", fn, shown(m.user).c_str(), fault.c_str());
    return;
  }
  std::vector<std::string> list;
  if (remotemail::getRemoteScheddList(*d, m.cluster, list) != 0) {
    dprintfx(D_ALWAYS, "%s: No job-queue daemon of cluster %s is known; the mail for %s is dropped.\n", fn,
             shown(m.cluster).c_str(), shown(m.user).c_str());
    return;
  }
  // Has to come before the transaction is built, since m is moved into it.
  dprintfx(D_MCLUSTER,
           "(VODEVA) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = %s\n",
           shown(m.user).c_str(), shown(m.submit_host).c_str(), shown(m.message).c_str(), shown(m.subject).c_str());
  auto* t = new RemoteMailOutboundTransaction(RemoteMailCmd, std::move(list), std::move(m));
  t->get_ref(fn);
  if (!t->queueOnCurrent())
    dprintfx(D_ALWAYS, "%s: The mail cannot be queued to cluster %s.\n", fn, shown(t->mail.cluster).c_str());
  t->rel_ref(fn);
}

// ---- the mail out

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(int command, std::vector<std::string> schedds,
                                                             remotemail::Mail m)
    : OutboundTransAction(command, SockStream), schedd_list(std::move(schedds)), mail(std::move(m)) {}

// Returns 1 as soon as a queue takes the transaction, leaving current_schedd at that host for
// reInit to continue from, and 0 when the list is used up. If the first of three hosts has no
// queue and the second accepts, current_schedd is 1.
int RemoteMailOutboundTransaction::queueOnCurrent() {
  for (; current_schedd < static_cast<int>(schedd_list.size()); ++current_schedd) {
    VnMachine* m = machineNamed(schedd_list[current_schedd]);
    // The command decides the queue: 139, which goes to another cluster, uses schedd_ssl_queue,
    // while 149, which stays among this cluster's daemons, uses schedd_queue.
    MachineQueue* q = !m ? nullptr : command == RemoteMailCmd ? m->schedd_ssl_queue() : m->schedd_queue();
    if (q && q->enqueue(this)) return 1;
  }
  return 0;
}

void RemoteMailOutboundTransaction::do_command() {
  // Stays 0 on each early return below and becomes 1 only once an acknowledgement has been read.
  status = 0;
  stream->setTimeout(kStreamTimeoutMs);
  stream->encode();
  for (const Part& p : kParts) {
    string v((mail.*p.text).c_str());
    if (!stream->route(v, p.max)) {
      dprintfx(D_ALWAYS, "(VODEVA) RemoteMailOutboundTransaction: Cannot send the %s.\n", p.name);
      return;
    }
  }
  int ack = 0;
  // The order matters: the record is ended first, and only if that worked is the stream turned
  // round to read the answer. The value of ack is merely logged; having read it is what counts as
  // success.
  if (!stream->endofrecord(1) || (stream->decode(), !stream->routeInt(ack))) {
    dprintfx(D_ALWAYS, "(VODEVA) RemoteMailOutboundTransaction: Cannot receive the acknowledgement of %s.\n",
             shown(getQueueMachineName()).c_str());
    return;
  }
  (void)stream->skiprecord();
  dprintfx(D_MCLUSTER, "(VODEVA) RemoteMailOutboundTransaction: The mail for %s went to %s (ack %d).\n",
           shown(mail.user).c_str(), shown(getQueueMachineName()).c_str(), ack);
  status = 1;
}

int RemoteMailOutboundTransaction::reInit(int) {
  static const char* const fn = "RemoteMailOutboundTransaction::reInit";
  // With a retry_max of 2, the first two calls return RETRY and the third goes on to the next
  // daemon.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "(VODEVA) RemoteMailOutboundTransaction: Tried to send the mail to %s %d times. Giving up.\n",
           shown(current_schedd < static_cast<int>(schedd_list.size()) ? schedd_list[current_schedd] : "").c_str(),
           retry_count);
  // The next daemon gets the mail in a transaction of its own (this one
  // leaves its queue).
  auto* next = new RemoteMailOutboundTransaction(command, schedd_list, mail);
  // Starts one past the host that failed, so no host is tried twice. The list and the mail were
  // copied, not moved, because the report to the administrators below needs them if no further
  // host accepts.
  next->current_schedd = current_schedd + 1;
  next->get_ref(fn);
  const int queued = next->queueOnCurrent();
  next->rel_ref(fn);
  // This transaction leaves its queue either way; the administrators are written to only when no
  // later host took the mail.
  if (queued) return DEQUEUE;
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d) return DEQUEUE;
  std::string hosts;
  for (const std::string& h : schedd_list) hosts += (hosts.empty() ? "" : ", ") + h;
  string cluster(mail.cluster.c_str()), unused;
  string text(("Varnock could not deliver a mail for " + escapeForLog(mail.user) + " to cluster " +
               escapeForLog(mail.cluster) + ": none of " + escapeForLog(hosts) + " could be reached.\n")
                  .c_str());
  string lost(mail.message.c_str());
  d->sendLocalMailAdmin(cluster, unused, unused, text, lost);
  return DEQUEUE;
}

// ---- the mailer for another cluster

int RemoteMailer::send() {
  VxDaemon* d = VxDaemon::theVxDaemon;
  if (!d) return -1;
  string user(to_line_.c_str()), host(host_.c_str()), subject(subject_.c_str()), message(body_.c_str()),
      cluster(cluster_.c_str());
  d->sendRemoteMail(user, host, subject, message, &cluster);
  // Means handed over, not delivered: sendRemoteMail returns 0 for a refused or dropped mail too,
  // so its result is not looked at.
  sent = 1;
  return 0;
}

// ---- the daemon's mail hooks

int VxDaemon::sendRemoteMail(string& user, string& submitHost, string& subject, string& message, string* cluster) {
  static const char* const fn = "VxDaemon::sendRemoteMail";
  remotemail::Mail m{cluster ? std::string(cluster->c_str()) : "", std::string(user.c_str()),
                     std::string(submitHost.c_str()), std::string(subject.c_str()),
                     std::string(message.c_str(), message.length())};
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n", fn,
           shown(m.user).c_str(), shown(m.submit_host).c_str(), shown(m.subject).c_str(), shown(m.message).c_str());
  // Made ahead of the choice of route, so it covers local delivery as well as mail for another
  // cluster.
  const std::string fault = remotemail::headerFault(m);
  if (!fault.empty()) {
    dprintfx(D_ALWAYS, "(VODEVA) %s: The mail for %s is refused: %s.\n", fn, shown(m.user).c_str(), fault.c_str());
    return 0;
  }
  if (!remotemail::isThisMyLocalCluster(*this, m.cluster)) {
    sendToCluster(*this, std::move(m));
    return 0;
  }
  // Released only for the local mailer; the branch above works on the daemon's configuration and
  // queues and runs with the lock held.
  fwork::ControlReleased lent;
  LocalMailer lm;
  lm.initialize(m.user.c_str(), m.submit_host.c_str(), m.subject.c_str());
  // The message is passed as an argument, not as the format, so a percent sign in it is printed as
  // it stands.
  lm.append_line("%s", m.message.c_str());
  lm.send();
  return 0;
}

int VxDaemon::sendLocalMailAdmin(string& cluster, string&, string&, string& text, string& failed_message) {
  const std::string subject =
      "An error occurred while trying to contact cluster " + escapeForLog(std::string(cluster.c_str())) + ".";
  // Collected before the control lock is lent out below, because it walks the cluster's
  // administrator list.
  const std::string to = adminRecipients();
  const std::string lost(failed_message.c_str(), failed_message.length());
  fwork::ControlReleased lent;
  LocalMailer m;
  m.initialize(to.c_str(), "", subject.c_str());
  m.append_line("%s", text.c_str());
  m.append_line("\nOriginal message:\n");
  // Quotes at most kLostMailShown characters of the lost mail; a shorter one appears in full.
  m.append_line("%s", lost.substr(0, remotemail::kLostMailShown).c_str());
  m.send();
  return 0;
}

}  // namespace schedd
