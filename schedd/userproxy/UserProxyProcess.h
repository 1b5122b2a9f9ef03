// UserProxyProcess: the job-queue daemon's handle on one vnuserproxy child,
// the only road by which the daemon touches a job owner's files and job
// command file.
// Input:  the mode argument ("-r", "-w", "-rw", "-d" or a parse line), the
//         job, the caller's message text, and for relayed files the
//         transaction stream of another job-queue daemon.
// Action: spawnChild starts "<BIN>/vnuserproxy -i <mode>" with three pipes
//         and record streams on its standard input and output, every read and
//         write bounded by the cluster's client time-out; giveChildIdentity
//         sends the owner's credential and reads the ready flag; the mode
//         operations drive the pipe protocol (lists, per-file flags, files,
//         acknowledgements) and relay files between the child and
//         `tx_stream`; mergeJobObjects has the owner's job command file parsed
//         again and merges the parsed steps' variables into the job;
//         childTermination signals the child (only while it is not reaped),
//         adds what it wrote on standard error to the message and releases
//         the object once the child has ended.
// Caveat: every failure is a numbered message appended to the caller's
//         text (whose owner must outlive the operation, not the object); the
//         object frees itself when its last reference goes.  One daemon
//         thread drives it; the thread started by childTermination touches
//         only the reference count.
#pragma once

#include <memory>
#include <mutex>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/process/Process.h"

class Job;
class VnStream;

namespace schedd {

class UserProxyProcess : public Process {
 public:
  // Relayed files and parse lines: with the other daemon's stream (may be
  // null for a parse without relay) and the job record's filter code.
  UserProxyProcess(VnStream* tx_stream, std::string argument, Job* job, std::string& message, int filter_tx_code);
  // Local copies and deletes.
  UserProxyProcess(std::string argument, Job* job, std::string& message);
  ~UserProxyProcess() override;

  // Child side, before the program runs: the child starts as root.
  int initialize() override;
  void exec_failure() override;

  int get_ref(const char* label);
  int rel_ref(const char* label);
  int display_ref();

  int spawnChild();
  int giveChildIdentity();
  // The start of a file operation of the child: its identity (when
  // `withIdentity`), then the lists of file names in one record.  0; the
  // identity's failure; or -2 after 6317-879 when the lists cannot be sent.
  int startFileOperation(bool withIdentity, std::initializer_list<std::vector<std::string>*> lists);
  int childIsReady();
  int receiveAck(const char* kind);
  int sendUsersJCF(const std::string& path);
  int getJobObject();
  int routeJobObject();
  int mergeJobObjects(const std::string& path, bool keepChild);
  int transmitFilesToChild(std::vector<std::string> list, bool withIdentity);
  int transmitFilesFromChild(std::vector<std::string> list);
  int doCopyLocalFiles(std::vector<std::string> sources, std::vector<std::string> destinations, bool withIdentity);
  int doDeleteFiles(std::vector<std::string> list);

  int receiveFiles(const std::vector<std::string>& list, bool start);
  int sendFiles(const std::vector<std::string>& list);
  int copyLocalFiles(const std::vector<std::string>& sources, const std::vector<std::string>& destinations, bool start);
  int deleteFiles(const std::vector<std::string>& list);

  void childTermination();

  const std::string& commandLine() const { return command_line; }
  // Another program in place of "<BIN>/vnuserproxy" (before spawnChild).
  void commandLine(const std::string& path) { command_line = path; }
  const std::string& argumentLine() const { return argument_line; }
  // The other daemon's stream for a child kept from the parse.
  void txStream(VnStream* s) { tx_stream = s; }

  // Longest reason text taken from the child.
  static constexpr int kMaxReason = 64 * 1024;

 private:
  void add(const std::string& text) { message += text; }
  std::string msg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Reads the child's reason text after a 0 (6317-888 when it cannot).
  void addChildReason();
  int readAck(int& value);
  int logFailure(const char* op, int rc);

  std::string& message;
  std::mutex ref_lock;
  int ref_count = 0;
  std::string host;
  std::string command_line;
  std::string argument_line;
  int fvec[3] = {-1, -1, -1};
  Job* job = nullptr;
  int filter_tx_code = -1;
  VnStream* tx_stream = nullptr;
  std::unique_ptr<VnStream> stdin_stream;
  std::unique_ptr<VnStream> stdout_stream;
  int timeout_ms = 30000;
  bool terminated_ = false;
};

// The child a re-parse kept for the job's cluster input files, with the
// parse's reference: the child is ended and the reference dropped when this
// goes, whatever became of the files.
class KeptUserProxy {
 public:
  KeptUserProxy() = default;
  KeptUserProxy(const KeptUserProxy&) = delete;
  KeptUserProxy& operator=(const KeptUserProxy&) = delete;
  ~KeptUserProxy() { drop(); }
  UserProxyProcess* get() const { return proxy; }
  // The kept child's text (it outlives the parse that made the child).
  std::string message;
  void hold(UserProxyProcess* p) {
    drop();
    proxy = p;
  }
  // Hands the child and its reference on.
  UserProxyProcess* release() {
    UserProxyProcess* p = proxy;
    proxy = nullptr;
    return p;
  }
  void drop() {
    if (!proxy) return;
    proxy->childTermination();
    proxy->rel_ref("KeptUserProxy");
    proxy = nullptr;
  }

 private:
  UserProxyProcess* proxy = nullptr;
};

}  // namespace schedd
