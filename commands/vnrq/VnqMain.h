// VnqMain: the job query command vnrq: its options, the query it forms and
// the display it hands the answer to.
// Input:  the command line; the configuration (VARN_CONFIG_FILE or
//         /etc/Varn.cfg) names the resource manager.
// Action: checks the options and their combinations, forms one query
//         (jobs, or the job-queue summary), asks the resource manager and
//         prints the standard, long, user-format or raw listing, or the
//         summary.
// Caveat: answers the exit status: 0 after output (also when nothing is
//         queued) and after -?, -H, -v and an invalid -S word; 1 after an
//         error or a wrong command line.
#pragma once

int vnrq_main(int argc, char** argv);
