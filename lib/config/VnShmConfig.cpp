// VnShmConfig: the configuration segment and its semaphore set.
#include "lib/config/VnShmConfig.h"

#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config/ConfigBuffers.h"
#include "lib/log/VnError.h"
#include "lib/log/dprintfx.h"

namespace {

// Keeps one configuration in a System V shared memory segment that a single writer fills and other
// processes copy out. The writer goes through lock(), attachShm(), updateConfigSourceData(), one
// writeBuffer() per buffer and complete(), in that order, since each step leaves the header and
// offsets as the next one needs them. Readers judge wholeness by two signals, the segment's
// permission bits and the write counter in its header; copyOut() checks both before and after
// copying and takes no lock. Listing and removal walk the kernel's segment table and reuse the
// same attach and verify steps.
constexpr uint32_t kMark = 0x564e4346u;  // "VNCF"
constexpr uint32_t kLayout = 1;
constexpr size_t kFirstSize = 64 * 1024;
constexpr size_t kMaxSize = size_t{1} << 30;

struct StampWire {
  int64_t size, mtime_sec, mtime_nsec;
  uint64_t ino, dev;
};

// The start of the segment; the paths and buffers follow it.
struct Header {
  uint32_t mark;
  uint32_t layout;
  uint64_t schema;
  uint64_t write_count;  // odd while a writer is at work
  uint64_t used;         // bytes in use from the start
  StampWire master, cluster;
  // Places are kept as offsets from the start of the segment, not as pointers, because each
  // process may map it at another address.
  uint64_t master_path_off, master_path_len, cluster_path_off, cluster_path_len;
  uint32_t buf_type[SHM_CONFIG_BUFFER_COUNT];
  uint64_t buf_off[SHM_CONFIG_BUFFER_COUNT], buf_len[SHM_CONFIG_BUFFER_COUNT];
};

// semctl() takes its fourth argument as a union that the calling program has to define itself.
union semun_arg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

std::string hexKey(key_t k) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(k));
  return b;
}

VnError shmError(const std::string& text) { return VnError("", 0, "", text); }

std::string errnoText(const char* call) {
  return std::string(call) + " failed: " + std::strerror(errno);
}

StampWire toWire(const FileStamp& s) { return {s.size, s.mtime_sec, s.mtime_nsec, s.ino, s.dev}; }
FileStamp fromWire(const StampWire& w) {
  FileStamp s;
  s.size = w.size;
  s.mtime_sec = w.mtime_sec;
  s.mtime_nsec = w.mtime_nsec;
  s.ino = w.ino;
  s.dev = w.dev;
  return s;
}

// Orders the segment's bytes against its write counter (a sequence lock).
// ThreadSanitizer has no fences; it never sees the other process anyway.
inline void fullFence() {
#if defined(__SANITIZE_THREAD__)
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

// The acquire keeps the reads of the segment that follow from moving ahead of this load.
uint64_t loadCount(const Header* h) { return __atomic_load_n(&h->write_count, __ATOMIC_ACQUIRE); }

// Owner and creator must be the same user, and that user must be root or this process's effective
// user. With effective uid 600, a segment made by uid 500 is refused and one made by root is
// accepted.
bool trustedOwner(const shmid_ds& ds) {
  uid_t me = geteuid();
  return ds.shm_perm.uid == ds.shm_perm.cuid && (ds.shm_perm.uid == 0 || ds.shm_perm.uid == me);
}

}  // namespace

// An empty path or a failed stat() answers the all-zero stamp, so two files that could not be
// looked at compare equal.
FileStamp FileStamp::of(const std::string& path) {
  FileStamp s;
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
  s.size = st.st_size;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  s.ino = st.st_ino;
  s.dev = st.st_dev;
  return s;
}

VnShmConfig::VnShmConfig(key_t key, attach_type a, int, int) : _key(key), attachment(a) {}

VnShmConfig::~VnShmConfig() {
  // The mapping goes before the semaphore, so the next writer gets the lock only when this object
  // no longer touches the segment.
  detach();
  unlock();
}

