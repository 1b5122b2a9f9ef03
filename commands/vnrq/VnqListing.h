// VnqListing: reads the jobs of the resource manager's answer straight into
// the listing records of the standard, formatted and raw listings.
// Input:  the answer stream, standing at a job's value (its type number
//         already read).
// Action: readJob walks the job's values by specification number and keeps
//         those the three listings print (names, owner, dates, states,
//         flags, the step's class, group, account, cluster option and
//         machine names); every other value is read past without being
//         made into an object (skipValue).
// Caveat: the records hold no library objects (job_obj and step_obj stay
//         null), so the long listing, which reads them, decodes whole jobs
//         instead.  A record equals what Create_VNQ_JOB makes of the same
//         job in every value these listings print.
#pragma once

#include "commands/vnrq/VnqRecords.h"

class VnStream;

namespace vnqlisting {

// Reads one job's value; null when the stream fails or the value does not
// read as a job's (the stream is then unusable).
VNQ_JOB* readJob(VnStream& s, int medium);

// Reads past one value of type `type` (its type number already read):
// plain values, arrays and objects of the data model.  Answers 0 when the
// stream fails or the value is malformed.
int skipValue(VnStream& s, int type);

}  // namespace vnqlisting
