// UserProxyProcess: the daemon's side of the user proxy's pipe protocol.
#include "schedd/userproxy/UserProxyProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "lib/config/VnConfig.h"
#include "lib/log/dprintfx.h"
#include "lib/log/LogText.h"
#include "lib/model/Credential.h"
#include "lib/model/Job.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/net/PipedNetFile.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/process/UserProxyPipe.h"

namespace schedd {

namespace {

// Starts a child program that works for a job's owner and drives a record protocol over its
// standard input and output, to have the job command file parsed again or to relay, copy and
// delete files. The order is fixed: spawnChild makes the pipes and streams, the owner's credential
// goes out and a ready flag comes back, then lists, flags, files and acknowledgements follow, and
// childTermination ends it. Failures come back as negative codes with the reason appended to the
// caller's message. The object lives by a reference count shared with a detached waiting thread,
// so callers hold a reference around an operation.
std::string binFolder() {
  VnCluster* c = VnConfig::this_cluster;
  return c ? std::string(c->get_bin().c_str()) : std::string();
}

// Result in milliseconds: a configured 45 gives 45000, while a missing cluster or a value of zero
// or less falls back to 30 seconds, that is 30000.
int clientTimeoutMs() {
  VnCluster* c = VnConfig::this_cluster;
  int s = c && c->client_timeout > 0 ? c->client_timeout : 30;
  return s * 1000;
}

// Reads from where the current record stands and does not move to the next one, so callers that
// expect a new record call finishInputRecord first.
bool readInt(VnStream& s, int& v) {
  s.decode();
  return s.route(v) != 0;
}

bool sendInt(VnStream& s, int v) {
  s.encode();
  return s.route(v) != 0 && s.endofrecord(1) != 0;
}

// Whether the stream can still carry records.
bool usable(VnStream* s) { return s && s->isEnabled() && !s->failed(); }

// What the child wrote on its standard error, at most `max` bytes, waiting
// at most `timeout_ms` in all: the child runs as the owner and may write
// without end.
std::string readBounded(int fd, size_t max, int timeout_ms) {
  std::string out;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The deadline is fixed once, on the monotonic clock, so neither a child that keeps writing
  // small pieces nor a change of the wall clock can stretch the wait.
  long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + timeout_ms;
  char buf[4096];
  while (out.size() < max) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // One poll sleeps at most a second, then the time left is worked out again. With 2500 ms to go
    // and a silent child the sleeps are about 1000, 1000 and 500 ms.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    // The read is cut to the room left, so the text never grows past max: with max 5000 and 4096
    // bytes held, at most 904 more are asked for.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, which comes once no process holds the write end. An error ends the loop
    // as well, and what was read before it is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// The message is held by reference and the job by a counted reference that the destructor gives
// back. The object's own count starts at 0, so its creator must call get_ref before anything may
// call rel_ref.
UserProxyProcess::UserProxyProcess(VnStream* tx, std::string argument, Job* j, std::string& m, int filter)
    : message(m), argument_line(std::move(argument)), job(j), filter_tx_code(filter), tx_stream(tx) {
  host = VnSocket::localHostName();
  command_line = binFolder() + "/" + userproxy::kProgram;
  timeout_ms = clientTimeoutMs();
  if (job) job->get_ref("UserProxyProcess");
}

// Without a transaction stream the object can copy and delete but not relay; txStream must supply
// one before a relay.
UserProxyProcess::UserProxyProcess(std::string argument, Job* j, std::string& m)
    : UserProxyProcess(nullptr, std::move(argument), j, m, -1) {}

// Runs on whichever thread drops the last reference, which may be the waiting thread of
// childTermination. Only the standard error descriptor is closed by hand, because the other two
// were handed to the streams; it is -1 if an earlier step has closed it.
UserProxyProcess::~UserProxyProcess() {
  stopDelivery();
  stdin_stream.reset();
  stdout_stream.reset();
  if (fvec[2] >= 0) ::close(fvec[2]);
  if (job) job->rel_ref("UserProxyProcess");
}

int UserProxyProcess::initialize() {
  if (seteuid(0) != 0) {
    static const char text[] = "UserProxyProcess::initialize: Unable to SET_EFFECTIVE_ID(0)\n";
    // The child must not go on without root as its effective user. It leaves through _exit so that
    // exit handlers and stdio buffers copied from the daemon are not run or flushed a second time.
    ssize_t ignored = ::write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(255);
  }
  return 0;
}

void UserProxyProcess::exec_failure() {
  // In the forked child: plain writes only.
  int err = errno;
  // errno is taken before the writes below can change it. The number is formatted by hand in stack
  // buffers because allocation and stdio may not be usable between fork and exec in a process with
  // several threads.
  char num[16];
  int n = 0;
  char rev[16];
  unsigned v = err < 0 ? 0u : static_cast<unsigned>(err);
  // Digits come out lowest first and are turned round afterwards: errno 13 fills rev with "31" and
  // num with "13". The do loop still yields one digit for zero, and stopping at 15 leaves room for
  // the closing NUL.
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 15);
  for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
  num[n] = '\0';
  const char* parts[] = {"UserProxyProcess::spawnChild: Error: exec of ", command_line.c_str(),
                         " process failed, errno = ", num, ".\n"};
  for (const char* p : parts) {
    ssize_t ignored = ::write(2, p, std::strlen(p));
    (void)ignored;
  }
}

// The new count is copied under the lock, so the log line shows this call's own result while the
// lock is already free.
int UserProxyProcess::get_ref(const char* label) {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_lock);
    n = ++ref_count;
  }
  dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", label ? label : "", n);
  return n;
}

