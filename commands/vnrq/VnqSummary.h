// VnqSummary: the job-queue summary (-S) and the workload statistics (-w)
// of the job query command.
// Input:  the resource manager's job summaries; for -w the steps to ask
//         the node daemons about.
// Action: DisplayJobSummaryInfo prints one line per owner, class or group
//         (none for the total) and the "Total" line, or the no-status
//         notice when nothing is queued.  The -w road asks the node
//         daemon of each machine of a running step for its statistics and
//         prints them (DisplayWlmStatInfo), going on after one that does
//         not answer (the exit status is then 1).
#pragma once

class JobSummary;
class Job;
class WlmStat;

void DisplayJobSummaryInfo(void* handle, JobSummary** summaries, int count, int minor);
// -1 for a null `stat`; else prints the statistics block of `host`, 0.
int DisplayWlmStatInfo(char* host, WlmStat* stat);
// -w with -h: the one step of `steps` on the one host of `hosts`.
int ProcessWlmStat(char** hosts, char** steps);
// -w: every running step of `jobs` on each of its machines.
int ProcessJobsForWlmStat(Job** jobs);
