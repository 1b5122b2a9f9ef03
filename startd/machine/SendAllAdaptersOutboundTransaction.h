// SendAllAdaptersOutboundTransaction: the machine with its complete adapter
// list (command 120) to the central manager, the region manager or the
// resource manager.
// Input:  the node daemon's machine and the destination's daemon kind
//         (3 central manager, 11 region manager, 12 resource manager).
// Action: the constructor routes the whole machine (the data model's
//         encoding, every adapter with all its values) into a memory buffer
//         under the machine lock, with the route word origin 4, the
//         destination and command 120; do_command sends the buffer as one
//         record; no reply is read.  At most three retries.  Runs without
//         the global control lock.
// Caveat: a machine that could not be buffered is never sent.
#pragma once

#include "lib/trans/OutboundTransAction.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "startd/machine/StartdMachine.h"

namespace startd {

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
 public:
  SendAllAdaptersOutboundTransaction(unsigned int destination, StartdMachine& machine);

  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

  bool built() const { return built_; }
  const datum& buffer() const { return data; }
  // "Central Manager", "Region Manager" or "Resource Manager".
  const char* destinationName() const;

  datum data;
  VnStream buf_stream;
  string daemonName;
  unsigned int my_dest;

 protected:
  ~SendAllAdaptersOutboundTransaction() override;

 private:
  bool built_ = false;
};

// The text of an adapter's connection state in the full adapter list's
// trace ("READY", "ErrNotConnected", ...).
const char* adapterConnectionStateText(int state);

}  // namespace startd
