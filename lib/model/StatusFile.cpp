// StatusFile: envelope and records of a step's status file (see StatusFile.h).
#include "lib/model/StatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

// Writes the highest byte first, so the file does not depend on the machine's byte order:
// 0x01020304 is stored as 01 02 03 04.
void put32(unsigned char* p, uint32_t v) {
  p[0] = v >> 24; p[1] = v >> 16; p[2] = v >> 8; p[3] = v;
}
uint32_t get32(const unsigned char* p) {
  // The bytes are widened to uint32_t before shifting; as plain ints, a first byte of 0x80 or more
  // would be shifted into the sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// One read may deliver only part of the data, hence the loop. End of file and an error both answer
// false, so callers cannot tell them apart.
bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

StatusFile::return_code StatusFile::create() {
  // O_EXCL lets only one creator succeed and write the header; O_NOFOLLOW refuses a symbolic link
  // in place of the file.
  int fd = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno == EEXIST ? STATUS_FILE_EXISTS : STATUS_FILE_FAILURE;
  unsigned char hdr[12];
  std::memcpy(hdr, "VNSF", 4);
  put32(hdr + 4, kVersion);
  // The readers compare this word with their own kVersion and refuse a file that asks for more;
  // they do not check the version word before it.
  put32(hdr + 8, kCompat);
  bool ok = writeAll(fd, hdr, sizeof hdr);
  // The close stands first in the expression so that it also runs after a failed write.
  ok = (::close(fd) == 0) && ok;
  return ok ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

StatusFile::~StatusFile() {
  if (held_fd_ >= 0) ::close(held_fd_);
}

StatusFile::return_code StatusFile::holdOpen() {
  if (held_fd_ >= 0) return STATUS_FILE_OK;
  // There is no O_CREAT here, so the file must already exist.
  held_fd_ = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  return held_fd_ >= 0 ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

StatusFile::return_code StatusFile::sync() {
  return held_fd_ >= 0 && ::fsync(held_fd_) == 0 ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

StatusFile::return_code StatusFile::release() {
  if (held_fd_ < 0) return STATUS_FILE_FAILURE;
  const int fd = held_fd_;
  // The member is cleared before the close, so neither the destructor nor a later save uses the
  // old descriptor, even when the close reports an error.
  held_fd_ = -1;
  return ::close(fd) == 0 ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

StatusFile::return_code StatusFile::save(status_data id, const void* data, uint32_t len) {
  if (len > kMaxRecord) return STATUS_FILE_FAILURE;
  const bool held = held_fd_ >= 0;
  // STATUS_FILE_EXISTS is not a failure here: another process may have created the file after the
  // check, and the record can still be appended.
  if (!held && !fileExists() && create() == STATUS_FILE_FAILURE) return STATUS_FILE_FAILURE;
  int fd = held ? held_fd_ : ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return STATUS_FILE_FAILURE;
  // A record is the id, the length and the data, so a 4-byte value takes 12 bytes. It is built in
  // one buffer so that header and data are handed over in a single append.
  std::vector<unsigned char> rec(8 + len);
  put32(rec.data(), uint32_t(id));
  put32(rec.data() + 4, len);
  if (len) std::memcpy(rec.data() + 8, data, len);
  bool ok = writeAll(fd, rec.data(), rec.size());
  // A descriptor from holdOpen stays open for further saves; only the one opened above is closed.
  if (!held) ok = (::close(fd) == 0) && ok;
  return ok ? STATUS_FILE_OK : STATUS_FILE_FAILURE;
}

StatusFile::return_code StatusFile::save(status_data id, int32_t v) {
  unsigned char b[4];
  put32(b, uint32_t(v));
  return save(id, b, 4);
}

StatusFile::return_code StatusFile::save(status_data id, int64_t v) {
  unsigned char b[8];
  // The high half goes first, matching restore. Converting to uint64_t keeps the bits of a
  // negative value through the shift.
  put32(b, uint32_t(uint64_t(v) >> 32));
  put32(b + 4, uint32_t(uint64_t(v)));
  return save(id, b, 8);
}

StatusFile::return_code StatusFile::save(status_data id, const std::string& v) {
  return save(id, v.data(), uint32_t(v.size()));
}

StatusFile::return_code StatusFile::restore(status_data id, std::string& raw) {
  int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return STATUS_FILE_FAILURE;
  unsigned char hdr[12];
  if (!readAll(fd, hdr, sizeof hdr) || std::memcmp(hdr, "VNSF", 4) != 0 ||
      get32(hdr + 8) > kVersion) {
    ::close(fd);
    return STATUS_FILE_FAILURE;
  }
  // Tells a readable file without such a record apart from one that cannot be opened or has a
  // wrong header.
  return_code rc = STATUS_FILE_NONE;
  for (;;) {
    unsigned char rh[8];
    // A record cut short at the end of the file ends the loop, and what was found before it still
    // counts.
    if (!readAll(fd, rh, sizeof rh)) break;
    uint32_t rid = get32(rh), len = get32(rh + 4);
    // The length is checked before it is used to allocate memory.
    if (len > kMaxRecord) break;
    std::string val(len, '\0');
    if (len && !readAll(fd, val.data(), len)) break;
    if (rid == uint32_t(id)) {
      // The loop goes on after a match because save only appends: the last record with this id is
      // the current value.
      raw = std::move(val);
      rc = STATUS_FILE_OK;
    }
  }
  ::close(fd);
  return rc;
}

StatusFile::return_code StatusFile::restoreAll(status_data id, std::vector<std::string>& values) {
  values.clear();
  int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return STATUS_FILE_FAILURE;
  unsigned char hdr[12];
  if (!readAll(fd, hdr, sizeof hdr) || std::memcmp(hdr, "VNSF", 4) != 0 ||
      get32(hdr + 8) > kVersion) {
    ::close(fd);
    return STATUS_FILE_FAILURE;
  }
  for (;;) {
    unsigned char rh[8];
    if (!readAll(fd, rh, sizeof rh)) break;
    uint32_t rid = get32(rh), len = get32(rh + 4);
    if (len > kMaxRecord) break;
    std::string val(len, '\0');
    if (len && !readAll(fd, val.data(), len)) break;
    // Values keep the order of the file, and matches beyond kMaxRecords are dropped. Without a
    // match the answer is still STATUS_FILE_OK, with an empty list.
    if (rid == uint32_t(id) && values.size() < kMaxRecords) values.push_back(std::move(val));
  }
  ::close(fd);
  return STATUS_FILE_OK;
}

StatusFile::return_code StatusFile::restore(status_data id, int32_t& v) {
  std::string raw;
  return_code rc = restore(id, raw);
  if (rc != STATUS_FILE_OK) return rc;
  // A record of another length is refused and v keeps its value.
  if (raw.size() != 4) return STATUS_FILE_FAILURE;
  v = int32_t(get32(reinterpret_cast<const unsigned char*>(raw.data())));
  return STATUS_FILE_OK;
}

StatusFile::return_code StatusFile::restore(status_data id, int64_t& v) {
  std::string raw;
  return_code rc = restore(id, raw);
  if (rc != STATUS_FILE_OK) return rc;
  if (raw.size() != 8) return STATUS_FILE_FAILURE;
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  v = int64_t((uint64_t(get32(p)) << 32) | get32(p + 4));
  return STATUS_FILE_OK;
}

int StatusFile::fileExists() const {
  struct stat st;
  // lstat does not follow a symbolic link, so a link counts as existing even when its target is
  // gone. Any error answers 0, not just a missing file.
  return ::lstat(name_.c_str(), &st) == 0 ? 1 : 0;
}

// Answers 0 or -1 as unlink does. A descriptor from holdOpen stays open, and saves through it go
// to the unlinked file.
int StatusFile::remove() { return ::unlink(name_.c_str()); }
