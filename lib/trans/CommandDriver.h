// CommandDriver<T>: the command-table run function of inbound class T.
// Input:  the connection's stream, the peer machine (never null) and the
//         table entry's parameter, from the listener thread, inside
//         CommandTable::execute (whose current row gives the sender rule
//         and lock mode).
// Action: creates a T, takes a reference, counts the transaction for the
//         peer, checks the sender against the row's rule, asks T's filter,
//         runs T until it reports completion (without the global control
//         lock where the row says so), gives up the global control lock,
//         counts a failure, drops the reference.
// Caveat: answers 1 only when T ended with a non-zero status and the stream
//         still holds its socket.  A refused transaction never runs and is
//         not counted as failed; run outside a table (no row) refuses.
#pragma once

#include "lib/thread/ControlLock.h"
#include "lib/trans/AllCommands.h"
#include "lib/trans/CommandRow.h"
#include "lib/trans/CommandTable.h"
#include "lib/trans/InboundTransAction.h"
#include "lib/trans/PeerMachine.h"
#include "lib/trans/TransActionCounter.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

namespace fwork {
// Whether the sender of `t` passes the rule of the running row; logs why
// not when it does not.
bool senderPasses(InboundTransAction* t, const CommandTableMember* row);
}  // namespace fwork

template <class CMD>
class CommandDriver {
 public:
  static int run(VnStream& stream, Machine* machine, void* param) {
    const CommandTableMember* row = CommandTable::currentRow();
    CMD* t = new CMD(&stream, machine);
    t->get_ref(nullptr);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
             __PRETTY_FUNCTION__, static_cast<void*>(t), t->display_ref());
    t->setParm(param);
    if (row && row->lock == command_lock::NoControl) t->without_control = true;
    TransActionCounter* counter = fwork::transCounter(machine);
    if (counter) counter->incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);

    if (!fwork::senderPasses(t, row) || t->commandFilter() != 0) {
      dprintfx(D_CATALOG | D_TRANSACTION, 30, 1, "%1$s: Filter prevented transaction from executing.\n",
               dprintf_command());
    } else if (!fwork::validateRequest(stream)) {
      // The daemon's validation refused the request: the class answers it.
      t->validateFailure();
    } else {
      t->execute();
      fwork::loseControl();
    }
    if (t->status == 0 && counter) counter->incrData(TransActionCounter::FAILED_IN_TRANSACTIONS);
    int result = (t->status != 0 && stream.isEnabled()) ? 1 : 0;
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
             __PRETTY_FUNCTION__, static_cast<void*>(t), t->display_ref() - 1);
    t->rel_ref(nullptr);
    return result;
  }
};
