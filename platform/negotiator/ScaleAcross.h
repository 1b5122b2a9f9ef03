// ScaleAcross: the stand-in's scale-across mode: one step on machines of
// several clusters of a multicluster.
// Input:  the jobs announced here (7, 171, the lists asked again with 25);
//         the matcher's start orders; the step reports of this cluster's
//         job-queue daemons; the main cluster's job-queue daemon's 176
//         (the copy here is removed) and 180 (that daemon reset).
// Action: On the scale-across main cluster (main_scale_across_cluster on
//         this cluster's stanza), an idle step with the scale-across option
//         (cluster_option = scale_across) whose job's cluster_list names
//         other configured clusters is not matched here: those clusters
//         (each once, in the list's order, this one left out) take part.
//         The job's daemon is told to copy the job to each (173), is given
//         each cluster's job and credential maps (108: this central manager
//         keeps none, so the record says none) and then the dispatch that
//         names them (110), with the job's submission time as its
//         dispatch time (the one the others give, below).  A step whose
//         list names no other configured
//         cluster is matched here and started with a dispatch that names
//         none.  A vacated step is dispatched again kAgainSeconds later;
//         one that ends, or whose daemon resets, is forgotten.
//         On another cluster, the copy of a scale-across job that its
//         job-queue daemon announces (distributed here by its main
//         cluster) is matched as any step; its machines go as the local
//         resources (109) to the main cluster's daemon that sent the copy,
//         with the job's submission time as the dispatch time (the one
//         every taking-part cluster gives).  176 and 178 from that cluster
//         forget the copy, its other step reports are taken; 180 makes its copies idle again, to be answered anew.
// Caveat: the book is under its own lock, never held while a transaction
//         is sent; the matcher's work is under the matcher's lock.
#pragma once

#include <string>

#include "platform/negotiator/Matcher.h"
#include "platform/negotiator/NegotiatorInbound.h"

class Job;
class VnNetProcess;

namespace scaleacross {

// Seconds between a vacate of a dispatched step and its next dispatch.
constexpr int kAgainSeconds = 2;

// Takes the steps of a job announced by the daemon on `schedd_host`: the
// scale-across steps driven from here, the others to the matcher (as
// Matcher::addJob, whose count it answers).
int addJob(Matcher& matcher, const std::string& schedd_host, Job* job);
// Sends a start order of the matcher that is a scale-across one (a copy's
// resources, or a dispatch that names no other cluster); false leaves it
// to the ordinary start order.
bool takeStart(Matcher& matcher, Matcher::Start& start, int schedd_port);
// A step report of this cluster's job-queue daemon (`command` its number).
void stepReport(int command, const std::string& step_id);
// The daemon on `host` reset or shut down: its dispatched steps are
// forgotten (announced again, they are dispatched again).
void forgetSchedd(const std::string& host);
// Dispatches again the vacated steps whose wait is over (once a second).
void dueAgain();
// In a multicluster with a scale-across main cluster
// (main_scale_across_cluster), whose stanza for this cluster asks for TLS: the
// cluster's key and certificate (vnrclusterauth) for the resources sent
// to another cluster and for the listener that the job-queue daemons of
// other clusters reach (this stanza's central_manager_port, set in
// `port`); false, with the reason logged, when there is none to set up.
bool setUpTls(VnNetProcess& process, int& port);

}  // namespace scaleacross

// 176: a copy of a scale-across job here was removed at its main cluster:
// the step id and the dispatch time; answered 1 (0 when it is not a copy
// of the sender's cluster).
class RemoteJobRemovedInbound : public NegotiatorInbound {
 public:
  RemoteJobRemovedInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// 174, 175, 177, 178, 179: the main cluster's job-queue daemon reports on
// the step of a copy here (rejected, running, vacated, completed,
// starting): the step id and the dispatch time, then the completion code
// (178) or the rejecting machine (174); answered 1 (0 when it is not a
// copy of the sender's cluster).  A completion forgets the copy.
class RemoteStepReportInbound : public NegotiatorInbound {
 public:
  RemoteStepReportInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};

// 180: the main cluster's daemon reset: an empty record, no answer.
class RemoteScheddResetInbound : public NegotiatorInbound {
 public:
  RemoteScheddResetInbound(VnStream* s, Machine* m) : NegotiatorInbound(s, m) {}
  void do_command() override;
};
