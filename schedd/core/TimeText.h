// TimeText: a time as the job-queue daemon writes it in its log lines and
// replies.
// Input:  seconds since the epoch (0: not known).
// Action: the local time in the daemon's one form, "Mon Dec 21 21:50:26 2026"
//         (the form of ctime, without its newline); "UNKNOWN" for 0 or a time
//         that cannot be written.
#pragma once

#include "lib/util/String.h"

namespace schedd {

string localTimeText(long long t);

}  // namespace schedd
