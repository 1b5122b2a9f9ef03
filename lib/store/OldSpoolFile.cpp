// OldSpoolFile: the old key/value dump of a spool queue.
#include "lib/store/OldSpoolFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace objectq {

namespace {
// Turns the old spool dump into key/value pairs in memory and back. read loads the whole .pag file
// and walks it with one offset that each length and each byte string moves forward, while write
// builds both files' contents in memory before it opens either. put32 and get32 give the lengths
// and the stored integers the same byte order on any machine.
void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}
// Expects at to be no greater than s.size(), since the unsigned subtraction would wrap otherwise.
// On failure at stays where it was; on success it stands just past the four bytes.
bool get32(const std::string& s, size_t& at, uint32_t& v) {
  if (s.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  at += 4;
  return true;
}
bool fileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}
}  // namespace

std::string OldSpoolFile::pagPath(const std::string& dir, const std::string& base) {
  return dir + "/" + base + ".pag";
}
std::string OldSpoolFile::dirPath(const std::string& dir, const std::string& base) {
  return dir + "/" + base + ".dir";
}

bool OldSpoolFile::exists(const std::string& dir, const std::string& base) {
  return fileExists(pagPath(dir, base)) || fileExists(dirPath(dir, base));
}

int OldSpoolFile::read(const std::string& dir, const std::string& base,
                       std::vector<Entry>& entries) {
  std::string path = pagPath(dir, base);
  if (!fileExists(path)) return 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return -1;
  size_t at = 0;
  while (at < all.size()) {
    uint32_t klen = 0, vlen = 0;
    // Compares klen with the bytes left rather than adding it to at, so a huge length cannot
    // overflow the test. With 10 bytes left after the length, a klen of 11 ends the read.
    if (!get32(all, at, klen) || all.size() - at < klen) return -1;
    std::string key = all.substr(at, klen);
    at += klen;
    if (!get32(all, at, vlen) || all.size() - at < vlen) return -1;
    entries.emplace_back(std::move(key), all.substr(at, vlen));
    at += vlen;
  }
  return 0;
}

int OldSpoolFile::write(const std::string& dir, const std::string& base,
                        const std::vector<Entry>& entries) {
  std::string pag, index;
  for (const auto& [k, v] : entries) {
    put32(pag, static_cast<uint32_t>(k.size()));
    pag += k;
    put32(pag, static_cast<uint32_t>(v.size()));
    pag += v;
    index += k;
    index += '\n';
  }
  std::ofstream p(pagPath(dir, base), std::ios::binary | std::ios::trunc);
  std::ofstream d(dirPath(dir, base), std::ios::binary | std::ios::trunc);
  if (!p || !d) return -1;
  p << pag;
  d << index;
  return (p && d) ? 0 : -1;
}

void OldSpoolFile::remove(const std::string& dir, const std::string& base) {
  ::unlink(pagPath(dir, base).c_str());
  ::unlink(dirPath(dir, base).c_str());
}

// A negative value goes through its unsigned form: 258 gives the bytes 00 00 01 02 and -1 gives ff
// ff ff ff, which decodeInt turns back into -1.
std::string OldSpoolFile::encodeInt(int v) {
  std::string s;
  put32(s, static_cast<uint32_t>(v));
  return s;
}

bool OldSpoolFile::decodeInt(const std::string& bytes, int& v) {
  size_t at = 0;
  uint32_t u = 0;
  if (bytes.size() != 4 || !get32(bytes, at, u)) return false;
  v = static_cast<int>(u);
  return true;
}

}  // namespace objectq
