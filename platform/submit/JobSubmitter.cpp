// JobSubmitter: job number request and job arrival, as the submitter sees them.
#include "platform/submit/JobSubmitter.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "lib/log/LogText.h"
#include "lib/model/Job.h"
#include "lib/net/NetFile.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"

namespace {

constexpr int kGetJobidCmd = 30;
constexpr int kJobArrivedCmd = 34;
// Daemon kinds of the routing word.
constexpr int kFromCommand = 1;
constexpr int kToSchedd = 2;

}  // namespace

int JobSubmitter::fail(const std::string& why) {
  error_ = why;
  return 0;
}

JobSubmitter::~JobSubmitter() { delete kept_; }

VnStream* JobSubmitter::open(int command, bool more) {
  // A daemon that closes on us must not end this program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  VnStream* s = connstart::open(host_, port_, command, kConnectTimeoutMs, kReplyTimeoutMs, why, "", more);
  if (!s) fail("cannot reach the job-queue daemon on " + host_ + " port " + std::to_string(port_) + ": " + why);
  return s;
}

bool JobSubmitter::readAck(VnStream& s, int& ack) {
  s.decode();
  bool ok = s.route(ack) && s.skiprecord();
  s.encode();
  return ok;
}

int JobSubmitter::askJobNumber(std::string& schedd_host, int& job_number) {
  delete kept_;
  kept_ = nullptr;
  VnStream* s = open(kGetJobidCmd, true);
  if (!s) return 0;
  s->decode();
  string host;
  int number = -1;
  bool ok = s->route(host, 1024) && s->route(number);
  if (ok && s->finishInputRecord()) kept_ = s;
  else delete s;
  if (!ok) return fail("the job-queue daemon on " + host_ + " did not answer the request for a job number");
  if (number < 0) {
    if (host == "Drained")
      return fail("the job-queue daemon on " + host_ + " is drained and takes no new jobs");
    return fail("the job-queue daemon on " + host_ + " could not give a job number");
  }
  if (host.length() == 0) return fail("the job-queue daemon on " + host_ + " answered without its host name");
  schedd_host = host.c_str();
  job_number = number;
  return 1;
}

int JobSubmitter::sendJob(Job& job, const std::string& jcf_text, const std::vector<JcfExecutable>& executables,
                          bool await_outcome, const std::function<void(const std::string&)>& on_text) {
  VnStream* s = kept_;
  kept_ = nullptr;
  std::string why;
  if (s && (s->peerStirred() || !connstart::sendNext(*s, kJobArrivedCmd, why, false))) {
    delete s;
    s = nullptr;
  }
  if (!s) s = open(kJobArrivedCmd);
  if (!s) return 0;
  struct Closer {
    VnStream* s;
    ~Closer() { delete s; }
  } closer{s};

  s->routeFlag(kFromCommand, kToSchedd, kJobArrivedCmd);
  s->encode();
  if (!routeElement(*s, static_cast<Element*>(&job)) || !s->endofrecord(1))
    return fail("cannot send the job to the job-queue daemon on " + host_);
  int ack = -1;
  if (!readAck(*s, ack))
    return fail("the job-queue daemon on " + host_ + " ended the exchange before it acknowledged the job");
  if (ack == 2) {
    s->decode();
    string text;
    if (!s->route(text, 64 * 1024)) text = "no reason given";
    return fail("the job-queue daemon on " + host_ + " refused the job: " + text.c_str());
  }
  if (ack != 1) return fail("the job-queue daemon on " + host_ + " refused the job");

  // The executables, each in a record of its own; the job command file
  // itself where a step runs it.
  for (const JcfExecutable& e : executables) {
    int rc;
    std::string why;
    if (e.is_script) {
      NetFile f(e.path.empty() ? "standard input" : e.path, jcf_text, *s);
      rc = f.send();
      why = f.error();
    } else {
      int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail("cannot open the executable " + e.path + ": " + std::strerror(errno));
      NetFile f(e.path, fd, *s);
      rc = f.send();
      why = f.error();
      ::close(fd);
    }
    if (rc < 0 || !s->endofrecord(1)) {
      if (why.empty()) why = "the connection failed";
      return fail("cannot send the executable to the job-queue daemon on " + host_ + ": " + why);
    }
  }
  int flag = 1;
  s->encode();
  if (!s->route(flag) || !s->endofrecord(1))
    return fail("cannot send the job command file to the job-queue daemon on " + host_);
  NetFile jcf("job command file", jcf_text, *s);
  if (jcf.send() < 0 || !s->endofrecord(1))
    return fail("cannot send the job command file to the job-queue daemon on " + host_);

  if (!readAck(*s, ack))
    return fail("the job-queue daemon on " + host_ + " ended the exchange before it acknowledged the job's files");
  if (ack == 2) {
    s->decode();
    string text;
    if (!s->route(text, 64 * 1024)) text = "no reason given";
    return fail("the job-queue daemon on " + host_ + " could not copy the job's input files: " + text.c_str());
  }
  if (ack != 1) return fail("the job-queue daemon on " + host_ + " could not take the job's files");
  if (!await_outcome) return 1;

  // The job goes on to another cluster: each stage, then the outcome.
  s->setTimeout(kOutcomeWaitMs);
  for (;;) {
    s->decode();
    int type = -1, command = 0, rc = 0;
    string text;
    if (!s->route(type) || !s->route(command) || !s->route(rc) || !s->route(text, 64 * 1024) || !s->skiprecord())
      return fail("the job-queue daemon on " + host_ +
                  " ended the exchange before it told the outcome of sending the job to another cluster");
    const std::string t = escapeForLog(std::string(text.c_str(), text.length()), 4096);
    if (type != 1) {
      if (on_text) on_text(t);
      continue;
    }
    if (rc != 0) return fail(t);
    if (on_text) on_text(t);
    return 1;
  }
}
