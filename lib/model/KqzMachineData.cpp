// The library's copy of the machine-data tables and the start-up list of
// job ids being received from other clusters (see KqzMachineData.h).
#include "lib/model/KqzMachineData.h"

std::list<std::string> inbound_remote_job_ids;
