// VnUserProxy: vnuserproxy, the program the job-queue daemon starts to act
// as a job's owner on the owner's files.
// Input:  "-i" or "-f" and one mode argument ("-r", "-w", "-rw", "-d", or
//         the parse line of UserProxyPipe, which may end in " -w" or
//         " -rw"); the daemon's records on standard input.
// Action: stage one (-i, started as root) reads the owner's credential,
//         looks the owner up by name (an unknown owner and root are refused
//         before anything else), takes the owner's groups, gid and uid,
//         checks all of them in /proc and that root cannot be taken back, and
//         executes itself again as the owner with -f.  Stage two runs the
//         mode: parse the job command file it receives (JCF ready, job ready,
//         job), receive files into temporary files next to their
//         destinations and rename them, send files, copy files locally with
//         their modes, or delete files, answering the daemon on standard
//         output as the pipe protocol says.
// Caveat: single-threaded.  Standard error carries the parser's reasons,
//         and debug lines only under the user proxy's debug setting, at most
//         kMaxLogBytes in all, so that a daemon that reads it only at the end
//         never stalls the child on a full pipe.  Every temporary file is
//         removed on the way out, also after SIGTERM (exit code 15).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/process/UserProxyPipe.h"

class VnStream;
class Job;

class VnUserProxy {
 public:
  enum Bits { STAGE_ONE = 1, STAGE_TWO = 2, READ = 4, WRITE = 8, DELETE = 16, PARSE = 32 };
  static constexpr size_t kMaxLogBytes = 32 * 1024;
  static constexpr size_t kMaxDirectory = 10240;

  static VnUserProxy* theVnUserProxy;

  VnUserProxy();
  ~VnUserProxy();

  // The program: answers its exit code (it also ends the process).
  int run(int argc, char** argv);
  // The first call ends the process with `code`; later calls return.
  void exit(int code);
  const char* myName() const { return "vnuserproxy"; }

  // Local copy of one pair; "" or the reason (the temporary file is gone).
  std::string directCopy(const std::string& source, const std::string& destination, bool& replaced);

 private:
  int initialize(int argc, char** argv);
  int config();
  void set_sigs();
  int startThreads();
  int usage();

  int stageOne();
  int stageTwo();
  int parseUsersJCF();
  int receiveUsersJCF();
  int readFilesFromPipe();
  int writeFilesToPipe();
  int localFileCopy();
  int deleteFiles();
  bool sendAck(int value, const std::string& text);
  // Debug lines (only with the user proxy's debug setting) and reasons the
  // daemon reads from standard error (always).
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void report(const std::string& text);
  void writeErr(const std::string& text);
  std::string prefix() const { return std::string(program_name_) + ": "; }
  void removeTemporaries();
  static void onSigterm(int);

 public:
  int errorCode = 1;
  int up_flags = 0;
  std::string tmp_name;
  std::string users_jcf;
  userproxy::ParseLine line;
  int exit_status = -1;
  std::vector<std::string> source_file_list;
  std::vector<std::string> dest_file_list;
  std::vector<std::string> delete_file_list;
  std::unique_ptr<VnStream> input_stream;
  std::unique_ptr<VnStream> output_stream;

 private:
  std::string program_path_;
  std::string program_name_ = "vnuserproxy";
  std::string mode_argument_;
  std::string label_;
  std::string reasons_;
  std::string bin_dir_;
  std::string debug_;
  size_t logged_ = 0;
};
