// RASModule: a daemon's reliability event log; RASModuleTimer: its timer.
// Input:  the log file path (for example "<ras dir>/SCHEDD.RAS"), the batch
//         size of the writer (10: records written per pass), the records per
//         log file before it rolls over (1000), the loading program and its
//         interpreter, and the open mode.
// Action: the module is ready (isEnvEnabled) once its log file is open; an
//         existing log is rolled over first, so opening with "w" loses no
//         record.  processTraceFlags enables it ("DISPATCHING_CYCLE",
//         "JOBLIFE_CYCLE", "ALL", "NONE").  printMsg queues a record when the
//         module is ready and enabled; printVOSKMsg when it is ready, enabled
//         or not.  A writer thread appends queued records to the log; a full
//         log is renamed "<path>.<n>" and handed to the loading program
//         (run with an argument vector, only when it exists).  finalize()
//         writes what is queued and ends the writer.
// Caveat: the enable flags are read and changed only under _ras_flag_sem,
//         traced as "Check ENV", "Check JL", "Set Enable" and "Get Enable".
//         get_ref/rel_ref keep a replaced module alive for its last users.
#pragma once

#include <cstdio>

#include "lib/thread/Condition.h"
#include "lib/thread/IntervalTimer.h"
#include "lib/thread/Mutex.h"
#include "lib/thread/Semaphore.h"
#include "lib/process/RASMsg.h"
#include "lib/util/String.h"
#include "lib/util/UiList.h"

enum RASModuleFlag_t { DISPATCHING_CYCLE = 1, JOBLIFE_CYCLE = 2 };

class RASModuleTimer;

class RASModule {
 public:
  string _log_path;
  FILE* _fp = nullptr;
  string _mode;
  string _loading_prog;
  string _interpreter_prog;
  RASModuleTimer* _ras_timer = nullptr;
  int _max_queue_size;
  int _max_log_cnt;
  int _curr_queue_cnt = 0;
  int _curr_log_cnt = 0;
  bool _is_env_ready = false;
  bool _is_enable_init = false;
  int _enable_flag_init = 0;
  bool _is_enable = false;
  int _enable_flag = 0;
  long _start_time = 0;
  long _end_time = 0;
  UiList<string> _msg_queue;
  int writingThreadId = 0;
  int loadingThreadId = 0;
  Mutex _ras_file_mtx;
  Mutex _ras_msg_queue_mtx;
  Condition _ras_msg_queue_cnd;
  Mutex _ras_loading_mtx;
  Mutex _ras_exit_mtx;
  Condition _ras_exit_cnd;
  Semaphore _ras_flag_sem;
  Mutex _ras_ref_lock;
  int _ras_ref_count = 1;

  RASModule(const char* log_path, int max_queue_size, int max_log_cnt, const char* loading_prog,
            const char* interpreter, const char* mode);
  RASModule(const RASModule&) = delete;
  RASModule& operator=(const RASModule&) = delete;
  virtual ~RASModule();

  static void setDefRASModule(RASModule* m);
  static RASModule* getDefRASModule();

  // Enable flags from the configured text; answers the flag bits.
  int processTraceFlags(const char* text);
  // Takes over text and queues it for the writer.
  void queueMsg(string* text);
  // Writes what is queued and ends the writer thread (idempotent).
  void finalize();
  // Writes what is queued now (the timer's work).
  void flush();

  bool isEnvEnabled();
  bool isEnabledJL();
  void setEnable(bool on);
  // Queue the record when ready and enabled: answers its length, or -1.
  int printMsg(RASMsg* msg, const char* function = nullptr, int line = 0);
  // Queue the record when ready, enabled or not: its length, or -1.
  int printVOSKMsg(RASMsg* msg);

  int get_ref();
  int rel_ref();  // deletes the module at 0

 private:
  static void writer_main(void* self);
  void writer();
  void write_queued();      // _ras_file_mtx taken inside
  void roll_over_locked();  // _ras_file_mtx held
  void hand_to_loader(const string& file);
  bool read_flag(bool env_only, bool need_jl, const char* name, const char* function, int line);
  int roll_seq_ = 0;
  int exiting_ = 0;
  int writer_running_ = 0;
};

// Periodic flush of the default module's log.
class RASModuleTimer : public IntervalTimer {
 public:
  ~RASModuleTimer() override { stop(); }
  void IntervalAction() override {
    if (RASModule* m = RASModule::getDefRASModule()) m->flush();
  }
};
