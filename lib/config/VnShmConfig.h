// VnShmConfig: the configuration segment of a machine in System V shared
// memory, and the semaphore set of the same key that guards its writer.
// Input:  a key and an attach mode. The writer (the configurator) locks,
//         attaches (creating the segment with mode 0700 when there is none),
//         records the configuration files' statistics, writes the six
//         buffers and sets mode 0744 last. Readers (every daemon, through
//         VnConfig) take a copy of the segment.
// Action: the mode carries completeness: 0700 while a segment is made,
//         rewritten or removed, 0744 only once it is whole. A write counter
//         in the segment is odd while a writer is at work, so a reader that
//         copies without the lock drops a copy during which it moved. A
//         reader accepts only a segment of this system (its mark and this
//         build's buffer format) whose owner and creator are root or the
//         reader's own user.
// Caveat: the semaphore is taken with SEM_UNDO, so a writer that dies
//         leaves it free; lock() waits at most kLockWait for it. A segment
//         too small for a new configuration is removed and made again
//         under the same key while the lock is held.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/model/VN_Type.h"

// The size, time, inode and device of a file when its configuration was
// read; all zero when it could not be looked at.
struct FileStamp {
  int64_t size = 0, mtime_sec = 0, mtime_nsec = 0;
  uint64_t ino = 0, dev = 0;
  static FileStamp of(const std::string& path);
  bool operator==(const FileStamp& o) const {
    return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec && ino == o.ino &&
           dev == o.dev;
  }
};

// The configuration source statistics: the files a configuration was made
// from, as they were before they were read.
struct VnConfigStats {
  std::string master_path, cluster_path;
  FileStamp master, cluster;
};

class VnShmConfig {
 public:
  enum attach_type { SHM_READ = 0, SHM_WRITE = 1 };
  static constexpr int kCompleteMode = 0744;
  static constexpr int kIncompleteMode = 0700;
  static constexpr int kLockWait = 120;  // seconds

  VnShmConfig(key_t key, attach_type attachment, int = 0, int = 0);
  ~VnShmConfig();  // detaches and unlocks
  VnShmConfig(const VnShmConfig&) = delete;
  VnShmConfig& operator=(const VnShmConfig&) = delete;

  key_t key() const { return _key; }
  int shmId() const { return shm_id; }

  // Takes the semaphore of the key (made when there is none); throws VnError.
  void lock();
  void unlock();
  bool isLocked() const { return is_lock; }

  // SHM_WRITE: attaches the segment of the key, creating it with mode 0700
  // when there is none. SHM_READ: attaches an existing segment for reading.
  // Throws VnError.
  void attachShm();
  void detach();
  // Whether the attached segment is a configuration segment of this system.
  bool verifyShm();
  // The segment's permission bits into `mode`; 0 on success.
  int getShmPerm(int& mode);
  // Sets the permission bits; throws VnError.
  void setMode(int mode);

  // The writer's steps: the statistics with the buffers to come (the segment
  // is marked incomplete and made larger when it must), each buffer in
  // index order, then complete() for mode 0744. Each throws VnError.
  void updateConfigSourceData(const VnConfigStats& stats, const std::vector<std::string>& buffers);
  void writeBuffer(const std::string& buffer, int type);
  void complete();

  // The reader's copy: true when the attached segment was complete and
  // unchanged while it was copied.
  struct Copy {
    VnConfigStats stats;
    std::vector<std::string> buffers;
    std::vector<int> types;
  };
  bool copyOut(Copy& out);
  // The copy getShm() took.
  Copy copy;

  // Removes every configuration segment of the machine whose key is not
  // `stick_key` (0 keeps none), with its semaphore set, counting what was
  // removed (either pointer may be null).
  static int deleteShm(key_t stick_key, int* rm_sem_cnt, int* rm_shm_cnt);
  // The keys of this system's configuration segments on the machine.
  static std::vector<key_t> listKeys();

 private:
  void create(size_t size);
  void attachId(bool readonly);

  key_t _key;
  int shm_id = -1;
  int sem_id = -1;
  size_t size = 0;
  char* start_p = nullptr;
  attach_type attachment;
  bool is_lock = false;
  int next_buffer = 0;
  size_t next_offset = 0;
};
