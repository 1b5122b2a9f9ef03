// SpoolRecordFile: see SpoolRecordFile.h.
#include "resmgr/SpoolRecordFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

namespace resmgr {


namespace {

// fcntl lock of the whole file: F_WRLCK to take, F_UNLCK to give back.
int wholeFileLock(int fd, short type) {
  // Start 0 with length 0 covers the file to its end, however far it grows. F_SETLK does not wait:
  // while another process holds the lock this returns -1 at once, and open() does the waiting. An
  // fcntl lock belongs to the process, so it does not keep out other threads of this one.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  fl.l_pid = getpid();
  return fcntl(fd, F_SETLK, &fl);
}

// Device and inode number together identify a file. A path that cannot be read, for instance
// because it was removed, counts as different, so open() starts again instead of keeping a
// descriptor that no name leads to.
bool sameInode(int fd, const std::string& path) {
  struct stat held {}, now {};
  if (fstat(fd, &held) != 0 || stat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

SpoolRecordFile::SpoolRecordFile(const char* owner) : owner_(owner) {}

SpoolRecordFile::~SpoolRecordFile() { close(); }

void SpoolRecordFile::setPath(const std::string& directory, const std::string& name) {
  directory_ = directory;
  name_ = name;
}

// When the file is already held this succeeds at once and `created` is false, even if the earlier
// call made the file; a caller that needs to know must look at the first answer.
bool SpoolRecordFile::open(bool& created) {
  created = false;
  if (fd_ >= 0) return true;
  const std::string p = path();
  const char* who = owner_.c_str();
  for (int attempt = 1; attempt <= kLockTries; ++attempt) {
    // The first open has no O_CREAT, so that success of the second one is what sets `made`. With
    // O_NOFOLLOW a symbolic link in the file's place makes both fail.
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    bool made = false;
    if (fd < 0) {
      fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
      made = fd >= 0;
      if (made) (void)fchmod(fd, 0660);  // whatever the umask
    }
    if (fd < 0) {
      dprintfx(D_ALWAYS, "Error opening file %s\n", p.c_str());
      return false;
    }
    dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Attempting to lock %s\n", who, p.c_str());
    if (wholeFileLock(fd, F_WRLCK) == 0) {
      if (sameInode(fd, p)) {
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Acquired lock on %s\n", who, p.c_str());
        fd_ = fd;
        created = made;
        return true;
      }
      // Another process put a new file in place while we waited: the lock
      // we hold is on the old one.
      wholeFileLock(fd, F_UNLCK);
      ::close(fd);
      // This cancels the loop's increment: finding the file replaced uses up none of the five
      // tries and does not sleep, and the next round opens the new inode.
      --attempt;
      continue;
    }
    ::close(fd);
    dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n",
             who, attempt, kLockTries, p.c_str());
    // The sleep follows the fifth failure too, so a file that stays locked costs the caller about
    // 5 seconds before false.
    sleep(1);
  }
  dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n",
           who, p.c_str(), kLockTries);
  dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n",
           who, p.c_str());
  return false;
}

// The returned stream stays owned by this object. It is gone after the next reader() or close(),
// and after a save() that moved to the new file. Null means that the file is not held or the seek
// failed.
VnStream* SpoolRecordFile::reader() {
  if (fd_ < 0) return nullptr;
  stream_.reset();
  if (lseek(fd_, 0, SEEK_SET) < 0) return nullptr;
  stream_ = std::make_unique<VnStream>(fd_, false);
  stream_->decode();
  // These three route settings are the same as in save(), so that a record is decoded under the
  // settings it was encoded with.
  stream_->refreshRoute(UPDATE_OR_APPEND);
  stream_->routeListLocate(2);
  stream_->routeListOwner(2);
  return stream_.get();
}

// The lock on the old inode is held during the whole write, so another process calling open()
// waits or finds the inode replaced. The temporary file lies in the same directory because
// rename() does not work across file systems.
bool SpoolRecordFile::save(const std::function<bool(VnStream&)>& body) {
  if (fd_ < 0) return false;
  const std::string p = path();
  const std::string tmp = p + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot write %s: %s\n", owner_.c_str(), tmp.c_str(), std::strerror(errno));
    return false;
  }
  (void)fchmod(fd, 0660);  // whatever the umask
  bool ok;
  {
    // The inner block ends the stream's life before the descriptor is synced and closed, so the
    // stream never works on a closed descriptor.
    VnStream out(fd, false);
    out.encode();
    out.refreshRoute(UPDATE_OR_APPEND);
    out.routeListLocate(2);
    out.routeListOwner(2);
    ok = body(out);
    // The record is ended (and flushed) in every case.
    if (!out.endofrecord(1)) ok = false;
  }
  // The content must be on disk before the rename; otherwise a crash could leave the new name on
  // an incomplete record.
  if (ok && fsync(fd) != 0) ok = false;
  // errno is kept here because close() may change it before the failure is logged. A close or
  // rename error replaces it only when everything before had succeeded, so the first failure is
  // the one reported.
  int saved_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && ::rename(tmp.c_str(), p.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: cannot save %s: %s\n", owner_.c_str(), p.c_str(), std::strerror(saved_errno));
    ::unlink(tmp.c_str());
    return false;
  }
  // Syncing the directory makes the rename itself durable. Its result does not change the answer,
  // as the new content is already in place.
  int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  // The held descriptor follows the new file, and the lock with it: the
  // new inode is locked before the old one is let go.
  int fresh = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fresh >= 0) {
    if (wholeFileLock(fresh, F_WRLCK) != 0)
      dprintfx(D_FULLDEBUG, "%s: the lock could not follow %s to its new content.\n", owner_.c_str(), p.c_str());
    // The reader's stream works on the old descriptor and so goes first. Closing that descriptor
    // drops the process's locks on the old inode only; the new inode's lock is unaffected.
    stream_.reset();
    wholeFileLock(fd_, F_UNLCK);
    ::close(fd_);
    fd_ = fresh;
  }
  return true;
}

void SpoolRecordFile::close() {
  stream_.reset();
  if (fd_ < 0) return;
  const std::string p = path();
  if (wholeFileLock(fd_, F_UNLCK) != 0)
    dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", owner_.c_str(),
             p.c_str(), std::strerror(errno));
  else
    dprintfx(D_FULLDEBUG, "%s::closeFile() LOCK: Released lock on %s\n", owner_.c_str(), p.c_str());
  ::close(fd_);
  // With -1 isOpen() is false and a second close(), such as the destructor's, does nothing.
  fd_ = -1;
}

}  // namespace resmgr
