// UserCommand: see UserCommand.h.
#include "resmgr/UserCommand.h"

#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "resmgr/ResMgrDaemon.h"

namespace resmgr {

void UserCommand::set_thread_control() { fwork::loseControl(); }

void UserCommand::send_ending_integer() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  int admin = (!CmdUser.empty() && d && d->isAdministrator(CmdUser)) ? 1 : 0;
  Element* e = Element::allocate_int(admin);
  stream->encode();
  if (!Element::route_encode(*stream, e)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, "Cannot send end of record\n");
  Element::discard(e);
}

}  // namespace resmgr