void VnShmConfig::lock() {
  if (is_lock) return;
  sem_id = semget(_key, 1, IPC_CREAT | 0600);
  if (sem_id < 0) throw shmError("semget of key " + hexKey(_key) + ": " + errnoText("semget"));
  // A set somebody else made under the key is not ours to wait on.
  semid_ds ds;
  semun_arg arg;
  arg.buf = &ds;
  if (semctl(sem_id, 0, IPC_STAT, arg) != 0) throw shmError(errnoText("semctl"));
  uid_t me = geteuid();
  if (ds.sem_perm.uid != ds.sem_perm.cuid || (ds.sem_perm.uid != 0 && ds.sem_perm.uid != me))
    throw shmError("The semaphore set of key " + hexKey(_key) + " belongs to another user.");
  // Wait until the count is 0, then raise it: both at once.
  sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
  timespec wait{kLockWait, 0};
  while (semtimedop(sem_id, ops, 2, &wait) != 0) {
    // A signal is no failure, so the wait is taken up again; EAGAIN means the time ran out.
    if (errno == EINTR) continue;
    if (errno == EAGAIN)
      throw shmError("The semaphore of the configuration segment " + hexKey(_key) + " stayed held for " +
                     std::to_string(kLockWait) + " seconds.");
    throw shmError(errnoText("semop"));
  }
  is_lock = true;
}

void VnShmConfig::unlock() {
  if (!is_lock) return;
  // Lowers the count from 1 to 0, which lets a waiting lock() go on. SEM_UNDO cancels the
  // adjustment lock() recorded, so the end of the process does not lower the count a second time;
  // IPC_NOWAIT makes the call fail instead of block when the count is already 0.
  sembuf op = {0, -1, static_cast<short>(SEM_UNDO | IPC_NOWAIT)};
  while (semop(sem_id, &op, 1) != 0 && errno == EINTR) {
  }
  is_lock = false;
}

// Needs shm_id set by the caller. The size is asked of the kernel because attachShm() looks
// segments up with size 0 and so does not know it.
void VnShmConfig::attachId(bool readonly) {
  void* p = shmat(shm_id, nullptr, readonly ? SHM_RDONLY : 0);
  if (p == reinterpret_cast<void*>(-1)) throw shmError(errnoText("shmat"));
  start_p = static_cast<char*>(p);
  shmid_ds ds;
  if (shmctl(shm_id, IPC_STAT, &ds) != 0) {
    detach();
    throw shmError(errnoText("shmctl"));
  }
  size = ds.shm_segsz;
}

void VnShmConfig::create(size_t want) {
  // IPC_EXCL makes this fail when the key already has a segment, instead of taking that one over.
  // The segment has the incomplete mode from its first moment, so copyOut() refuses it until
  // complete() has run.
  shm_id = shmget(_key, want, IPC_CREAT | IPC_EXCL | kIncompleteMode);
  if (shm_id < 0) throw shmError("shmget of key " + hexKey(_key) + ": " + errnoText("shmget"));
  attachId(false);
  std::memset(start_p, 0, sizeof(Header));
  auto* h = reinterpret_cast<Header*>(start_p);
  h->mark = kMark;
  h->layout = kLayout;
  h->schema = config_buffers::schemaStamp();
  h->used = sizeof(Header);
}

void VnShmConfig::attachShm() {
  // An attached object stays on its segment; to follow the key to a newer segment, detach() has to
  // come first.
  if (start_p) return;
  if (attachment == SHM_READ) {
    shm_id = shmget(_key, 0, 0);
    if (shm_id < 0) throw shmError("shmget of key " + hexKey(_key) + ": " + errnoText("shmget"));
    attachId(true);
    return;
  }
  shm_id = shmget(_key, 0, 0);
  // Only ENOENT, no segment under the key, leads to a new one; another failure, such as missing
  // permission, is thrown.
  if (shm_id < 0 && errno == ENOENT) {
    create(kFirstSize);
    return;
  }
  if (shm_id < 0) throw shmError("shmget of key " + hexKey(_key) + ": " + errnoText("shmget"));
  attachId(false);
}

// shm_id is kept, so setMode(), getShmPerm() and shmctl() still reach the segment afterwards;
// deleteShm() depends on that.
void VnShmConfig::detach() {
  if (start_p) shmdt(start_p);
  start_p = nullptr;
  size = 0;
}

