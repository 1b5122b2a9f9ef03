// UserEnvQuery: the run proxy's question for the step's owner and the
// environment of the step's processes (QueryUserEnv, 242).
// Input:  an empty record on the step's child socket.
// Action: answers one record: the owner's user name, then the count and
//         the entries (NAME=value) of the step's environment.
// Caveat: from the step's owner or a daemon of the cluster only (the child
//         socket itself takes only the owner and root); nothing while the
//         starter holds no job manager.
#pragma once

#include "starter/StarterTransactions.h"

namespace starter {

class QueryUserEnvInboundTransaction : public OwnerQuestionInbound {
 public:
  using OwnerQuestionInbound::OwnerQuestionInbound;
  void do_command() override;

 protected:
  ~QueryUserEnvInboundTransaction() override = default;
};

}  // namespace starter
