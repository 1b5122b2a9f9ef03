// RemoteModifyCkpt: the relay of a job modify request that came from another
// cluster, from this cluster's inbound daemon (the hub of RemoteCommandHub)
// to its central manager (JobModify 35).
// Input:  the modify parameters the hub mapped and stamped with this
//         cluster's command key, holding the relay fields of the command
//         that waits in the other cluster.
// Action: sends them and reads the acknowledgement; 0 tells the waiting
//         command "The remote command has been sent to the central manager
//         in cluster ..." (code 0).  Any other acknowledgement is followed
//         by one record: an integer list and a string list, and from a
//         central manager of version 150 or later a second string list; the
//         command gets code -2 and the two string lists' texts, one a line.
//         Four attempts, then 6317-849 with code -1.
// Caveat: a reply list longer than kMaxListed entries, or one that is not a
//         list, is unreadable: the attempt fails and is tried again.
//
// The relay of a checkpoint request from the hub to the job-queue daemon of
// the host it names (CkptOrder 94) lives here too, with the rule by which
// that daemon serves such a relayed order:
//   CkptCmdOutboundTransaction: sends the stamped parameters and reads one
//     integer acknowledgement.  A request that does not wait gets "The
//     remote command has been sent to the Schedd in cluster ..." (code 0);
//     one that waits gets nothing from here.  Four attempts, then 6381-839
//     with code -9.
//   remoteckpt::relayedRequester: a relayed order is served only from a
//     daemon of this cluster, with relay fields, a good stamp of this
//     cluster's command key and a mapped user other than root; it is then
//     served as that user.
#pragma once

#include <string>
#include <vector>

#include "lib/thread/ControlLock.h"
#include "schedd/mcluster/RemoteCommandHub.h"

class CkptParms;
class InboundTransAction;

namespace schedd {

class ModifyCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  static constexpr int kMaxListed = 1024;

  explicit ModifyCmdOutboundTransaction(CmdParms* parms);
  void do_command() override;
  int reInit(int attempt) override;

  int retry_count = 0;
  int retry_max = 3;
  int transaction_rc = 0;

  // What a refusing central manager sent back.
  std::vector<int> ints;
  std::vector<std::string> strings, more_strings;

 private:
  bool readLists();
};

class CkptCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  explicit CkptCmdOutboundTransaction(CkptParms* parms);
  void do_command() override;
  int reInit(int attempt) override;

  int retry_count = 0;
  int retry_max = 3;
  int transaction_return_code = 0;
};

namespace remoteckpt {

// True when `p`, which carries relay fields, came from a daemon of this
// cluster with a good stamp of this cluster's command key and names a user
// other than root; `as` is then that user on the sender's host.  A refusal
// is logged.
bool relayedRequester(InboundTransAction& t, CmdParms& p, PeerIdentity& as);

}  // namespace remoteckpt

}  // namespace schedd
