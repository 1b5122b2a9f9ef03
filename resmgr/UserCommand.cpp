// UserCommand: see UserCommand.h.
#include "resmgr/UserCommand.h"

#include "lib/log/dprintfx.h"
#include "lib/model/Elements.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "resmgr/ResMgrDaemon.h"

namespace resmgr {

void UserCommand::set_thread_control() { fwork::loseControl(); }

// Call this before send_ending_integer(), which turns `incomplete` into its bit. The query is not
// refused when the wait ends without all lists: it goes on with what the cache holds, and the
// hosts still awaited are logged.
void UserCommand::awaitJobLists() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  if (!d || d->job_intake.waitComplete()) return;
  incomplete = true;
  std::string missing;
  for (const std::string& h : d->job_intake.awaited()) missing += (missing.empty() ? "" : " ") + h;
  dprintfx(D_ALWAYS, "The answer may be incomplete: no job list yet from the job-queue daemons on %s.\n",
           missing.c_str());
}

void UserCommand::send_ending_integer() {
  ResMgrDaemon* d = ResMgrDaemon::theResMgr;
  // An empty CmdUser never counts as an administrator. The bits combine: an administrator whose
  // answer may lack jobs gets 1 | 2 = 3.
  int ending = (!CmdUser.empty() && d && d->isAdministrator(CmdUser)) ? kEndingAdministrator : 0;
  if (incomplete) ending |= kEndingIncomplete;
  Element* e = Element::allocate_int(ending);
  stream->encode();
  if (!Element::route_encode(*stream, e)) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
  if (!stream->endofrecord(1)) dprintfx(D_ALWAYS, "Cannot send end of record\n");
  Element::discard(e);
}

}  // namespace resmgr
