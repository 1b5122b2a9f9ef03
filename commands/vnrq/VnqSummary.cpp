// VnqSummary: the job-queue summary and the workload statistics.
#include "commands/vnrq/VnqSummary.h"

#include <cstdio>
#include <cstdlib>

#include "commands/common/CmdMessage.h"
#include "commands/vnrq/VnqDisplay.h"
#include "commands/vnrq/VnqGlobals.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/ui/VnrApi.h"

namespace {

// An answer that may lack jobs is no news of an empty queue: the caller
// says so instead.
void noStatus() {
  if (!query_incomplete) cmdOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

int value(void* handle, JobSummary* s, vnr_data_specification spec) {
  int v = 0;
  VnError* e = nullptr;
  if (vnr_get_data(handle, s, spec, &v, &e) != 0) v = 0;
  delete e;
  return v;
}

void summaryLine(const char* name, int running, int pending, int waiting, int held, int preempted) {
  int queued = running + pending + waiting + held + preempted;
  cmdOut(14, 836,
         "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d preempted.\n",
         name, queued, waiting, pending, running, held, preempted);
}

}  // namespace

void DisplayJobSummaryInfo(void* handle, JobSummary** summaries, int count, int minor) {
  if (!summaries) {
    std::fflush(stdout);
    std::exit(1);
  }
  long tr = 0, tp = 0, tw = 0, th = 0, te = 0;
  for (int i = 0; i < count; ++i) {
    JobSummary* s = summaries[i];
    if (!s) continue;
    char* name = nullptr;
    VnError* e = nullptr;
    if (vnr_get_data(handle, s, VNR_JobSummaryName, &name, &e) != 0) name = nullptr;
    delete e;
    int r = value(handle, s, VNR_JobSummaryRunningCount);
    int p = value(handle, s, VNR_JobSummaryPendingCount);
    int w = value(handle, s, VNR_JobSummaryWaitingCount);
    int h = value(handle, s, VNR_JobSummaryHeldCount);
    int x = value(handle, s, VNR_JobSummaryPreemptedCount);
    if (minor != QRY_TOTAL) summaryLine(name ? name : "", r, p, w, h, x);
    std::free(name);
    tr += r;
    tp += p;
    tw += w;
    th += h;
    te += x;
  }
  if (count >= 1 && tr + tp + tw + th + te != 0)
    summaryLine("Total", static_cast<int>(tr), static_cast<int>(tp), static_cast<int>(tw), static_cast<int>(th),
                static_cast<int>(te));
  else
    noStatus();
}

// The node daemons of this system keep no workload statistics; vnrq only
// reaches these after the cluster says it enforces consumable resources,
// which no configuration of this system does.
int ProcessWlmStat(char** hosts, char**) {
  cmdErr(17, 113, "%1$s: 6381-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
         MyName, "Varn_startd", hosts && hosts[0] ? hosts[0] : "");
  set_rc(1);
  return 1;
}

int ProcessJobsForWlmStat(Job** jobs) {
  if (!jobs) {
    set_rc(1);
    return -1;
  }
  noStatus();
  return 0;
}
