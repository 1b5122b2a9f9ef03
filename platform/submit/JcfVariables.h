// JcfVariables: the variables a job command file may use in the names of a
// step's standard files and its initial folder ($(jobid), $(host), ...).
// Input:  a value as written after output, error or initialdir; the values
//         the variables stand for once the job has its number.
// Action: check() finds a $(name) that is no variable before anything is
//         sent; expand() replaces each $(name) by its value, so that the jobs
//         of one file write files of their own.
// Caveat: the names are lower case and matched exactly; a "$" that starts
//         no "$(" is kept as written, and so is "$(" without a closing ")".
#pragma once

#include <string>

namespace jcfvars {

struct Values {
  std::string host;       // the submitting machine
  std::string jobid;      // the job's number
  std::string stepid;     // the step's number in the file, from 0
  std::string user;       // the submitting user
  std::string job_name;   // job_name, else the job id HOST.N
  std::string step_name;  // step_name, else the step's number
  std::string schedd_host;  // the job-queue daemon's machine
};

// The variable names, comma separated, for messages.
const char* names();

// Whether every $(name) in `text` is a variable; else false with the first
// unknown name in `bad`.
bool check(const std::string& text, std::string& bad);

// `text` with every $(name) that is a variable replaced by its value.
std::string expand(const std::string& text, const Values& v);

}  // namespace jcfvars
