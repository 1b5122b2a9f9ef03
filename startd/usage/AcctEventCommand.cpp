// AcctEventCommand: an administrator's accounting event (see header).
#include "startd/usage/AcctEventCommand.h"

#include <string>

#include "lib/log/dprintfx.h"
#include "lib/model/CtlParms.h"
#include "lib/model/Element.h"
#include "lib/net/VnStream.h"
#include "startd/core/LogText.h"
#include "startd/core/Startd.h"

namespace startd {

// Receives one CtlParms, passes its first command string to job_usage() as the event name, and
// discards the object whether or not it named an event.
void AcctEventCommand::do_command() {
  dprintfx(D_TRACE, "@@@ AcctEventStartd\n");
  CtlParms* parms = CtlParms::receive(*stream, "Startd", "event");
  status = parms != nullptr;
  if (!parms) return;
  Element* e = parms;
  // An empty list only logs: status already records that the parameters arrived, so it stays true.
  if (parms->command_list.size() == 0) {
    dprintfx(D_ALWAYS, "Startd: No event specified, command not executed.\n");
  } else {
    std::string name = parms->command_list[0].c_str();
    if (name.size() > kMaxEventName) name.resize(kMaxEventName);
    // Only the log text is escaped; job_usage() gets the name as cut above.
    dprintfx(D_DAEMON, "Startd: Accounting event %s for the active steps.\n", escapeForLog(name).c_str());
    if (Startd* sd = Startd::theStartd) sd->Starters.job_usage(2, name.c_str());
  }
  Element::discard(e);
}

}  // namespace startd
