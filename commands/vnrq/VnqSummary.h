// VnqSummary: the job-queue summary (-S) and the workload statistics (-w)
// of the job query command.
// Input:  the resource manager's job summaries; for -w the steps to ask
//         the node daemons about.
// Action: DisplayJobSummaryInfo prints one line per owner, class or group
//         (none for the total) and the "Total" line, or the no-status
//         notice when nothing is queued.
#pragma once

class JobSummary;
class Job;

void DisplayJobSummaryInfo(void* handle, JobSummary** summaries, int count, int minor);
int ProcessWlmStat(char** hosts, char** steps);
int ProcessJobsForWlmStat(Job** jobs);
