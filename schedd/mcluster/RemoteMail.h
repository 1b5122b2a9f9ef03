// RemoteMail: mail between the clusters of a multicluster.  A mail for a
// user in another cluster travels as five texts (cluster, user, submit
// host, subject, message) to a job-queue daemon of that cluster, which
// delivers it there.
// Input:  139 (RemoteMailCmd): the five texts from the daemon of another
//         cluster (the peer-cluster identity); the mail is delivered here.
//         149 (ForwardMailCmd): the five texts from a daemon of this
//         cluster (the starter of a job from another cluster, a job-queue
//         daemon that is no gateway); the mail goes on to the job-queue
//         daemons of the cluster it names.  Both answer 1 once read.
// Action: VxDaemon::sendRemoteMail delivers a mail with the local mailer, or
//         sends it to the other cluster: from a gateway of this cluster (or
//         a cluster that names none) straight to the first job-queue daemon
//         of that cluster (139 over the clusters' queue), else through the
//         first outbound gateway of this cluster (149).  A 139 that cannot
//         be delivered is tried four times per daemon, then at the next;
//         when none took it, this cluster's administrators get one mail
//         ("An error occurred while trying to contact cluster ...") with
//         the first 4095 bytes of the mail that was lost.
// Caveat: a user, submit host or subject that holds a carriage return or a
//         line feed (a single line end closing the subject aside) is
//         refused and the mail dropped (logged): such texts would make mail
//         headers of their own.  The mailer runs its program without a
//         shell.
#pragma once

#include <string>
#include <vector>

#include "lib/process/ClusterMailer.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

namespace schedd {

class VxDaemon;

namespace remotemail {

// One mail between clusters, in the order of the wire.
struct Mail {
  std::string cluster, user, submit_host, subject, message;
};

// The bounds of the five texts on the wire.
constexpr int kMaxName = 1024;
constexpr int kMaxMessage = 1 << 20;
// How much of a lost mail the administrators see.
constexpr size_t kLostMailShown = 4095;

// Empty when `m`'s user, submit host and subject may go into mail headers,
// else why not.  A single line end that closes the subject is dropped.
std::string headerFault(Mail& m);

// The job-queue daemons of `cluster` to send a mail to: its inbound
// gateways, then its outbound ones; 0 when there are any.
int getRemoteScheddList(VxDaemon& d, const std::string& cluster, std::vector<std::string>& list);

// Whether `cluster` is empty or names this cluster.
bool isThisMyLocalCluster(VxDaemon& d, const std::string& cluster);

}  // namespace remotemail

// 139: a mail from another cluster, delivered here.
class RemoteMailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// 149: a mail from this cluster, passed on to another.
class ForwardMailInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The mail out: 139 to the job-queue daemons of another cluster (the first
// on the list, four attempts each), or 149 to a gateway of this one.
class RemoteMailOutboundTransaction : public OutboundTransAction {
 public:
  RemoteMailOutboundTransaction(int command, std::vector<std::string> schedds, remotemail::Mail mail);
  void do_command() override;
  int reInit(int attempt) override;

  // Queues it on the first daemon of its list that has a queue; 0 when
  // none has (nothing queued).
  int queueOnCurrent();

  int retry_count = 0;
  int retry_max = 3;
  int current_schedd = 0;
  std::vector<std::string> schedd_list;
  remotemail::Mail mail;
};

// A mail for a user in another cluster: sent through that cluster.
class RemoteMailer : public ClusterMailer {
 public:
  using ClusterMailer::ClusterMailer;
  int send() override;
};

}  // namespace schedd
