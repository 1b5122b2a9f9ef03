// NetFile: a whole file over a stream, as a length and bounded chunks.
#include "lib/net/NetFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "lib/net/NetStream.h"

// Answers -1 so that a caller can return the result directly. moved_ stays as it is, so
// bytesMoved() still tells how far a failed transfer came.
int NetFile::fail(const std::string& why) {
  error_ = name_ + ": " + why;
  return -1;
}

int NetFile::send() {
  moved_ = 0;
  error_.clear();
  stream_.encode();
  long size;
  if (text_) {
    size = static_cast<long>(text_->size());
  } else {
    struct stat st;
    if (fstat(fd_, &st) != 0) return fail(std::string("cannot examine: ") + std::strerror(errno));
    // Only what lies after the current position is announced: a 100-byte file positioned at 30
    // gives 70. Where lseek fails, the position counts as 0.
    off_t at = lseek(fd_, 0, SEEK_CUR);
    size = static_cast<long>(st.st_size - (at > 0 ? at : 0));
    if (size < 0) size = 0;
  }
  if (!stream_.route(size)) return fail("cannot send the length");
  std::vector<char> buf(kChunk);
  while (moved_ < size) {
    // A size of 150000 goes out as chunks of 65536, 65536 and 18928 bytes.
    unsigned want = static_cast<unsigned>(std::min<long>(kChunk, size - moved_));
    char* p = buf.data();
    if (text_) {
      p = const_cast<char*>(text_->data()) + moved_;
    } else {
      unsigned got = 0;
      // read() may give less than asked, but the chunk goes out as `want` bytes, so it must be
      // full first; otherwise leftover buffer bytes would be sent as contents.
      while (got < want) {
        ssize_t n = ::read(fd_, buf.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string("cannot read: ") + std::strerror(errno));
        if (n == 0) return fail("became shorter while it was sent");
        got += static_cast<unsigned>(n);
      }
    }
    u_int len = want;
    // xdr_bytes puts each chunk's own count before its bytes; receive() reads that count
    // separately.
    if (!xdr_bytes(stream_.stream, &p, &len, kChunk)) return fail("cannot send its contents");
    moved_ += want;
  }
  return 1;
}

int NetFile::receive() {
  // A hold_max of -1 is below every accepted length, so nothing is ever held, not even an empty
  // file.
  std::string unused;
  return receive(unused, -1, nullptr);
}

int NetFile::receive(std::string& held, long hold_max, const std::function<int()>& open_fd) {
  moved_ = 0;
  error_.clear();
  stream_.decode();
  long size = 0;
  if (!stream_.route(size)) return fail("cannot receive the length");
  if (size < 0) return fail("negative length " + std::to_string(size));
  const bool hold = size <= hold_max;
  if (hold) {
    held.clear();
    held.reserve(static_cast<size_t>(size));
  } else if (fd_ < 0 && open_fd) {
    // Opened only once the length is known to exceed hold_max, so a held or refused file creates
    // nothing.
    fd_ = open_fd();
    if (fd_ < 0) return fail(std::string("cannot create: ") + std::strerror(errno));
  }
  // Held contents are received in place; only a file written as it comes
  // needs a buffer.
  std::unique_ptr<char[]> buf(hold ? nullptr : new char[kChunk]);
  while (moved_ < size) {
    u_int len = 0;
    if (!xdr_u_int(stream_.stream, &len) || len > kChunk) return fail("cannot receive its contents");
    // An empty chunk would never move the loop on. With 10 bytes left, a chunk of 11 is refused
    // before any of it is stored.
    if (len == 0 || static_cast<long>(len) > size - moved_)
      return fail("a part of " + std::to_string(len) + " bytes does not fit the announced length");
    if (hold) {
      held.resize(static_cast<size_t>(moved_) + len);
      if (!stream_.receiveOpaque(held.data() + moved_, len)) return fail("cannot receive its contents");
      moved_ += len;
      continue;
    }
    if (!stream_.receiveOpaque(buf.get(), len)) return fail("cannot receive its contents");
    unsigned put = 0;
    while (put < len) {
      ssize_t n = ::write(fd_, buf.get() + put, len - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::string("cannot write: ") + std::strerror(errno));
      put += static_cast<unsigned>(n);
    }
    moved_ += len;
  }
  if (hold) return 2;
  // EINVAL and EROFS mean the descriptor cannot be synced, as with a pipe, and do not fail the
  // transfer.
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS)
    return fail(std::string("cannot flush to disk: ") + std::strerror(errno));
  return 1;
}