bool VnShmConfig::verifyShm() {
  // The size is checked first because the header of a smaller segment would reach past its end.
  // The schema is not compared here: a segment with another buffer format still counts as ours for
  // deleteShm(), while copyOut() turns it down.
  if (!start_p || size < sizeof(Header)) return false;
  shmid_ds ds;
  if (shmctl(shm_id, IPC_STAT, &ds) != 0 || !trustedOwner(ds)) return false;
  const auto* h = reinterpret_cast<const Header*>(start_p);
  return h->mark == kMark && h->layout == kLayout;
}

int VnShmConfig::getShmPerm(int& mode) {
  shmid_ds ds;
  if (shm_id < 0 || shmctl(shm_id, IPC_STAT, &ds) != 0) return -1;
  mode = ds.shm_perm.mode & 0777;
  return 0;
}

void VnShmConfig::setMode(int mode) {
  shmid_ds ds;
  if (shmctl(shm_id, IPC_STAT, &ds) != 0) throw shmError(errnoText("shmctl"));
  // IPC_SET writes owner and group from the same record, so the current one is read first and only
  // its low nine bits are replaced.
  ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777) | (mode & 0777));
  if (shmctl(shm_id, IPC_SET, &ds) != 0) throw shmError(errnoText("shmctl"));
}

void VnShmConfig::updateConfigSourceData(const VnConfigStats& stats, const std::vector<std::string>& buffers) {
  if (!start_p || attachment != SHM_WRITE) throw shmError("The configuration segment is not attached for writing.");
  size_t need = sizeof(Header) + stats.master_path.size() + stats.cluster_path.size();
  for (const auto& b : buffers) need += b.size();
  if (need > kMaxSize) throw shmError("The configuration is too large for a segment.");
  // Done before a byte changes or the segment is removed, so a reader in the middle of copyOut()
  // fails its last mode check.
  setMode(kIncompleteMode);
  if (need > size) {
    // Too small: made again under the same key, with room to grow.
    int old = shm_id;
    detach();
    if (shmctl(old, IPC_RMID, nullptr) != 0) throw shmError(errnoText("shmctl"));
    // Half as much again is added: a need of 100000 bytes exceeds the first 65536 and gives a
    // segment of 150000. Readers still attached to the removed segment keep its memory until they
    // detach.
    create(need + need / 2);
  }
  auto* h = reinterpret_cast<Header*>(start_p);
  // A writer that died half-way left the counter odd: make it odd anew.
  uint64_t c = loadCount(h);
  // The counter moves to a new odd value in either case: 6 becomes 7, and a 7 left behind becomes
  // 9. complete() later adds 1 to make it even.
  __atomic_store_n(&h->write_count, (c | 1) + ((c & 1) ? 2 : 0), __ATOMIC_RELEASE);
  // A release store does not hold back the writes after it; the fence does, so no new data shows
  // up under the old even count.
  fullFence();
  h->schema = config_buffers::schemaStamp();
  h->master = toWire(stats.master);
  h->cluster = toWire(stats.cluster);
  size_t off = sizeof(Header);
  h->master_path_off = off;
  h->master_path_len = stats.master_path.size();
  std::memcpy(start_p + off, stats.master_path.data(), stats.master_path.size());
  off += stats.master_path.size();
  h->cluster_path_off = off;
  h->cluster_path_len = stats.cluster_path.size();
  std::memcpy(start_p + off, stats.cluster_path.data(), stats.cluster_path.size());
  off += stats.cluster_path.size();
  // Clears the table so that no entry of the previous configuration remains beside the new ones.
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) h->buf_len[i] = h->buf_off[i] = h->buf_type[i] = 0;
  next_offset = off;
  next_buffer = 0;
}

