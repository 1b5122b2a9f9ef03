// PipedNetFile: files over the user proxy's pipes, and their relay.
#include "lib/net/PipedNetFile.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "lib/net/NetFile.h"
#include "lib/net/NetStream.h"

namespace {

int fail(PipedNetFile::Error& e, int code, const std::string& name, const std::string& why) {
  e.code = code;
  e.text = name + ": " + why;
  return -1;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Reads one chunk header and its bytes; false on a stream failure or a
// chunk that does not fit what is left.
bool readChunk(NetStream& in, char* buf, long left, u_int& len) {
  len = 0;
  if (!xdr_u_int(in.stream, &len) || len == 0 || len > NetFile::kChunk || static_cast<long>(len) > left) return false;
  return in.receiveOpaque(buf, len) != 0;
}

}  // namespace

int PipedNetFile::sendFile(const std::string& name, int fd, NetStream& out, Error& e) {
  e = Error{};
  out.encode();
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(e, kLocalFile, name, errnoText("cannot examine the file"));
  if (lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return fail(e, kLocalFile, name, errnoText("cannot rewind"));
  long size = static_cast<long>(st.st_size);
  if (!out.route(size)) return fail(e, kStreamFailed, name, "cannot send the length");
  std::unique_ptr<char[]> buf(new char[NetFile::kChunk]);
  long moved = 0;
  while (moved < size) {
    u_int want = static_cast<u_int>(std::min<long>(NetFile::kChunk, size - moved));
    u_int got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, buf.get() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      // The length went out already: the record cannot be ended in step.
      if (n < 0) return fail(e, kStreamFailed, name, errnoText("cannot read the file"));
      if (n == 0) return fail(e, kStreamFailed, name, "the file became shorter while it was sent");
      got += static_cast<u_int>(n);
    }
    char* p = buf.get();
    u_int len = want;
    if (!xdr_bytes(out.stream, &p, &len, NetFile::kChunk)) return fail(e, kStreamFailed, name, "cannot send its contents");
    moved += want;
  }
  if (!out.endofrecord(1)) return fail(e, kStreamFailed, name, "cannot end the record");
  return 1;
}

int PipedNetFile::receiveFile(const std::string& name, int fd, NetStream& in, Error& e) {
  e = Error{};
  in.decode();
  long size = 0;
  if (!in.route(size)) return fail(e, kStreamFailed, name, "cannot receive the length");
  if (size < 0 || size > kMaxLength) return fail(e, kStreamFailed, name, "bad length " + std::to_string(size));
  std::unique_ptr<char[]> buf(new char[NetFile::kChunk]);
  long moved = 0;
  std::string local_error;
  while (moved < size) {
    u_int len = 0;
    if (!readChunk(in, buf.get(), size - moved, len)) return fail(e, kStreamFailed, name, "cannot receive its contents");
    moved += len;
    // After a local failure the rest is read and dropped: the stream stays in step.
    for (u_int put = 0; local_error.empty() && put < len;) {
      ssize_t n = ::write(fd, buf.get() + put, len - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) local_error = errnoText("cannot write the file");
      else put += static_cast<u_int>(n);
    }
  }
  if (local_error.empty() && fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
    local_error = errnoText("cannot flush the file to disk");
  if (!local_error.empty()) return fail(e, kLocalFile, name, local_error);
  return 1;
}

int PipedNetFile::forwardFile(const std::string& name, NetStream& in, NetStream& out, Error& e) {
  e = Error{};
  in.decode();
  out.encode();
  long size = 0;
  if (!in.route(size)) return fail(e, kStreamFailed, name, "cannot receive the length");
  if (size < 0 || size > kMaxLength) return fail(e, kStreamFailed, name, "bad length " + std::to_string(size));
  if (!out.route(size)) return fail(e, kPeerFailed, name, "cannot pass the length on");
  std::unique_ptr<char[]> buf(new char[NetFile::kChunk]);
  long moved = 0;
  while (moved < size) {
    u_int len = 0;
    if (!readChunk(in, buf.get(), size - moved, len)) return fail(e, kStreamFailed, name, "cannot receive its contents");
    char* p = buf.get();
    if (!xdr_bytes(out.stream, &p, &len, NetFile::kChunk)) return fail(e, kPeerFailed, name, "cannot pass its contents on");
    moved += len;
  }
  if (!out.endofrecord(1)) return fail(e, kPeerFailed, name, "cannot end the record");
  return 1;
}
