// SendContextOutboundTransaction: the machine report (command 20) to the
// region manager, the resource manager or the central manager.
// Input:  the node daemon's machine (StartdMachine) and the destination
//         (to_whom: 0 central manager, 1 resource manager, 2 region manager).
// Action: the constructor builds the whole report into a memory buffer,
//         under the machine lock: the machine group instance, then the
//         machine object (type number, the state text and every marked
//         attribute, the end number), routed with the word origin 4,
//         destination 3/12/11, command 20; the bits are cleared once the
//         buffer is complete.  do_command sends the
//         buffer as one record; no reply is read.  At most three retries.
// Caveat: a report that could not be buffered is never sent (the bits stay
//         set for the next one); a report given up or dropped undelivered
//         marks the attributes it carried again, so the managers get them
//         with the next report.
#pragma once

#include <vector>

#include "lib/trans/OutboundTransAction.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/machine/StartdMachine.h"

namespace startd {


class SendContextOutboundTransaction : public OutboundTransAction {
 public:
  SendContextOutboundTransaction(int to_whom, StartdMachine& machine);

  void do_command() override;
  int reInit(int attempt) override;
  void cancel() override;

  // Whether the report was buffered completely.
  bool built() const { return built_; }
  const datum& buffer() const { return data; }
  const std::vector<int>& carried() const { return carried_; }

  datum data;
  VnStream buf_stream;
  int _retries = 3;
  int to_whom;

 protected:
  ~SendContextOutboundTransaction() override;

 private:
  void remark();

  StartdMachine& machine_;
  bool built_ = false;
  bool remarked_ = false;
  std::vector<int> carried_;
};

}  // namespace startd
