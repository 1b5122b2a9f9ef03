// CmdText: other users' text made safe for a command's output.
// Input:  any bytes a daemon's answer carries (job and step names, ids,
//         paths, comments, environments, host names), which their owners
//         chose.
// Action: printable ASCII stays, and so do well-formed UTF-8 characters
//         from U+00A0 up; every other byte (control bytes, a newline, an
//         escape, DEL, the C1 controls, malformed UTF-8) and the backslash
//         become \xNN.  The result is one line of text that no terminal
//         acts on.
// Caveat: every text a command prints that came from a peer goes through
//         cmdPrintable once, where the command takes it from the answer.
#pragma once

#include <string>
#include <string_view>

std::string cmdPrintable(std::string_view text);
