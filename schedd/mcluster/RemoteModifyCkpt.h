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
#pragma once

#include <string>
#include <vector>

#include "schedd/mcluster/RemoteCommandHub.h"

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

}  // namespace schedd