// The lock is let go before the delete because ref_lock is part of the object being destroyed.
// After a return of 0 the caller must not touch the object.
int UserProxyProcess::rel_ref(const char* label) {
  int n;
  {
    std::lock_guard<std::mutex> g(ref_lock);
    n = --ref_count;
  }
  // A count below zero means one release too many; aborting here keeps the object from being
  // deleted twice.
  if (n < 0) std::abort();
  dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", label ? label : "", n);
  if (n == 0) delete this;
  return n;
}

int UserProxyProcess::display_ref() {
  std::lock_guard<std::mutex> g(ref_lock);
  return ref_count;
}

std::string UserProxyProcess::msg(const char* fmt, ...) {
  // Text beyond 4095 characters is cut off. Reasons read from the child are passed straight to add
  // and so do not meet this limit.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Only -2 is logged; -1 and -3 pass without a line. The code comes back unchanged, so callers can
// return the result directly.
int UserProxyProcess::logFailure(const char* op, int rc) {
  if (rc == -2) dprintfx(D_ALWAYS, "(VODEVA) %s: %s", op, escapeForLog(message).c_str());
  return rc;
}

int UserProxyProcess::spawnChild() {
  // The constructor puts a slash into command_line even when no folder is known, so the folder
  // itself is asked for again. It must be set even if commandLine named another program.
  if (command_line.empty() || argument_line.empty() || binFolder().empty()) {
    add(msg("%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child process.\n", "",
            host.c_str()));
    return -2;
  }
  // argv points into these strings, so the vector must be complete before the pointers are taken
  // and must live until open has returned.
  std::vector<std::string> args = {command_line, "-i", argument_line};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[3] = {-1, -1, -1};
  if (open(nullptr, fds, command_line.c_str(), argv.data()) < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    add(msg("%s6317-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "", host.c_str(),
            command_line.c_str(), err, std::strerror(err)));
    return -2;
  }
  // The members are filled only after a successful open. After a failure the descriptors stay -1
  // and the streams null, which leaves the destructor nothing to close.
  fvec[0] = fds[0];
  fvec[1] = fds[1];
  fvec[2] = fds[2];
  stdin_stream = userproxy::pipeStream(fds[0], true);
  stdout_stream = userproxy::pipeStream(fds[1], false);
  stdin_stream->setTimeout(timeout_ms);
  stdout_stream->setTimeout(timeout_ms);
  return 0;
}

// The first exchange with a new child. If the job has no credential or the stream does not exist,
// nothing is written and the call ends with 6317-885, with an empty user name when the credential
// is what is lacking.
int UserProxyProcess::giveChildIdentity() {
  Credential* cred = job ? job->credential() : nullptr;
  std::string user = cred ? cred->user_name.c_str() : "";
  dprintfx(D_MCLUSTER, "(VODEVA) %s: Writing user %s credential to vnuserproxy child process.\n",
           "UserProxyProcess::giveChildIdentity", escapeForLog(user).c_str());
  bool ok = false;
  if (cred && stdin_stream) {
    stdin_stream->encode();
    Element* e = cred;
    ok = routeElement(*stdin_stream, e) && stdin_stream->endofrecord(1);
  }
  if (!ok) {
    add(msg("%s6317-885 The Schedd on %s cannot write the user %s credentials to the vnuserproxy child process.\n", "",
            host.c_str(), user.c_str()));
    return -2;
  }
  return childIsReady() ? 0 : -2;
}

// Reads on in the record that carried the 0 flag. A finishInputRecord here would skip the reason.
void UserProxyProcess::addChildReason() {
  string reason;
  stdout_stream->decode();
  if (stdout_stream->route(reason, kMaxReason)) {
    add(reason.c_str());
  } else {
    add(msg("%s6317-888 The Schedd on %s cannot read the error message from the vnuserproxy child process.\n", "",
            host.c_str()));
  }
}

// Reads the first record of a new child, so unlike readAck it has no earlier record to finish.
// Returns 1 for ready and 0 otherwise, the reverse of the 0 for success used by its caller.
int UserProxyProcess::childIsReady() {
  int ready = 0;
  if (!stdout_stream || !readInt(*stdout_stream, ready)) {
    add(msg("%s6317-886 The Schedd on %s cannot read the ready flag from the vnuserproxy child process.\n", "",
            host.c_str()));
    return 0;
  }
  if (ready != 0) return 1;
  add(msg("%s6317-887 The vnuserproxy child process cannot continue on %s.\n", "", host.c_str()));
  addChildReason();
  return 0;
}

// Drops what is left of the previous record, so the value is the first integer of the next. The
// output stream must exist; receiveAck checks that before calling.
int UserProxyProcess::readAck(int& value) {
  stdout_stream->finishInputRecord();
  return readInt(*stdout_stream, value) ? 1 : 0;
}

// Turns the child's word into a result code: 1 gives 0, -1 gives -1 without a message, and 0 gives
// -2 with the child's reason appended. An unreadable word also gives -2. The kind only selects the
// message text.
int UserProxyProcess::receiveAck(const char* kind) {
  int value = 0;
  if (!stdout_stream || !readAck(value)) {
    add(msg("%s6317-889 The Schedd on %s cannot read the acknowledgement from the vnuserproxy child process.\n", "",
            host.c_str()));
    return -2;
  }
  if (value == -1) return -1;
  if (value != 0) return 0;
  if (std::strcmp(kind, "delete") == 0)
    add(msg("%s6317-894 The vnuserproxy child process of the Schedd on %s could not delete all files.\n", "",
            host.c_str()));
  else
    add(msg("%s6317-890 The vnuserproxy child process of the Schedd on %s could not copy all files.\n", "",
            host.c_str()));
  addChildReason();
  return -2;
}

int UserProxyProcess::sendUsersJCF(const std::string& path) {
  const std::string cannot_start =
      msg("%s6317-876 The Schedd on %s cannot start the vnuserproxy process.\n", "", host.c_str());
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile by other threads.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    add(cannot_start);
    dprintfx(D_ALWAYS, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n",
             "UserProxyProcess::sendUsersJCF", host.c_str(), escapeForLog(path).c_str());
    return -1;
  }
  int ready = 0;
  // The file goes out only after the child has asked for it. A failed read and a 0 end the same
  // way, with the descriptor closed first.
  if (!readAck(ready) || ready == 0) {
    ::close(fd);
    add(cannot_start);
    return -1;
  }
  stdout_stream->finishInputRecord();
  PipedNetFile::Error e;
  int rc = PipedNetFile::sendFile(path, fd, *stdin_stream, e);
  ::close(fd);
  if (rc < 0) {
    add(msg("%s6317-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
            "", host.c_str(), path.c_str()));
    add(e.text + "\n");
    return -1;
  }
  return 0;
}

