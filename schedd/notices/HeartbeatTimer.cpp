// HeartbeatTimer: see HeartbeatTimer.h.
#include "schedd/notices/HeartbeatTimer.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/VnMachine.h"
#include "lib/net/VnSocket.h"
#include "lib/thread/Thread.h"
#include "schedd/core/ScheddJob.h"
#include "schedd/core/TimeText.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxJob.h"

namespace schedd {

namespace {
// Turns timer ticks into TCP probes and, when a probe fails, completes the job on another thread.
// The constructor copies what the probes need out of the job, IntervalAction calls connectToAPI
// and then stretches the interval, and a failed probe passes a heap block to completeThread. The
// destructor and delay share stopping_ under wait_mtx_.
constexpr int kConnectTimeoutMs = 5000;

struct CompleteArgs {
  string job_id;
  long q_date;
};

// Owns the block once the task has started. The id is copied again because forceCompleteThread
// deletes the string it is given.
void completeThread(void* p) {
  auto* a = static_cast<CompleteArgs*>(p);
  HeartbeatTimer::forceCompleteThread(new string(a->job_id), a->q_date);
  delete a;
}
}  // namespace

HeartbeatTimer::HeartbeatTimer(ScheddJob* sj) {
  if (!sj) {
    dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
    return;
  }
  VxJob* job = sj->job();
  if (!job) {
    dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
    return;
  }
  vx = dynamic_cast<VnMachine*>(Machine::get_machine(job->api_host));
  jid = job->job_id;
  port = job->api_port;
  q_date = job->submit_time;
  if (!vx)
    dprintfx(D_ALWAYS,
             "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
             job->api_host.c_str(), jid.c_str());
}

HeartbeatTimer::~HeartbeatTimer() {
  {
    // The flag changes under the mutex that delay holds while testing it, so the wake-up cannot
    // fall between test and sleep. This precedes stop() so that a pause between attempts ends
    // early.
    std::lock_guard<std::mutex> g(wait_mtx_);
    stopping_ = true;
  }
  wait_cv_.notify_all();
  stop();
}

bool HeartbeatTimer::delay(int seconds) {
  std::unique_lock<std::mutex> g(wait_mtx_);
  return !wait_cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return stopping_; });
}

void HeartbeatTimer::IntervalAction() {
  if (interval() == 0) return;
  // The id is empty when the constructor returned early, before it copied anything from a job.
  if (jid.empty()) {
    update_interval(3600000);
    return;
  }
  if (!vx) return;
  connectToAPI();
  // The count starts at 1 and rises after the probe, so it reaches 15 after 14 probes, 30 after 29
  // and 42 after 41. Later counts match nothing and the last interval stays.
  ++heartbeat_count;
  if (heartbeat_count == 15) {
    update_interval(120000);
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
  } else if (heartbeat_count == 30) {
    update_interval(300000);
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
  } else if (heartbeat_count == 42) {
    update_interval(600000);
    dprintfx(D_FULLDEBUG, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
  }
}

int HeartbeatTimer::connectToAPI() {
  if (!vx) return 0;
  std::string host = vx->name.c_str();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string error;
    int fd = VnSocket::connectTcp(host, port, kConnectTimeoutMs, error);
    if (fd >= 0) {
      close(fd);
      return 1;
    }
    if (attempt < 3) {
      dprintfx(D_CATALOG | D_TRANSACTION, 30, 21, "%1$s: Delaying %2$d seconds and retrying ...\n",
               dprintf_command(), attempt);
      // A stop during the pause returns before the removal below, so shutting the timer down does
      // not complete the job.
      if (!delay(attempt)) return 0;
    }
  }
  dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
           jid.c_str(), localTimeText(static_cast<int>(q_date)).c_str());
  auto* a = new CompleteArgs{jid, q_date};
  int rc = NetProcess::startTask(&completeThread, a, 0, "forceCompleteThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n", jid.c_str(),
             rc);
    // No thread took the block, so it is still owned here; after a successful start the thread
    // frees it.
    delete a;
  } else {
    dprintfx(D_DAEMON, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
             jid.c_str());
  }
  return 0;
}

void HeartbeatTimer::forceCompleteThread(void* jobId, long qDate) {
  auto* id = static_cast<string*>(jobId);
  if (VxDaemon::theVxDaemon) VxDaemon::theVxDaemon->completeJobCommand(*id, qDate);
  delete id;
}

}  // namespace schedd
