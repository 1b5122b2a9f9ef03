// VnqSummary: the job-queue summary and the workload statistics.
#include "commands/vnrq/VnqSummary.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/common/CmdMessage.h"
#include "commands/common/CmdText.h"
#include "commands/vnrq/VnqDisplay.h"
#include "commands/vnrq/VnqGlobals.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/model/VnMachine.h"
#include "lib/model/WlmStat.h"
#include "lib/ui/VnrApi.h"

namespace {

// An answer that may lack jobs is no news of an empty queue: the caller
// says so instead.
void noStatus() {
  if (!query_incomplete) cmdOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
}

// Reads one counter of a summary. A failed read counts as 0, so it adds nothing to the line or the
// total, and the error object is deleted here because the caller never sees it.
int value(void* handle, JobSummary* s, vnr_data_specification spec) {
  int v = 0;
  VnError* e = nullptr;
  if (vnr_get_data(handle, s, spec, &v, &e) != 0) v = 0;
  delete e;
  return v;
}

// The queue figure is the sum of the five counts: 3 running, 1 pending, 4 waiting, 2 held and 0
// preempted make 10. The message takes them by position in another order than the parameters, so a
// change to one must be matched in the other.
void summaryLine(const char* name, int running, int pending, int waiting, int held, int preempted) {
  int queued = running + pending + waiting + held + preempted;
  cmdOut(14, 836,
         "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d preempted.\n",
         name, queued, waiting, pending, running, held, preempted);
}

}  // namespace

void DisplayJobSummaryInfo(void* handle, JobSummary** summaries, int count, int minor) {
  // A null array ends the whole process with status 1, unlike an empty one, which leads to the
  // no-status notice.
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
    // The name arrives as a string that this loop must release with std::free once its line is
    // printed. After a failure it is reset to null, and the line then shows an empty name.
    if (vnr_get_data(handle, s, VNR_JobSummaryName, &name, &e) != 0) name = nullptr;
    delete e;
    int r = value(handle, s, VNR_JobSummaryRunningCount);
    int p = value(handle, s, VNR_JobSummaryPendingCount);
    int w = value(handle, s, VNR_JobSummaryWaitingCount);
    int h = value(handle, s, VNR_JobSummaryHeldCount);
    int x = value(handle, s, VNR_JobSummaryPreemptedCount);
    // For QRY_TOTAL the lines of the single entries are left out, but their counts still go into
    // the totals below.
    if (minor != QRY_TOTAL) summaryLine(name ? name : "", r, p, w, h, x);
    std::free(name);
    tr += r;
    tp += p;
    tw += w;
    th += h;
    te += x;
  }
  // The test is on the sums, not on the number of entries: two summaries with all counts 0 still
  // end in the notice instead of a "Total" line.
  if (count >= 1 && tr + tp + tw + th + te != 0)
    summaryLine("Total", static_cast<int>(tr), static_cast<int>(tp), static_cast<int>(tw), static_cast<int>(th),
                static_cast<int>(te));
  else
    noStatus();
}

int DisplayWlmStatInfo(char* host, WlmStat* stat) {
  if (!stat) return -1;
  cmdOut(14, 410, "%1$s", host ? host : "");
  cmdOut(0, 0, ":\n");
  cmdOut(14, 447, "\tResource: CPU\n");
  cmdOut(14, 448, "\t\tsnapshot: %1$d\n", stat->cpu_snapshot_usage);
  cmdOut(14, 449, "\t\ttotal: %1$lld\n", static_cast<long long>(stat->cpu_total_usage));
  cmdOut(14, 450, "\tResource: Real Memory\n");
  cmdOut(14, 448, "\t\tsnapshot: %1$d\n", stat->memory_snapshot_usage);
  cmdOut(14, 451, "\t\thigh water: %1$lld\n", static_cast<long long>(stat->memory_high_water));
  cmdOut(14, 805, "\tResource: Virtual Memory\n");
  cmdOut(14, 806, "\t\tsnapshot: %1$lld\n", static_cast<long long>(stat->vmemory_snapshot_usage));
  cmdOut(14, 451, "\t\thigh water: %1$lld\n", static_cast<long long>(stat->vmemory_high_water));
  cmdOut(14, 808, "\tResource: Large Page Memory\n");
  cmdOut(14, 448, "\t\tsnapshot: %1$d\n", stat->large_page_memory_snapshot_usage);
  return 0;
}

