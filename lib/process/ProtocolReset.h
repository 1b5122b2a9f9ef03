// ProtocolReset: command 36, the correct protocol version of a machine
// that a daemon of this machine found its peers holding wrong.
// Input:  the machine's name and its correct version (a record of the
//         name, then the version).
// Action: InProtocolResetCommand reads both, checks them and sets the
//         version this process holds for that machine, so that the next
//         record to it is encoded for the right version; a daemon's table
//         serves it from its local master only.  OutProtocolResetCommand
//         writes the record.
// Caveat: a machine this process does not know is left alone.
#pragma once

#include "lib/util/String.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/OutboundTransAction.h"

class InProtocolResetCommand : public InboundTransAction {
 public:
  static constexpr int kMaxName = 1024;
  static constexpr int kMaxProtocolVersion = 100000;
  InProtocolResetCommand(VnStream* s, Machine* m) : InboundTransAction(s, m) {}
  void senderRefused() override;
  // Reads the record and applies it; status 0 when it could not be read.
  void do_command() override;
  int version = 0;
  string machine_name;
};

class OutProtocolResetCommand : public OutboundTransAction {
 public:
  OutProtocolResetCommand(const string& name, int version);
  void do_command() override;
  int retry_first = 0, retry_limit = 3;
  int version;
  string machine_name;

 protected:
  ~OutProtocolResetCommand() override = default;
};
