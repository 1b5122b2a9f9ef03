// PrologProcess: the user environment prolog's child, and what it tells the
// starter on its standard output.
// Input:  the lines the prolog prints (standard output and error share one
//         pipe); the job manager's environment.
// Action: a reader thread reads the pipe as it fills; each complete line is
//         handled in turn: "env NAME=value" (NAME letters, digits and '_')
//         adds NAME=value to the tasks' variables; any other line is logged
//         and skipped.  A last line without a newline is handled at the end
//         of the pipe.  A line longer than kMaxLine is dropped whole, up to
//         its newline.  At most kMaxVariables variables are taken.  The
//         prolog's end is handled once both the process and its pipe have
//         ended, whichever comes last; a pipe that a leftover of the prolog
//         keeps open is given up kPipeGraceMs after the prolog ended.
// Caveat: the parsing runs under the starter's dispatch lock; the object
//         lives as long as the job manager; the reader thread detaches
//         itself once it is done with the object, and is joined when the
//         object goes before that.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "starter/StarterProcess.h"

namespace starter {

class Environment;

// The user environment prolog's line protocol, without the process.
class PrologLines {
 public:
  static constexpr size_t kMaxLine = 65536;  // longest line kept
  enum line_kind { ENV_OK = 0, UNKNOWN_COMMAND = 1, SYNTAX_ERROR = 2 };

  // One line without its newline: ENV_OK with `entry` = "NAME=value",
  // else what is wrong with it.
  static line_kind parse(const std::string& line, std::string& entry);

  // Appends data; complete lines go to `out`.  An over-long line is
  // dropped (logged once) with what follows of it up to its newline.
  void feed(const char* data, size_t n, std::vector<std::string>& out);
  // The end of the pipe: an unfinished line goes to `out`.
  void finish(std::vector<std::string>& out);
  size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool dropping_ = false;
};

class PrologProcess : public StarterProcess {
 public:
  static constexpr int kMaxVariables = 4096;
  static constexpr int kPipeGraceMs = 10000;

  PrologProcess(JobMgr* m, Environment* e) : StarterProcess(UE_PROLOG, m), env(e) {}
  ~PrologProcess() override;

  // Starts the reader on the pipe's read end (owned from here).
  void watchPipe(int fd);
  // Handles one complete line of the protocol (dispatch lock held).
  void handleLine(const std::string& line);

  void terminated() override;

  Environment* env;
  bool pipeEof = false;
  bool processTerminated = false;
  int variables = 0;

 private:
  void readPipe();
  // The end is handled once the process and its pipe have both ended.
  void endIfDone();
  bool end_handled = false;
  int pipe_fd = -1;
  std::mutex reader_lock;  // guards `reader` (the reader detaches itself at its end)
  std::thread reader;
  PrologLines lines;
};

}  // namespace starter
