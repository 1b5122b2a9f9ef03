// CommandLog: a command's own log, /tmp/<program>.<pid>, when
// VN_COMMAND_DEBUG is set; otherwise the command logs nowhere.
// Input:  the program name.
// Action: opens the file for appending, never through a symbolic link, and
//         uses it only when it is a plain file of the caller's own.
// Caveat: answers the open file for a command that writes to it itself
//         (null when there is none); the caller closes it.
#pragma once

#include <cstdio>

// The log for dprintfx: the file, or /dev/null.
void openCommandLog(const char* program);
// The same file as a stream of the caller's, or null.
FILE* openCommandLogFile(const char* program);
