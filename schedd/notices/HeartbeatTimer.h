// HeartbeatTimer: watches the API process of an interactive job (the
// process that submitted it and listens on a port of its host).
// Input:  the job wrapper (job id, submission time, API host and port).
// Action: each interval connects to the API port, at most three times (1
//         and 2 seconds apart); when no attempt succeeds the job is
//         completed (completeJobCommand) on a thread of its own.  The
//         interval grows with the number of probes: one minute for 14
//         probes, then two minutes for 15, five minutes for 12, then ten.
// Caveat: a timer whose job has no id only waits (an hour at a time); one
//         whose API host is not a known machine never probes.  The timer
//         is stopped (interval 0, wait till inactive) before it is deleted.
#pragma once

#include <condition_variable>
#include <mutex>

#include "lib/thread/IntervalTimer.h"
#include "lib/util/String.h"

class VnMachine;

namespace schedd {

class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
 public:
  explicit HeartbeatTimer(ScheddJob* sj);
  ~HeartbeatTimer() override;
  void IntervalAction() override;
  // 1 when the API process answered one of the attempts.
  int connectToAPI();
  // Thread body: completes the job (its id, a copy the thread frees).
  static void forceCompleteThread(void* jobId, long qDate);

  string jid;
  long q_date = 0;
  int port = -1;
  VnMachine* vx = nullptr;
  int heartbeat_count = 1;

 private:
  // Waits `seconds` unless the timer is being stopped; false when stopped.
  bool delay(int seconds);
  std::mutex wait_mtx_;
  std::condition_variable wait_cv_;
  bool stopping_ = false;
};

}  // namespace schedd
