/*
 * Carries a corrected protocol version from one process to another: the outbound command writes
 * the machine name and then the version, and the inbound one reads them in that same order and
 * changes the machine only after both pass the checks.
 */
#include "lib/process/ProtocolReset.h"

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/PeerMachine.h"

void InProtocolResetCommand::senderRefused() {
  dprintfx(D_ALWAYS, "%s from %s refused: only a daemon of this machine may reset a protocol version.\n",
           transaction_name(ProtocolResetCmd), escapeForLog(identity().host).c_str());
}

void InProtocolResetCommand::do_command() {
  stream->decode();
  status = stream->route(machine_name, kMaxName) && stream->route(version);
  // A record that arrives whole but holds an empty name or a version outside the range is treated
  // like a failed read: 100000 is accepted, 100001 is not.
  if (!status || machine_name.empty() || version < 0 || version > kMaxProtocolVersion) {
    status = 0;
    dprintfx(D_ALWAYS, "%s: Cannot receive the protocol reset.\n", __PRETTY_FUNCTION__);
    return;
  }
  Machine* mm = Machine::find_machine(machine_name, 1);
  if (!mm) return;
  fwork::setLastKnownVersion(mm, version);
  // Gives back the reference obtained by find_machine, so `mm` is not used after this.
  mm->rel_ref(__PRETTY_FUNCTION__);
  dprintfx(D_ALWAYS, "The protocol version of %s is reset to %d.\n", escapeForLog(machine_name.c_str()).c_str(),
           version);
}

OutProtocolResetCommand::OutProtocolResetCommand(const string& name, int v)
    : OutboundTransAction(ProtocolResetCmd, SockStream), version(v), machine_name(name) {}

void OutProtocolResetCommand::do_command() {
  stream->encode();
  status = stream->route(machine_name) && stream->route(version) && stream->endofrecord(1);
}
