// CmdFormat: the value texts of the commands' long listings: local times,
// byte amounts and resource limits.
// Input:  a time in seconds since the epoch, a byte count, a limit value
//         (below 0: not set).
// Action: NLS_Time_r gives "Sat Dec 26 09:07:00 2026" (empty for 0);
//         AbbreviatedByteFormat2/3 give the amount in the largest unit that
//         keeps it at least 1 ("512 bytes", "1.500 kb", "2.000 gb");
//         the limit formats give "undefined" for a limit not set.
#pragma once

#include <ctime>
#include <string>

#include "lib/util/TimeLimitText.h"  // FormatTimeLimit

std::string NLS_Time_r(time_t t);
std::string AbbreviatedByteFormat2(long bytes);
std::string AbbreviatedByteFormat3(long bytes);
std::string FormatByteLimit(long bytes);
std::string FormatUnitLimit(long count);