namespace {

// The step and machine names of the answer are the resource manager's
// text: printed escaped.
std::string printable(const string& s) {
  return cmdPrintable(std::string_view(s.c_str(), static_cast<size_t>(s.length())));
}

void stepHeader(const std::string& name) {
  cmdOut(14, 446, "=============== Job Step %1$s ===============\n", name.c_str());
}

// The statistics of the step of `query` from the node daemon of `host`:
// its block, the no-status notice, or the failure (the exit status then
// becomes 1).  The interface's result.
int askNode(void* query, const char* host, const std::string& shown) {
  void** list = nullptr;
  VnError* error = nullptr;
  int rc = vnr_query_get_data(rm_handle, query, VNR_QUERY_STARTD, host, &list, &error);
  if (rc == 0) {
    // An answer without data is not a failure: the notice is printed and the exit status stays as
    // it was.
    if (!list || !list[0])
      noStatus();
    else
      DisplayWlmStatInfo(const_cast<char*>(shown.c_str()), static_cast<WlmStat*>(static_cast<Element*>(list[0])));
  } else {
    // A communication error has its own message, which names the host. Other failures are
    // explained from the error object, after stdout is flushed so that lines already listed come
    // out first.
    if (rc == VNR_API_COMM_ERROR) {
      cmdErr(17, 113, "%1$s: 6381-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Varn_startd", shown.c_str());
    } else {
      std::fflush(stdout);
      vnr_explain(error);
    }
    set_rc(1);
  }
  delete error;
  return rc;
}

// A statistics query for the one step `step`; null after explaining why
// it could not be formed.
void* stepQuery(const char* step) {
  // The filter takes a list of words that ends with a null pointer, hence the second element.
  char* words[2] = {const_cast<char*>(step), nullptr};
  vnr_query_filter filter{VNR_QUERY_STEPID, words};
  void* query = nullptr;
  VnError* error = nullptr;
  if (vnr_query_set(rm_handle, &query, VNR_WLMSTAT_QUERY, 1, &filter, &error) != 0) {
    std::fflush(stdout);
    vnr_explain(error);
    delete error;
    set_rc(1);
    return nullptr;
  }
  return query;
}

void freeQuery(void*& query) {
  VnError* error = nullptr;
  vnr_query_free_data(rm_handle, &query, &error);
  delete error;
}

}  // namespace

int ProcessWlmStat(char** hosts, char** steps) {
  const char* host = hosts && hosts[0] ? hosts[0] : "";
  void* query = nullptr;
  VnError* error = nullptr;
  int rc;
  // Without a step the query is set with no filter at all.
  if (steps && steps[0]) {
    vnr_query_filter filter{VNR_QUERY_STEPID, steps};
    rc = vnr_query_set(rm_handle, &query, VNR_WLMSTAT_QUERY, 1, &filter, &error);
  } else {
    rc = vnr_query_set(rm_handle, &query, VNR_WLMSTAT_QUERY, 0, nullptr, &error);
  }
  if (rc != 0) {
    std::fflush(stdout);
    vnr_explain(error);
    delete error;
    set_rc(1);
    return rc;
  }
  void** list = nullptr;
  rc = vnr_query_get_data(rm_handle, query, VNR_QUERY_STARTD, host, &list, &error);
  if (rc == 0) {
    if (!list || !list[0]) {
      noStatus();
    } else {
      // The heading joins step and host, so step "a.1.0" on host "n1" reads "a.1.0@n1". Either
      // side may be empty.
      stepHeader(std::string(steps && steps[0] ? steps[0] : "") + "@" + host);
      // The list holds void pointers, so the cast goes back to Element first and then down to
      // WlmStat, which lets the compiler adjust the address if the base does not lie at the start.
      rc = DisplayWlmStatInfo(const_cast<char*>(host), static_cast<WlmStat*>(static_cast<Element*>(list[0])));
    }
  } else {
    if (rc == VNR_API_COMM_ERROR) {
      cmdErr(17, 113, "%1$s: 6381-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Varn_startd", host);
    } else {
      std::fflush(stdout);
      vnr_explain(error);
    }
    set_rc(1);
  }
  delete error;
  freeQuery(query);
  return rc;
}

int ProcessJobsForWlmStat(Job** jobs) {
  if (!jobs) {
    set_rc(1);
    return -1;
  }
  // An empty list is a normal result with the notice and 0, while a null list above sets the exit
  // status to 1 and returns -1.
  if (!jobs[0]) {
    noStatus();
    return 0;
  }
  bool any = false;
  for (Job** j = jobs; *j; ++j) {
    for (int i = 0; i < (*j)->steps.size(); ++i) {
      Step* step = (*j)->steps[i];
      if (!step || step->state != Step::STATE_RUNNING) continue;
      any = true;
      // A step the resource manager has not named goes by its own id.
      stepHeader(printable(step->resmgrid.length() > 0 ? step->resmgrid : step->step_id));
      // The query uses the step's own id even when the heading shows the resource manager's. One
      // query serves all machines of the step and is freed after the last of them.
      void* query = stepQuery(step->step_id.c_str());
      // A query that cannot be formed ends the walk over all jobs. A node that fails to answer
      // merely sets the exit status in askNode, and the loop goes on.
      if (!query) return -1;
      UiLink<VnMachine>* cursor = nullptr;
      for (VnMachine* m = step->getFirstMachine(cursor); m; m = step->machine_status.next(cursor))
        askNode(query, m->name.c_str(), printable(m->name));
      freeQuery(query);
    }
  }
  if (!any) noStatus();
  return 0;
}