// The order of calls decides a buffer's index, and the buffers lie end to end: at offset 1000 a
// buffer of 300 bytes is entered as 1000 and 300, and the next starts at 1300.
void VnShmConfig::writeBuffer(const std::string& buffer, int type) {
  if (!start_p || next_buffer >= SHM_CONFIG_BUFFER_COUNT || next_offset + buffer.size() > size)
    throw shmError("A configuration buffer does not fit the segment.");
  auto* h = reinterpret_cast<Header*>(start_p);
  std::memcpy(start_p + next_offset, buffer.data(), buffer.size());
  h->buf_type[next_buffer] = static_cast<uint32_t>(type);
  h->buf_off[next_buffer] = next_offset;
  h->buf_len[next_buffer] = buffer.size();
  next_offset += buffer.size();
  ++next_buffer;
}

void VnShmConfig::complete() {
  if (!start_p || next_buffer != SHM_CONFIG_BUFFER_COUNT)
    throw shmError("The configuration segment is not whole: " + std::to_string(next_buffer) + " of " +
                   std::to_string(SHM_CONFIG_BUFFER_COUNT) + " buffers written.");
  auto* h = reinterpret_cast<Header*>(start_p);
  // Has to be set before the counter turns even, since copyOut() measures each range against it.
  h->used = next_offset;
  fullFence();
  __atomic_store_n(&h->write_count, loadCount(h) + 1, __ATOMIC_RELEASE);
  // Comes last: the mode opens the segment to copyOut() once everything else is in place.
  setMode(kCompleteMode);
}

// On false, `out` may be partly filled and must not be used.
bool VnShmConfig::copyOut(Copy& out) {
  if (!start_p || size < sizeof(Header)) return false;
  int mode = 0;
  if (getShmPerm(mode) != 0 || mode != kCompleteMode || !verifyShm()) return false;
  const auto* h = reinterpret_cast<const Header*>(start_p);
  uint64_t before = loadCount(h);
  if (before & 1) return false;
  Header copy;
  // Checks and copies work on this private header, so an offset cannot change between its check
  // and its use.
  std::memcpy(&copy, start_p, sizeof(Header));
  if (copy.schema != config_buffers::schemaStamp() || copy.used > size) return false;
  // Subtracting avoids an overflow that off + len could have. With 1000 bytes used, offset 900 and
  // length 200 fail because 200 is more than the 100 left.
  auto in = [&](uint64_t off, uint64_t len) { return off <= copy.used && len <= copy.used - off; };
  if (!in(copy.master_path_off, copy.master_path_len) || !in(copy.cluster_path_off, copy.cluster_path_len))
    return false;
  out.stats.master_path.assign(start_p + copy.master_path_off, copy.master_path_len);
  out.stats.cluster_path.assign(start_p + copy.cluster_path_off, copy.cluster_path_len);
  out.stats.master = fromWire(copy.master);
  out.stats.cluster = fromWire(copy.cluster);
  out.buffers.assign(SHM_CONFIG_BUFFER_COUNT, std::string());
  out.types.assign(SHM_CONFIG_BUFFER_COUNT, 0);
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) {
    if (!in(copy.buf_off[i], copy.buf_len[i])) return false;
    out.buffers[i].assign(start_p + copy.buf_off[i], copy.buf_len[i]);
    out.types[i] = static_cast<int>(copy.buf_type[i]);
  }
  fullFence();
  if (loadCount(h) != before) return false;
  // The mode is needed besides the counter: a writer that replaces a segment that is too small
  // changes the mode of the old one but never its counter.
  return getShmPerm(mode) == 0 && mode == kCompleteMode;
}

std::vector<key_t> VnShmConfig::listKeys() {
  std::vector<key_t> keys;
  shm_info info;
  int max = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  // SHM_STAT takes an index into the kernel's table and answers the segment's id; unused indexes
  // fail and are skipped. If SHM_INFO failed, max is -1 and the list stays empty.
  for (int idx = 0; idx <= max; ++idx) {
    shmid_ds ds;
    int id = shmctl(idx, SHM_STAT, &ds);
    if (id < 0) continue;
    key_t k = ds.shm_perm.__key;
    if (k == IPC_PRIVATE || k == static_cast<key_t>(0xffffffff)) continue;
    VnShmConfig probe(k, SHM_READ, 0, 0);
    try {
      probe.attachShm();
    } catch (const VnError&) {
      continue;
    }
    if (probe.verifyShm()) keys.push_back(k);
  }
  return keys;
}

