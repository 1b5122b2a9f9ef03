// OrvexErrorLog: the system error log entries of the master.
// Input:  an entry id (0 when the entry has none), the source position and
//         the entry's text.
// Action: writes one line to the system log (syslog, facility daemon) and
//         the same text to the program's log under D_DAEMON.
// Caveat: the text is passed as an argument, never as a format.
#pragma once

namespace master {

void OrvexErrorLog(unsigned id, const char* source, int line, const char* revision, const char* text);

#define VN_ERROR_LOG(id, text) OrvexErrorLog((id), __FILE__, __LINE__, "1", (text))

}  // namespace master
