// dprintfx: the system's log call.
// Input:  a flag word, then (with bit 0x80) the message catalog set and number,
//         then a printf format and its arguments.
// Action: writes the line when bit 1 is set or any of the other bits is an
//         enabled debug category.
// Caveat: this is the start-up form, which writes to standard error; the
//         program's log file replaces it once the log layer is configured.
#pragma once

#include <cstdint>

#define D_ALWAYS 0x1ULL
#define D_CATALOG 0x80ULL

void dprintfx(unsigned long long flags, ...);
int dprintf_flag_is_set(unsigned long long flags);

// Whether the default printer exists and has the given printer flag set
// (0x10 gates the thread-allocation trace).
int default_printer_flag_is_set(unsigned long long flag);