// One segment that cannot be handled does not stop the walk, and the answer is 0 even after
// failures, so only the counts and the log tell what happened.
int VnShmConfig::deleteShm(key_t stick_key, int* rm_sem_cnt, int* rm_shm_cnt) {
  static const char* me = "VnShmConfig::deleteShm";
  if (rm_sem_cnt) *rm_sem_cnt = 0;
  if (rm_shm_cnt) *rm_shm_cnt = 0;
  // The segments are found through the kernel's own table, by index.
  shm_info info;
  int max = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
  if (max < 0) {
    dprintfx(D_CONFIGSERVICE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
             std::strerror(errno));
    return 0;
  }
  for (int idx = 0; idx <= max; ++idx) {
    shmid_ds ds;
    int id = shmctl(idx, SHM_STAT, &ds);
    if (id < 0) continue;
    key_t k = ds.shm_perm.__key;
    if (k == IPC_PRIVATE || k == static_cast<key_t>(0xffffffff) || (stick_key != 0 && k == stick_key)) continue;
    // Looked up before lock(), which makes a set when there is none; a negative `sem` later tells
    // that the set was made only here.
    int sem = semget(k, 0, 0);
    if (sem < 0 && errno != EINVAL && errno != ENOENT) {
      dprintfx(D_CONFIGSERVICE, "%s: Error occurs while invoking semget! errno = %d [%s].\n", me, errno,
               std::strerror(errno));
      continue;
    }
    dprintfx(D_CONFIGSERVICE, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(k), sem, id);
    // This first check runs without the lock, so no semaphore set is made for segments of other
    // programs.
    VnShmConfig shm(k, SHM_READ, 0, 0);
    try {
      shm.attachShm();
    } catch (const VnError&) {
      continue;
    }
    if (!shm.verifyShm()) {
      dprintfx(D_CONFIGSERVICE, "The shm %d/0x%08x is not belong to VN, ignor it.\n", id, static_cast<unsigned>(k));
      continue;
    }
    // While lock() waits, a writer may replace the segment under the same key. Detaching first
    // makes attachShm() look the key up again and take the current id.
    shm.detach();
    try {
      shm.lock();
      shm.attachShm();
    } catch (const VnError& e) {
      e.explain();
      continue;
    }
    if (!shm.verifyShm()) {
      dprintfx(D_CONFIGSERVICE, "The shm %d/0x%08x is not belong to VN, ignor it.\n", id, static_cast<unsigned>(k));
      continue;
    }
    // Detached so that this process is not counted in shm_nattch below.
    shm.detach();
    try {
      shm.setMode(kIncompleteMode);
    } catch (const VnError&) {
      dprintfx(D_CONFIGSERVICE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
               std::strerror(errno));
      continue;
    }
    // Readers get one wait of 5 seconds. The removal follows in either case, because the kernel
    // keeps the memory until the last process detaches.
    if (shmctl(shm.shm_id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
      dprintfx(D_CONFIGSERVICE, "Waiting for the shm %d(0x%08x)...\n", id, static_cast<unsigned>(k));
      sleep(5);
      if (shmctl(shm.shm_id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0)
        dprintfx(D_CONFIGSERVICE, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n", id,
                 static_cast<unsigned>(k));
    }
    if (shmctl(shm.shm_id, IPC_RMID, nullptr) != 0) {
      dprintfx(D_CONFIGSERVICE, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", me, errno,
               std::strerror(errno));
      continue;
    }
    if (rm_shm_cnt) ++*rm_shm_cnt;
    // The semaphore set goes with the segment; the lock held on it ends with it.
    int held = shm.sem_id;
    // Cleared so that the destructor does not call semop() on the removed set.
    shm.is_lock = false;
    if (held >= 0) {
      // A set made only for this removal's lock is not counted.
      if (semctl(held, 0, IPC_RMID) == 0) {
        if (rm_sem_cnt && sem >= 0) ++*rm_sem_cnt;
      } else {
        dprintfx(D_CONFIGSERVICE, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", me, errno,
                 std::strerror(errno));
      }
    }
  }
  return 0;
}
