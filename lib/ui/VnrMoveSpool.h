// VnrMoveSpool: the interface's spool move (vnr_move_spool): the jobs of a
// lost job-queue daemon's spool are handed, one by one, to another
// job-queue daemon (command 156), which adopts them.
// Input:  a handle of vnr_init_resmgr, one request (the receiving daemon's
//         host, the spool directory), a report function.
// Action: reads every job of the spool's job queue; opens a reply port (a
//         listening socket of this machine); sends each job with int
//         last_job, int reply port, string original job-queue host, then
//         the job, and for a batch job its executables and job command file
//         from the spool; then collects the daemon's results on the reply
//         port: one record per result (job id, kind, return code, message,
//         flag), answered with int 1.  Each job is then reported once, in
//         spool order: result 0 (transferred) or not 0, with the daemon's
//         messages.  A transferred job leaves the spool's job queue; a job
//         that was not transferred stays as it was.
// Caveat: results are taken only from root or the daemon user on the
//         receiving daemon's host, proven by the connection's credential.
//         Every connect, read and wait is bounded; a job whose result does
//         not come within the wait is reported as not transferred.
#pragma once

#include "lib/log/VnError.h"

enum vnr_move_spool_data_t { VNR_MOVE_SPOOL_JOBS = 0 };

struct vnr_move_spool_param {
  char** schedd_host;     // null-terminated; the first host receives the jobs
  char* spool_directory;  // the spool whose jobs move
  vnr_move_spool_data_t data;
};

// Called once per job of the spool: its id, 0 when it was transferred, and
// the daemon's messages for it (never null).
using vnr_move_spool_report = void (*)(const char* job_id, int result, const char* messages);

// 0 when the move ran (individual jobs may still have been refused; the
// report says which), else -1 with an error object the caller owns.
int vnr_move_spool(void* handle, vnr_move_spool_param** params, vnr_move_spool_report report, VnError** error);

// How long the move waits for the daemon's next result (milliseconds);
// VNR_MOVE_SPOOL_WAIT in the environment changes it (tests).
int vnr_move_spool_result_wait_ms();
