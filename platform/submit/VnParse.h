// VnParse: the parser entry points a program that is not the submit command
// calls (the user proxy re-parses a job command file as the job's owner):
// the job command file read, planned against the configuration's classes
// and built into a job, as the submit command builds it.
// Input:  the job command file's path, the job number and the job-id host
//         it had, the folder it was submitted from and the path of its
//         first executable (the job command file's own path when it ran as
//         the script), the caller's flags and whether the job came from
//         another cluster.
// Action: vnparseM builds the job for the user this process runs as (the
//         environment is this process's); vnparseV checks the built job.
// Caveat: the caller holds the one reference on the answered job.
#pragma once

#include <string>

class Job;

// 0 with the job, or a positive code with the reason in `error`: 1 the file
// cannot be read or parsed, 2 its plan or classes refuse it, 3 no job could
// be built.
int vnparseM(const std::string& jcf_path, int job_number, const std::string& schedd_host,
             const std::string& submit_cwd, const std::string& executable, int flags, int remote, Job*& job,
             std::string& error);
// 0 when the job's content holds together, else 1 with the reason.
int vnparseV(Job* job, std::string& error);
