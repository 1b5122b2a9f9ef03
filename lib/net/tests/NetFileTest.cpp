// Tests of NetFile: files moved over a real record stream, and malformed
// files refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/net/NetFile.h"
#include "lib/net/VnStream.h"

namespace {

// Sends files into one end of a Unix socket pair, receives them at the other and compares bytes
// and counts. The first test sends from a thread, because a large file can fill the socket's
// buffer and block the sender until someone reads. The second writes its few bytes before it
// reads, so one thread is enough. The file made here stays on disk until the caller unlinks it.
std::string temp_file(const std::string& contents) {
  char path[] = "/tmp/varn-netfile-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  return path;
}

std::string read_fd(int fd) {
  std::string out;
  // Writing through this descriptor can leave its offset at the end, where a read would return
  // nothing.
  lseek(fd, 0, SEEK_SET);
  char b[4096];
  for (ssize_t n; (n = read(fd, b, sizeof b)) > 0;) out.append(b, static_cast<size_t>(n));
  return out;
}

TEST(NetFile, FilesAndTextsCrossARecordStreamWhole) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string big;
  // The text runs past three full chunks by at least 123 bytes, so it cannot cross in a single
  // chunk.
  for (int i = 0; big.size() < 3 * NetFile::kChunk + 123; ++i) big += "line " + std::to_string(i) + "\n";
  std::string big_path = temp_file(big);
  std::string script = "#!/bin/sh\necho hi\n";
  std::string empty;

  std::thread sender([&] {
    VnStream out(sv[0], true);
    int fd = open(big_path.c_str(), O_RDONLY);
    NetFile a("big", fd, out);
    EXPECT_EQ(a.send(), 1) << a.error();
    EXPECT_EQ(a.bytesMoved(), static_cast<long>(big.size()));
    close(fd);
    out.endofrecord(1);
    NetFile b("script", script, out);
    EXPECT_EQ(b.send(), 1);
    out.endofrecord(1);
    NetFile c("empty", empty, out);
    EXPECT_EQ(c.send(), 1);
    out.endofrecord(1);
  });

  VnStream in(sv[1], true);
  // With a bounded wait, a sender that stops early gives a failed receive instead of a hang.
  in.setTimeout(20000);
  const std::string* expect[] = {&big, &script, &empty};
  bool first = true;
  for (const std::string* want : expect) {
    FILE* tmp = tmpfile();
    ASSERT_NE(tmp, nullptr);
    in.decode();
    // Each file after the first starts a record of its own.
    if (!first) in.skiprecord();
    first = false;
    NetFile r("received", fileno(tmp), in);
    EXPECT_EQ(r.receive(), 1) << r.error();
    EXPECT_EQ(r.bytesMoved(), static_cast<long>(want->size()));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole large text.
    EXPECT_TRUE(read_fd(fileno(tmp)) == *want);
    fclose(tmp);
  }
  sender.join();
  unlink(big_path.c_str());
}

TEST(NetFile, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    long length;
    std::string chunk;
  } cases[] = {
      {"negative length", -5, ""},
      {"chunk longer than announced", 3, "abcdef"},
      {"record ends early", 10, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
      VnStream out(sv[0], true);
      out.encode();
      // The length and the chunk are written by hand so that they can disagree: 3 announced with 6
      // bytes sent, or 10 announced with 3 sent before the record ends.
      long len = c.length;
      ASSERT_TRUE(out.route(len));
      if (!c.chunk.empty()) {
        char* p = const_cast<char*>(c.chunk.data());
        u_int n = static_cast<u_int>(c.chunk.size());
        ASSERT_TRUE(xdr_bytes(out.stream, &p, &n, NetFile::kChunk));
      }
      out.endofrecord(1);
    }
    VnStream in(sv[1], true);
    in.setTimeout(20000);
    FILE* tmp = tmpfile();
    NetFile r("bad", fileno(tmp), in);
    // A refusal is a negative result with an error text; 0 would not pass here.
    EXPECT_LT(r.receive(), 0);
    EXPECT_FALSE(r.error().empty());
    fclose(tmp);
  }
}

}  // namespace
