// RemoteJobReception: the inbound job-queue daemon's side of a job sent from
// another cluster (RemoteJobCmd 137), from its checks to its submission here.
// Input:  a connection of another cluster's daemon (the peer-cluster
//         identity TLS proved, or without TLS the daemon user on a gateway
//         of that cluster): for a peer of version 180 or more the
//         distributing flag, then the routed job with its cluster record.
// Action: refuses, with the first acknowledgement and a logged reason, a
//         scale-across job when this cluster is not the scale-across main
//         cluster (2), a job that is no remote job (2), that claims to come
//         from another cluster than the connection's (2), that root owns or
//         names no owner (2), while this daemon is drained or draining (6),
//         and at a daemon that is no inbound daemon for the sending cluster
//         (5).
//         Past them, its names are checked as a local job's (2); the
//         owner is the submitting user, or the user mapper exit's answer
//         for it when CLUSTER_USER_MAPPER names one, as this machine knows
//         it (unknown, root, or a failed mapping: refused, 2); the user
//         lists of the cluster stanzas must take it (2); a job id already
//         here is refused (3).  The job gets a spool number of this
//         daemon (A1), its executables and job command file come, the user
//         proxy parses that file again as the owner (its steps' settings replace the sender's), its
//         classes and groups must pass the stanzas' lists (else 0), and
//         only then does the job enter the trees; it is stored and announced
//         here (A2, then A3 for peers of version 180 or more: 0 submitted,
//         1 not: a checkpointable step whose executable is not on this
//         machine and that names no checkpoint execute folder is not
//         submitted, 6381-034).
//         A daemon that is itself the first inbound daemon of the target
//         cluster takes its own job the same way, without the network
//         (RemoteOnLocalOutboundTransaction): the same steps, its replies
//         to the waiting submitter.
// Caveat: nothing of a refused or failed job is kept.  Receptions of the
//         same job id run one after the other.  The user mapper exit runs
//         without the control lock.  Not served yet: cluster input files;
//         the sending daemon builds the submitter's texts from the
//         acknowledgements.
#pragma once

#include <string>

#include "lib/trans/InboundTransAction.h"

class Job;
class VnStream;
struct PeerIdentity;

namespace schedd {

class KeptUserProxy;
class VxDaemon;
class VxJob;

// Where a reception tells what became of the job: over the network the
// sending daemon's acknowledgements, for a job taken on the daemon that
// holds it already its waiting submitter.
class ReceptionReplies {
 public:
  virtual ~ReceptionReplies() = default;
  // The job is not taken: `ack` for the sending daemon, `why` (escaped
  // already) for the log and the submitter.
  virtual void refuse(int ack, const std::string& why) = 0;
  // A text for the submitter that does not end its wait.
  virtual void progress(const std::string&) {}
};

class RemoteJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  // The first acknowledgement for `job` received from `peer_cluster` (the
  // cluster the connection proved): 1 when it may be taken, else 2, 5 or 6
  // with the reason in `why`.  `drained`: this daemon takes no jobs;
  // `inbound`: whether this daemon is inbound for a cluster.
  static int firstAck(Job& job, const std::string& peer_cluster, bool drained,
                      bool (*inbound)(const std::string& cluster), std::string& why);
  // Before it: a scale-across job submitted to another cluster (not a
  // distributed copy, not a move) goes only to a cluster that is the
  // scale-across main cluster: 1, else 2 with 6317-895 in `why`.
  static int scaleAcrossMainCheck(Job& job, int distributing, std::string& why);

  // The job's owner here, through the user mapper exit when one is
  // configured; null when set, else the reason (the caller deletes it).
  static std::string* mapUserCredential(VxDaemon& d, Job& job);
  // The same with the exit's result given: `mapper_rc` 0 with
  // `mapped_user`, 1 to keep the submitting user, else refused with
  // `mapper_message`.
  static std::string* mapUserCredential(VxDaemon& d, Job& job, int mapper_rc, const std::string& mapped_user,
                                        const std::string& mapper_message);
  // Runs the user mapper exit for the job's submitting user and cluster
  // when one is configured (0 without one), the control lock released.
  static int userMapper(VxDaemon& d, Job& job, std::string& mapped, std::string& message);

  // 0 when the job's user (as mapped here), its steps' classes or groups
  // pass the include and exclude lists of this cluster's stanza and of the
  // sending cluster's, else 1 with the reason in `message`.
  static int checkClusterUserExcludeInclude(Job& job, std::string& message);
  static int checkClusterClassExcludeInclude(Job& job, std::string& message);
  static int checkClusterGroupExcludeInclude(Job& job, std::string& message);

  // The reception's steps, the same for a job that came over the network
  // and one taken on the daemon that holds it: each answers false once it
  // has refused the job through `replies` (what was kept of it is the
  // caller's to remove).
  // The scale-across main check and the first acknowledgement's.
  static bool admit(VxDaemon& d, VxJob& job, const std::string& peer_cluster, int distributing,
                    bool (*inbound)(const std::string& cluster), ReceptionReplies& replies);
  // The owner here (the user mapper exit, this machine's user) and the
  // stanzas' user lists: refused with 2.
  static bool takeOwner(VxDaemon& d, VxJob& job, ReceptionReplies& replies);
  // The job's path names made this cluster's (ScheddJob::resolvePathNames)
  // before its parse here: refused with 0 (6317-842) when a step is
  // missing.  A distributed copy keeps its own.
  // A copy of a scale-across job sent by its main cluster (marked in its
  // first step at reception).
  static bool distributedCopy(const Job& job);
  static void markDistributed(Job& job);
  static bool resolvePaths(VxDaemon& d, VxJob& job, ReceptionReplies& replies);
  // The job command file parsed again as the owner, then the stanzas'
  // class and group lists: refused with 0.  Runs without the control lock.
  // A job with cluster input files leaves its parse's child in `kept`
  // (when given) for the files.
  static bool reparse(VxDaemon& d, VxJob& job, const std::string& copy_option, ReceptionReplies& replies,
                      KeptUserProxy* kept = nullptr);
  // A checkpointable step needs its executable here, unless the job named
  // an execute folder for it (one that is the executable's own folder is
  // dropped): 0, else -1 with 6381-034 in `why`.
  static int checkpointFolders(VxJob& job, std::string& why);
  // Stored and announced here as a job of `cluster` once its checkpoint
  // folders pass; false with the reason in `why` when not (nothing of it
  // is kept then).
  static bool submitHere(VxDaemon& d, VxJob& job, const std::string& cluster, std::string& why);
  // The cluster input files relayed from the sending daemon on `s` into
  // the child the parse kept; false with the reason in `why`.
  static bool receiveInputFiles(VxJob& job, VnStream& s, KeptUserProxy& kept, std::string& why);
  // The name of this daemon's cluster in its multicluster ("" outside one).
  static std::string localClusterName(VxDaemon& d);

 private:
  void receive(VxDaemon& d, VnStream& s, VxJob* job, const PeerIdentity& id, ReceptionReplies& replies);
};

}  // namespace schedd
