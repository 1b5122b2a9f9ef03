// CheckPriv: the privilege check vncheckpriv, which tells the starter
// whether a step's owner can use the step's standard files.
// Input:  the command line: the initial folder, the input, output and error
//         file names (relative names are taken in the initial folder); an
//         argument beginning with "-v" prints the version line instead.
// Action: opens the input file for reading, then the output and the error
//         file for writing (created when missing, never truncated), each
//         closed again at once; the first failure prints "path: error text
//         (errno)" on standard output and ends the check with -1 (input),
//         -2 (output) or -3 (error); 0 when all three opened.  EINTR, EIO and
//         ETIMEDOUT are tried again, 30 times one second apart.
// Caveat: the answer is only worth what the identity it runs under is
//         worth: the starter runs it as the job's user (real and effective
//         ids, groups).  Run as root, or with real and effective ids that
//         differ, it checks nothing and answers 1, the code for a child that
//         did not take on the user's credentials.  Opens never block (a
//         FIFO as input or output answers at once) and never take a
//         terminal as controlling terminal.
//
// The starter runs it as
//   vncheckpriv <initial dir> <input> <output> <error>
// in a child that has become the job's user, reads one line from its
// standard output and maps the exit code (0, 1, -1, -2, -3; a shell sees
// 255, 254, 253).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace starter {

class CheckPriv {
 public:
  enum exit_code { CHECK_OK = 0, CHECK_NOT_AS_USER = 1, CHECK_USAGE = 2, CHECK_INPUT = -1, CHECK_OUTPUT = -2,
                   CHECK_ERROR = -3 };
  static constexpr int kTries = 30;
  static constexpr size_t kMaxPath = 4096;
  static constexpr int kProtocolVersion = 231;

  // The whole program: its exit code; its lines go to `out`.
  static int run(int argc, char** argv, FILE* out);

  // Opens `name` (in `dir` unless absolute) with `flags` and `mode`, up to
  // `tries` times; 0 on success, else the errno of the (last) failure.
  // `path` is the path that was tried.
  static int openFile(const std::string& dir, const std::string& name, int flags, mode_t mode, int tries,
                      std::string& path);
  // Whether the folder that would hold `path` exists and can be searched:
  // 0, or an errno value.
  static int checkParentDirectory(const std::string& path);
};

}  // namespace starter
