// StatusFile: a step's status file on a node ("job_status.<step id>"), the
// record file that the node daemon and the starter share and that outlives
// the node daemon.
// Input:  record ids (status_data) with their values: integers, 64-bit
//         integers and texts.
// Action: the file starts with the envelope "VNSF", format version (1) and
//         the oldest version that can read it (1), each a 32-bit big-endian
//         word; then records follow, each: id, length (32-bit big-endian)
//         and the value (integers big-endian, texts as bytes).  save()
//         appends a record; restore() returns the last record of the id, so
//         a rewritten value supersedes the older one; restoreAll() returns
//         every record of an id that holds one entry per record (ENV,
//         PROLOG_ENV, WINDOW), in the order they were written.
// Caveat: one writer at a time (the caller's step lock); a record cut short
//         by a crash ends the file for readers (the records before it stay).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class StatusFile {
 public:
  enum status_data {
    USERID = 0, STATE = 1, ACCUM_USAGE = 2, STARTER_USAGE = 3, MASTER_EXIT_STATUS = 4,
    START_TIME = 5, STARTER_PID = 6, EXCLUSIVE_ACCOUNTING = 7, RUN_EPILOG = 8, RUN_UE_EPILOG = 9,
    SWITCH_TABLE = 10, PROLOG_RAN = 11, UE_PROLOG_RAN = 12, TASKCOUNT = 13,
    STEP_HARD_CPU_LIMIT = 14, STEP_SOFT_CPU_LIMIT = 15, MSG_LEVEL = 16, INITIATORS = 17,
    DISPATCH_TIME = 18, CHECKPOINTING = 19, CKPT_START_TIME = 20, CKPT_END_TIME = 21,
    CKPT_RETURN_CODE = 22, IS_PRIMARY_NODE = 23, JOB_KEY = 24, FREE_RSET = 25, STEP_HLEVEL = 26,
    HIERARCHICAL_STATUS = 27, STEP_CHILDREN = 28, STARTD_ENFORCE_WALL_CLOCK = 29,
    ADAPTER_PREEMPTABLE = 30, NETWORK_TABLES_SIZE = 31, ACCTING_BITS = 32, OLDEST_VN_VERSION = 33,
    END_FIXED_LEN_DATA = 100,
    MESSAGE = 101, ENV = 102, PROLOG_ENV = 103, WINDOW = 104, CLASS_NAME = 105, RSET_LIST = 106,
    SCHEDD_HOST = 107, PARENT_NODE_NAME = 108, CHILDREN_LIST = 109, NETWORK_TABLES = 110,
    // One record per task the starter started: "<pid> <start time> <session>".
    TASK_PROCESS = 111,
  };
  enum return_code {
    STATUS_FILE_OK = 0, STATUS_FILE_EXISTS = 1, STATUS_FILE_FAILURE = 2, STATUS_FILE_NONE = 3,
    STATUS_FILE_EOF = 4,
  };

  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kCompat = 1;
  static constexpr uint32_t kMaxRecord = 1u << 20;

  explicit StatusFile(const char* file_name) : name_(file_name ? file_name : "") {}
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Creates the file with its envelope; STATUS_FILE_EXISTS when it is there.
  return_code create();
  return_code save(status_data id, const void* data, uint32_t len);
  return_code save(status_data id, int32_t v);
  return_code save(status_data id, int64_t v);
  return_code save(status_data id, const std::string& v);
  // STATUS_FILE_NONE when the id was never written.
  return_code restore(status_data id, std::string& raw);
  return_code restore(status_data id, int32_t& v);
  return_code restore(status_data id, int64_t& v);
  return_code restoreString(status_data id, std::string& v) { return restore(id, v); }
  // Every record of the id, oldest first (none: STATUS_FILE_OK with an
  // empty list); at most kMaxRecords are taken.
  return_code restoreAll(status_data id, std::vector<std::string>& values);
  static constexpr size_t kMaxRecords = 65536;

  // A run of appends (a whole new file's records) through one open file:
  // holdOpen() opens it for appending, save() writes through it, sync()
  // flushes it to disk and release() closes it (STATUS_FILE_FAILURE when
  // the open, the sync or the close failed).
  return_code holdOpen();
  return_code sync();
  return_code release();
  bool held() const { return held_fd_ >= 0; }
  int fileExists() const;
  const std::string& fileName() const { return name_; }
  int remove();

 private:
  std::string name_;
  int held_fd_ = -1;
};
