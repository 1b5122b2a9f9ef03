// PrologProcess: see PrologProcess.h.
#include "starter/PrologProcess.h"

#include "lib/thread/ThreadName.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

#include "lib/log/dprintfx.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StepEnvironment.h"

namespace starter {

namespace {

const char* sid() { return Starter::step_id.c_str(); }

bool idChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A line as it may go into the log: control characters shown as '?', and
// at most 256 characters.
std::string printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < 256; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (s.size() > 256) out += "...";
  return out;
}

}  // namespace

// ---------------------------------------------------------------- lines

PrologLines::line_kind PrologLines::parse(const std::string& line, std::string& entry) {
  if (line.compare(0, 3, "env") != 0) return UNKNOWN_COMMAND;
  size_t i = 0;
  while (i < line.size() && idChar(line[i])) ++i;  // the command word
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t name = i;
  while (i < line.size() && idChar(line[i])) ++i;
  // A name, directly followed by '='.
  if (i == name || i >= line.size() || line[i] != '=') return SYNTAX_ERROR;
  entry = line.substr(name);
  return ENV_OK;
}

void PrologLines::feed(const char* data, size_t n, std::vector<std::string>& out) {
  for (size_t i = 0; i < n;) {
    const void* nl = std::memchr(data + i, '\n', n - i);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : n;
    if (!dropping_) buffer_.append(data + i, end - i);
    if (!dropping_ && buffer_.size() >= kMaxLine) {
      dprintfx(D_ALWAYS, "%s The line in pipe buffer is too long (exceeds line length limitation %d), %s\n", sid(),
               int(kMaxLine), printable(buffer_).c_str());
      dprintfx(D_ALWAYS, "%s The line will be ignored.\n", sid());
      buffer_.clear();
      buffer_.shrink_to_fit();
      dropping_ = true;
    }
    if (!nl) break;
    if (!dropping_) out.push_back(buffer_);
    buffer_.clear();
    dropping_ = false;
    i = end + 1;
  }
}

void PrologLines::finish(std::vector<std::string>& out) {
  if (!dropping_ && !buffer_.empty()) out.push_back(buffer_);
  buffer_.clear();
  dropping_ = false;
}

// ---------------------------------------------------------------- process

PrologProcess::~PrologProcess() {
  stopDelivery();
  std::thread r;
  {
    std::lock_guard<std::mutex> g(reader_lock);
    r = std::move(reader);
  }
  if (r.joinable()) {
    if (r.get_id() == std::this_thread::get_id())
      r.detach();
    else
      r.join();
  }
  if (pipe_fd >= 0) ::close(pipe_fd);
}

void PrologProcess::watchPipe(int fd) {
  pipe_fd = fd;
  std::lock_guard<std::mutex> g(reader_lock);
  reader = std::thread([this] {
    nameThisThread("prolog pipe");
    readPipe();
  });
}

void PrologProcess::handleLine(const std::string& line) {
  dprintfx(D_DAEMON, "%s Command from user environment prolog : %s\n", sid(), printable(line).c_str());
  std::string entry;
  switch (PrologLines::parse(line, entry)) {
    case PrologLines::UNKNOWN_COMMAND:
      dprintfx(D_ALWAYS, "%s Unknown command from user environment prolog: %s\n", sid(), printable(line).c_str());
      return;
    case PrologLines::SYNTAX_ERROR:
      dprintfx(D_ALWAYS, "%s env command syntax error (expecting id=value) : %s\n", sid(), printable(line).c_str());
      return;
    case PrologLines::ENV_OK:
      break;
  }
  if (variables >= kMaxVariables) {
    if (variables++ == kMaxVariables)
      dprintfx(D_ALWAYS, "%s More than %d variables from user environment prolog: the rest is ignored.\n", sid(),
               kMaxVariables);
    return;
  }
  ++variables;
  if (env) {
    JobMgr* m = job_mgr;
    env->addUserVar(entry, [m](Environment::record_id id, const std::string& text) {
      if (m) m->saveText(static_cast<int>(id), text);
    });
  }
}

void PrologProcess::readPipe() {
  char buf[4096];
  std::chrono::steady_clock::time_point ended_at{};
  for (;;) {
    struct pollfd pfd = {pipe_fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, 1000);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) {
      // The prolog has ended but something it left keeps the pipe open.
      Starter* st = Starter::theStarter;
      std::unique_lock<DispatchLock> g;
      if (st) g = std::unique_lock<DispatchLock>(st->dispatch_lock);
      bool ended = processTerminated;
      if (g.owns_lock()) g.unlock();
      if (!ended) continue;
      auto now = std::chrono::steady_clock::now();
      if (ended_at == std::chrono::steady_clock::time_point{}) ended_at = now;
      if (now - ended_at < std::chrono::milliseconds(kPipeGraceMs)) continue;
      dprintfx(D_ALWAYS, "%s The user environment prolog has ended but its pipe is still open: it is not read any more.\n",
               sid());
      break;
    }
    ssize_t n = ::read(pipe_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) {
      int e = errno;
      dprintfx(D_ALWAYS, "%s Error from pipe read: errno=%d [%s]\n", sid(), e, std::strerror(e));
    }
    std::vector<std::string> done;
    if (n <= 0)
      lines.finish(done);
    else
      lines.feed(buf, static_cast<size_t>(n), done);
    Starter* st = Starter::theStarter;
    std::unique_lock<DispatchLock> g;
    if (st) g = std::unique_lock<DispatchLock>(st->dispatch_lock);
    for (const std::string& l : done) handleLine(l);
    if (n > 0) {
      if (lines.pending() > 0)
        dprintfx(D_FULLDEBUG, "%s Command data left in pipe buffer : %d\n", sid(), int(lines.pending()));
      continue;
    }
    break;
  }
  ::close(pipe_fd);
  pipe_fd = -1;
  Starter* st = Starter::theStarter;
  std::unique_lock<DispatchLock> g;
  if (st) g = std::unique_lock<DispatchLock>(st->dispatch_lock);
  pipeEof = true;
  endIfDone();
  if (g.owns_lock()) g.unlock();
  // The reader uses nothing of the object from here on: it ends without
  // anybody waiting for it (the object may live until the program ends).
  std::lock_guard<std::mutex> r(reader_lock);
  if (reader.joinable()) reader.detach();
}

void PrologProcess::endIfDone() {
  if (end_handled || !processTerminated || !pipeEof) return;
  end_handled = true;
  if (job_mgr) job_mgr->childEnded(this);
}

void PrologProcess::terminated() {
  collectStartupMessage();
  Starter* st = Starter::theStarter;
  std::unique_lock<DispatchLock> g;
  if (st) g = std::unique_lock<DispatchLock>(st->dispatch_lock);
  processTerminated = true;
  endIfDone();
}

}  // namespace starter