int UserProxyProcess::getJobObject() {
  const std::string parse_error =
      msg("%s6317-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "", host.c_str());
  int ready = 0;
  if (!readAck(ready)) {
    add(parse_error);
    return -1;
  }
  if (ready == 2) {
    dprintfx(D_ALWAYS,
             "(VODEVA) %s: vnuserproxy process returned ready flag %d indicating an error occurred during parse.\n",
             "UserProxyProcess::getJobObject", ready);
    // For this flag the parse errors are taken from standard error, not from a record. The
    // descriptor is then set to -1 so that childTermination neither reads nor closes it again.
    if (fvec[2] >= 0) add(readBounded(fvec[2], kMaxReason, timeout_ms));
    ::close(fvec[2]);
    fvec[2] = -1;
    return -1;
  }
  if (ready == 3) {
    add(parse_error);
    return -1;
  }
  if (ready == 1) return routeJobObject();
  return 0;
}

int UserProxyProcess::routeJobObject() {
  const std::string parse_error =
      msg("%s6317-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "", host.c_str());
  stdout_stream->finishInputRecord();
  stdout_stream->routeFlag(userproxy::jobStreamWord(filter_tx_code));
  stdout_stream->decode();
  // The parsed job is decoded into an object of its own and checked before
  // anything of it reaches the daemon's job.
  Element* e = nullptr;
  // The type test must come before the cast to Job below. On failure whatever was decoded is
  // discarded here, because no reference has been taken on it yet.
  if (!Element::route_decode(*stdout_stream, e) || !e || e->sub_type() != VN_JobType) {
    Element::discard(e);
    dprintfx(D_ALWAYS, "(VODEVA) %s: Error occurred during transmission of Job object from the vnuserproxy process.\n",
             "UserProxyProcess::routeJobObject");
    add(parse_error);
    return -1;
  }
  Job* parsed = static_cast<Job*>(e);
  // This reference keeps the parsed job alive during the merge; its release below comes after the
  // job's lock has been dropped.
  parsed->get_ref("UserProxyProcess::routeJobObject");
  int rc = 0;
  {
    // Held exclusively, as the steps' variables are replaced under readers of the job.
    std::unique_lock<std::shared_mutex> lock(job->object_lock);
    // Steps are matched by position alone, so the job number and the number of steps must agree
    // before the first one is touched.
    if (parsed->job_number != job->job_number || parsed->steps.size() != job->steps.size()) {
      rc = -1;
    } else {
      for (int i = 0; i < job->steps.size() && rc == 0; ++i) {
        Step* mine = job->steps[i];
        Step* theirs = parsed->steps[i];
        if (!mine || !theirs || !theirs->step_vars) {
          rc = -1;
          break;
        }
        // The owner's file decides the step's variables; what the daemon
        // made of the executables (the task variables) stays the daemon's.
        mine->setStepVars(theirs->step_vars);
        mine->step_vars->clusterOption(mine->step_vars->cluster_option());
      }
    }
  }
  parsed->rel_ref("UserProxyProcess::routeJobObject");
  if (rc != 0) add(parse_error);
  return rc;
}

// The code tells which stage failed: -2 for identity, -1 for sending the file, -3 for getting the
// job back. Each stage relies on the one before, so the first failure ends the chain.
int UserProxyProcess::mergeJobObjects(const std::string& path, bool keepChild) {
  int rc = 0;
  if (giveChildIdentity() != 0) {
    add(msg("%s6317-876 The Schedd on %s cannot start the vnuserproxy process.\n", "", host.c_str()));
    rc = -2;
  } else if (sendUsersJCF(path) != 0) {
    rc = -1;
  } else if (getJobObject() != 0) {
    rc = -3;
  }
  // The child outlives this call only when the caller asked for it and the merge succeeded; then
  // the caller must end it, by a further file operation or by childTermination.
  if (!keepChild || rc != 0) childTermination();
  return logFailure("UserProxyProcess::mergeJobObjects", rc);
}

int UserProxyProcess::startFileOperation(bool withIdentity,
                                         std::initializer_list<std::vector<std::string>*> lists) {
  if (withIdentity) {
    int rc = giveChildIdentity();
    if (rc != 0) return rc;
  }
  stdin_stream->encode();
  bool ok = true;
  // After one list fails the rest are not sent. All lists share the record that is closed below,
  // so the child gets sources and destinations together.
  for (std::vector<std::string>* list : lists) ok = ok && userproxy::routeFileList(*stdin_stream, *list);
  if (!ok || !stdin_stream->endofrecord(1)) {
    add(msg("%s6317-879 The Schedd on %s cannot write lists of file names to the vnuserproxy child process.\n", "",
            host.c_str()));
    return -2;
  }
  return 0;
}

// Relays files from the transaction stream to the child, in step with both sides. For each file
// the sender's flag is read, the child's flag is passed back, mode and contents go to the child,
// and an acknowledgement is read; one more acknowledgement closes the list. The transaction stream
// must be set.
int UserProxyProcess::transmitFilesToChild(std::vector<std::string> list, bool withIdentity) {
  if (int rc = startFileOperation(withIdentity, {&list}); rc != 0) return rc;
  bool tx_ok = true, pipe_ok = true;
  int result = 0;
  // Codes only get worse: after -1 a later 0 changes nothing, while -2 replaces it. A -2 also
  // marks the pipe as finished, so no further acknowledgement is waited for.
  auto ack = [&] {
    int a = receiveAck("copy");
    if (a < result) result = a;
    if (a == -2) pipe_ok = false;
  };
  for (const std::string& file : list) {
    if (result != 0) break;
    int sender_ready = 0;
    tx_stream->finishInputRecord();
    if (!readInt(*tx_stream, sender_ready)) {
      add(msg("%s6317-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n", "",
              host.c_str(), file.c_str()));
      return -2;
    }
    if (sender_ready == 0) {
      result = -1;
      if (pipe_ok) ack();
      return result;
    }
    int child_ready = 0;
    stdout_stream->finishInputRecord();
    if (!readInt(*stdout_stream, child_ready)) {
      add(msg("%s6317-881 The Schedd on %s cannot read the ready to receive flag from the vnuserproxy child process "
              "for file %s.\n",
              "", host.c_str(), file.c_str()));
      result = -2;
      pipe_ok = false;
    } else if (child_ready < 1) {
      result = -2;
    }
    // The child's answer is passed on even when it is a refusal, so that the sender is not left
    // waiting for it.
    if (!sendInt(*tx_stream, child_ready)) {
      add(msg("%s6317-882 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
              "", host.c_str(), file.c_str()));
      return -2;
    }
    if (result != 0) {
      // After a refusal the file's acknowledgement and the closing one are both read, unless the
      // first already gave -2.
      if (pipe_ok) {
        ack();
        if (pipe_ok) ack();
      }
      return result;
    }
    stdout_stream->finishInputRecord();
    tx_stream->finishInputRecord();
    // The source's permission bits go to the child ahead of the file.
    if (!sendInt(*stdin_stream, userproxy::fileModeOf(sender_ready))) {
      add(msg("%sThe Schedd on %s cannot send the mode of file %s to the vnuserproxy child process.\n",
              "", host.c_str(), file.c_str()));
      return -2;
    }
    dprintfx(D_ALWAYS,
             "%s: Step 3: Receiving file %s from transaction stream, and transmitting to child vnuserproxy process.\n",
             "UserProxyProcess::transmitFilesToChild", escapeForLog(file).c_str());
    PipedNetFile::Error e;
    if (PipedNetFile::forwardFile(file, *tx_stream, *stdin_stream, e) < 0) {
      result = -1;
      add(msg("%s6317-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
              "", host.c_str(), file.c_str()));
      add(e.text + "\n");
      // With the local file bit set the fault lies with the file, so both streams stay in use and
      // the acknowledgement is still read. Otherwise the streams are checked, so that nothing is
      // read from one that has failed.
      if (!(e.code & PipedNetFile::kLocalFile)) {
        result = -2;
        // Here the transaction stream is the source and the child the peer; transmitFilesFromChild
        // maps the same two codes the other way round.
        if (e.code == PipedNetFile::kStreamFailed || !usable(tx_stream)) tx_ok = false;
        if (e.code == PipedNetFile::kPeerFailed || !usable(stdin_stream.get()) || !usable(stdout_stream.get()))
          pipe_ok = false;
      }
    }
    if (tx_ok && pipe_ok) ack();
  }
  if (tx_ok && pipe_ok) ack();
  return result;
}

// The reverse relay: the child's flag goes out on the transaction stream, the receiver's answer
// comes back, then the contents pass through. Acknowledgement is read once, after the whole list.
int UserProxyProcess::transmitFilesFromChild(std::vector<std::string> list) {
  int rc = startFileOperation(true, {&list});
  if (rc != 0) return rc;
  bool tx_ok = true, pipe_ok = true;
  int result = 0;
  for (const std::string& file : list) {
    if (result != 0) break;
    int child_ready = 0;
    stdout_stream->finishInputRecord();
    if (!readInt(*stdout_stream, child_ready)) {
      add(msg("%s6317-891 The Schedd on %s cannot read the ready to send flag from the vnuserproxy child process for "
              "file %s.\n",
              "", host.c_str(), file.c_str()));
      pipe_ok = false;
      // A flag that could not be read is sent on as 0, so the receiver learns that no file
      // follows.
      child_ready = 0;
    }
    if (!sendInt(*tx_stream, child_ready)) {
      add(msg("%s6317-892 The Schedd on %s cannot transmit the ready status on the transaction stream for file %s.\n",
              "", host.c_str(), file.c_str()));
      return -2;
    }
    // The loop is left without a message, because the child's reason comes with the closing
    // acknowledgement if the pipe still works.
    if (child_ready == 0) {
      result = -2;
      break;
    }
    int receiver_ready = 0;
    tx_stream->finishInputRecord();
    if (!readInt(*tx_stream, receiver_ready)) {
      add(msg("%s6317-880 The Schedd on %s cannot read the ready flag from the transaction stream for file %s.\n", "",
              host.c_str(), file.c_str()));
      return -2;
    }
    tx_stream->finishInputRecord();
    if (receiver_ready == 0) {
      dprintfx(D_MCLUSTER, "(VODEVA) %s: Receiver is NOT READY\n", "UserProxyProcess::transmitFilesFromChild");
      result = -1;
      break;
    }
    if (!stdout_stream->finishInputRecord()) {
      add(msg("%s6317-893 The Schedd on %s cannot read files over the pipe from the vnuserproxy process for file %s.\n",
              "", host.c_str(), file.c_str()));
      return -2;
    }
    dprintfx(D_ALWAYS, "Step 3: Receiving file %s from child vnuserproxy process, and transmitting on transaction stream.\n",
             escapeForLog(file).c_str());
    PipedNetFile::Error e;
    if (PipedNetFile::forwardFile(file, *stdout_stream, *tx_stream, e) < 0) {
      add(msg("%s6317-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:\n",
              "", host.c_str(), file.c_str()));
      add(e.text + "\n");
      if (e.code & PipedNetFile::kLocalFile) {
        result = -1;
      } else {
        result = -2;
        if (e.code == PipedNetFile::kPeerFailed || !usable(tx_stream)) tx_ok = false;
        if (e.code == PipedNetFile::kStreamFailed || !usable(stdout_stream.get())) pipe_ok = false;
      }
    }
  }
  // Also reached after a refusal by either side. The lower code wins: a receiver's -1 becomes -2
  // if the child reports a failure too.
  if (tx_ok && pipe_ok) {
    int a = receiveAck("copy");
    if (a < result) result = a;
  }
  return result;
}

int UserProxyProcess::doCopyLocalFiles(std::vector<std::string> sources, std::vector<std::string> destinations,
                                       bool withIdentity) {
  if (int rc = startFileOperation(withIdentity, {&sources, &destinations}); rc != 0) return rc;
  int rc = receiveAck("copy");
  // Both negative results become -2, so every failed local copy is logged by logFailure.
  return rc < 0 ? -2 : 0;
}

int UserProxyProcess::doDeleteFiles(std::vector<std::string> list) {
  int rc = startFileOperation(true, {&list});
  if (rc != 0) return rc;
  rc = receiveAck("delete");
  return rc < 0 ? -2 : 0;
}

// With start false the child was kept from the parse and already has its identity, so neither the
// spawn nor the credential is repeated. The child is ended afterwards in both cases.
int UserProxyProcess::receiveFiles(const std::vector<std::string>& list, bool start) {
  if (start && spawnChild() != 0) return logFailure("UserProxyProcess::receiveFiles", -2);
  int rc = transmitFilesToChild(list, start);
  childTermination();
  return logFailure("UserProxyProcess::receiveFiles", rc);
}

int UserProxyProcess::sendFiles(const std::vector<std::string>& list) {
  if (spawnChild() != 0) return logFailure("UserProxyProcess::sendFiles", -2);
  int rc = transmitFilesFromChild(list);
  childTermination();
  return logFailure("UserProxyProcess::sendFiles", rc);
}

int UserProxyProcess::copyLocalFiles(const std::vector<std::string>& sources,
                                     const std::vector<std::string>& destinations, bool start) {
  if (start && spawnChild() != 0) return logFailure("UserProxyProcess::copyLocalFiles", -2);
  int rc = doCopyLocalFiles(sources, destinations, start);
  childTermination();
  return logFailure("UserProxyProcess::copyLocalFiles", rc);
}

int UserProxyProcess::deleteFiles(const std::vector<std::string>& list) {
  if (spawnChild() != 0) return logFailure("UserProxyProcess::deleteFiles", -2);
  int rc = doDeleteFiles(list);
  childTermination();
  return logFailure("UserProxyProcess::deleteFiles", rc);
}

// Does nothing before a successful spawn or on a second call, so an operation and a later owner
// may both call it. The caller must hold its own reference.
void UserProxyProcess::childTermination() {
  if (terminated_ || pid < 0) return;
  terminated_ = true;
  // The library signals the child only while it has not been reaped: a
  // pid given back to the system is never signalled.
  kill(SIGTERM);
  stdin_stream.reset();
  if (fvec[2] >= 0) {
    // Read before closing, since the child's last words would be lost otherwise. This can block
    // for the whole time-out if something keeps the write end open without writing.
    add(readBounded(fvec[2], kMaxReason, timeout_ms));
    ::close(fvec[2]);
    fvec[2] = -1;
  }
  stdout_stream.reset();
  // Taken before the thread starts, so the object outlives the caller's release. With one caller
  // reference the count goes from 1 to 2, and whichever side releases last deletes the object.
  get_ref("UserProxyProcess::waitAndDeRef");
  try {
    std::thread([this] {
      wait();
      rel_ref("UserProxyProcess::waitAndDeRef");
    }).detach();
  } catch (const std::system_error& e) {
    dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", e.code().value());
    // No thread will give the reference back, so it is dropped here; the child is then not waited
    // for by this call.
    rel_ref("UserProxyProcess::waitAndDeRef");
  }
}

}  // namespace schedd
