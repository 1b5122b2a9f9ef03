// Streams: record marking over sockets, pipes and files; memory buffers;
// datagrams; the basic values; bounds on what a peer can make us allocate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/Vector.h"
#include "lib/net/VnStream.h"

namespace {

struct SocketPair {
  int fd[2];
  SocketPair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
};

std::string bytes_of(const datum& d) { return std::string(d.dptr ? d.dptr : "", d.dsize); }

TEST(StreamTest, BasicValuesRoundTripOverSocketPair) {
  SocketPair p;
  VnStream out(p.fd[0]);
  VnStream in(p.fd[1]);
  int i = -7;
  unsigned u = 0xfffffff0u;
  long l = 0x123456789abLL;
  double d = 2.5;
  bool b = true;
  string s("a text longer than twenty-three characters");
  string empty;
  datum buf("\x01\x02\x03", 3);
  out.encode();
  ASSERT_TRUE(out.route(i) && out.route(u) && out.route(l) && out.route(d) && out.route(b) &&
              out.route(s) && out.route(empty) && out.route(buf));
  ASSERT_TRUE(out.endofrecord(1));

  int i2 = 0;
  unsigned u2 = 0;
  long l2 = 0;
  double d2 = 0;
  bool b2 = false;
  string s2, e2("x");
  datum buf2;
  in.decode();
  ASSERT_TRUE(in.route(i2) && in.route(u2) && in.route(l2) && in.route(d2) && in.route(b2) &&
              in.route(s2) && in.route(e2) && in.route(buf2));
  EXPECT_TRUE(in.skiprecord());
  EXPECT_EQ(i, i2);
  EXPECT_EQ(u, u2);
  EXPECT_EQ(l, l2);
  EXPECT_EQ(d, d2);
  EXPECT_TRUE(b2);
  EXPECT_STREQ(s.rep, s2.rep);
  EXPECT_EQ(0, e2.len);
  EXPECT_TRUE(buf == buf2);
}

TEST(StreamTest, RecordsAreSkippedAndReadInOrder) {
  SocketPair p;
  VnStream out(p.fd[0]);
  VnStream in(p.fd[1]);
  out.encode();
  int a = 1, b = 2, c = 3;
  ASSERT_TRUE(out.route(a) && out.route(b) && out.endofrecord(1));
  ASSERT_TRUE(out.route(c) && out.endofrecord(1));
  in.decode();
  int x = 0;
  ASSERT_TRUE(in.route(x));
  EXPECT_EQ(1, x);
  ASSERT_TRUE(in.skiprecord());  // drops the 2
  ASSERT_TRUE(in.route(x));
  EXPECT_EQ(3, x);
  // The record is over: nothing more to read in it.
  EXPECT_FALSE(in.route(x));
}

TEST(StreamTest, ReplyOnTheSameStreamBothWays) {
  SocketPair p;
  VnStream client(p.fd[0]);
  VnStream server(p.fd[1]);
  int request = 42, answer = 0;
  client.encode();
  ASSERT_TRUE(client.route(request) && client.endofrecord(1));
  server.decode();
  int got = 0;
  ASSERT_TRUE(server.route(got) && server.skiprecord());
  server.encode();
  int reply = got + 1;
  ASSERT_TRUE(server.route(reply) && server.endofrecord(1));
  client.decode();
  ASSERT_TRUE(client.route(answer) && client.skiprecord());
  EXPECT_EQ(43, answer);
}

TEST(StreamTest, LoopbackTcpCarriesALargeRecord) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t al = sizeof a;
  ASSERT_EQ(0, getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al));
  ASSERT_EQ(0, listen(ls, 1));
  Vector<int> sent(0, 5);
  for (int i = 0; i < 100000; ++i) sent[i] = i * 3;
  std::thread writer([&] {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    VnStream out(c);
    out.encode();
    out.route(sent);
    out.endofrecord(1);
  });
  int s = accept(ls, nullptr, nullptr);
  ASSERT_GE(s, 0);
  VnStream in(s);
  in.setTimeout(20000);
  in.decode();
  Vector<int> got(0, 5);
  ASSERT_TRUE(in.route(got));
  writer.join();
  ::close(ls);
  ASSERT_EQ(100000, got.size());
  EXPECT_EQ(100000, got.max);
  EXPECT_EQ(3 * 99999, got[99999]);
}

TEST(StreamTest, PipeAndFileCarryRecords) {
  int pfd[2];
  ASSERT_EQ(0, pipe(pfd));
  {
    VnStream out(pfd[1]);
    out.encode();
    string t("through a pipe");
    ASSERT_TRUE(out.route(t) && out.endofrecord(1));
  }
  VnStream in(pfd[0]);
  in.decode();
  string t;
  ASSERT_TRUE(in.route(t));
  EXPECT_STREQ("through a pipe", t.rep);

  char path[] = "/tmp/vnstreamXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    VnStream out(fd, false);
    out.encode();
    int v = 99;
    ASSERT_TRUE(out.route(v) && out.endofrecord(1));
  }
  lseek(fd, 0, SEEK_SET);
  {
    VnStream back(fd);
    back.decode();
    int v = 0;
    ASSERT_TRUE(back.route(v));
    EXPECT_EQ(99, v);
  }
  unlink(path);
}

TEST(StreamTest, PeerClosingFailsTheReadInsteadOfHanging) {
  SocketPair p;
  VnStream in(p.fd[1]);
  {
    VnStream out(p.fd[0]);
    out.encode();
    int v = 5;
    out.route(v);  // never ended: the peer goes away mid-record
  }
  in.decode();
  int x = 0;
  EXPECT_FALSE(in.route(x));
}

// The rest of an input record read into memory: whole across fragments
// (the stream then stands at the next record), refused past a bound, a
// failure when the peer goes before the record's end; a memory decoder
// gives what it has left.
TEST(StreamTest, RestOfARecordIsReadIntoMemory) {
  constexpr int kWords = 20000;  // many fragments and buffer fills
  struct Case {
    const char* name;
    size_t max;
    bool ended;
    int rc;
    size_t got;
  } cases[] = {
      {"whole", 1u << 20, true, 1, 4u * kWords},
      {"longer than the bound", 4u * 1000 + 3, true, -1, 4u * 1000},
      {"peer gone mid-record", 1u << 20, false, 0, 4u * kWords},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SocketPair p;
    VnStream in(p.fd[1]);
    {
      VnStream out(p.fd[0]);
      out.encode();
      int lead = 7;
      ASSERT_TRUE(out.route(lead));
      for (int i = 0; i < kWords; ++i) ASSERT_TRUE(out.route(i));
      int next = 99;
      // Unended, the record goes as far as its full fragments.
      if (k.ended) {
        ASSERT_TRUE(out.endofrecord(1) && out.route(next) && out.endofrecord(1));
      }
    }
    in.decode();
    int lead = 0;
    ASSERT_TRUE(in.route(lead));
    EXPECT_EQ(7, lead);
    std::vector<char> rest;
    ASSERT_EQ(k.rc, in.readRecordRest(rest, k.max));
    if (k.rc == 0) continue;
    ASSERT_EQ(k.got, rest.size());
    datum buf(rest.data(), static_cast<int>(rest.size()));
    VnStream mem(buf, XDR_DECODE);
    mem.decode();
    for (size_t i = 0; i < rest.size() / 4; ++i) {
      int v = -1;
      ASSERT_TRUE(mem.route(v));
      ASSERT_EQ(static_cast<int>(i), v);
    }
    if (k.rc == 1) {
      int next = 0;
      EXPECT_TRUE(in.skiprecord() && in.route(next));
      EXPECT_EQ(99, next);
      std::vector<char> left;
      EXPECT_EQ(1, mem.readRecordRest(left, 16));
      EXPECT_TRUE(left.empty());
    }
  }
  datum buf("\0\0\0\1\0\0\0\2", 8);
  VnStream mem(buf, XDR_DECODE);
  mem.decode();
  int first = 0;
  ASSERT_TRUE(mem.route(first));
  std::vector<char> left;
  EXPECT_EQ(1, mem.readRecordRest(left, 16));
  EXPECT_EQ(std::string("\0\0\0\2", 4), std::string(left.data(), left.size()));
}

TEST(StreamTest, ReadTimeOutEndsAWaitForASilentPeer) {
  SocketPair p;
  VnStream in(p.fd[1]);
  in.setTimeout(50);
  in.decode();
  int x = 0;
  EXPECT_FALSE(in.route(x));
  ::close(p.fd[0]);
}

TEST(StreamTest, MemoryBufferHoldsPlainXdr) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    int v = 0x01020304;
    string t("ab");
    ASSERT_TRUE(out.route(v) && out.route(t));
    ASSERT_TRUE(out.endofrecord(1));
  }
  EXPECT_EQ(std::string("\x01\x02\x03\x04\0\0\0\x02" "ab\0\0", 12), bytes_of(buf));
  VnStream in(buf, XDR_DECODE);
  int v = 0;
  string t;
  ASSERT_TRUE(in.route(v) && in.route(t));
  EXPECT_EQ(0x01020304, v);
  EXPECT_STREQ("ab", t.rep);
  EXPECT_EQ(0, in.remaining());
  EXPECT_FALSE(in.route(v));  // past the end
}

// The memory encoder grows as it is written: values and texts that cross
// its room land whole and in order, a position set back drops what came
// after it, and every flush copies all that is written.
TEST(StreamTest, MemoryEncoderGrowsAndKeepsEveryByteInOrder) {
  datum buf;
  std::string want;
  auto be32 = [&](uint32_t v) {
    uint32_t n = htonl(v);
    want.append(reinterpret_cast<const char*>(&n), 4);
  };
  {
    VnStream out(buf, XDR_ENCODE);
    for (int i = 0; i < 3000; ++i) {
      int v = i * 7 - 1000;
      ASSERT_TRUE(out.route(v));
      be32(static_cast<uint32_t>(v));
    }
    const std::string long_text(5001, 'x');  // crosses the room at once
    string t(long_text.c_str());
    ASSERT_TRUE(out.route(t));
    be32(5001);
    want += long_text + std::string(3, '\0');
    ASSERT_TRUE(out.endofrecord(1));
    EXPECT_EQ(want, bytes_of(buf));
    const u_int mark = xdr_getpos(out.stream);
    int dropped = 99;
    ASSERT_TRUE(out.route(dropped));
    ASSERT_TRUE(xdr_setpos(out.stream, mark));
    EXPECT_FALSE(xdr_setpos(out.stream, mark + 8));  // past what is written
    int last = 42;
    ASSERT_TRUE(out.route(last));
    be32(42);
    EXPECT_EQ(want, std::string(out.written()));
  }
  EXPECT_EQ(want, bytes_of(buf));  // the stream's end flushes the rest
}

// A writer that holds other locks while it makes a record keeps what the
// peer does not take at once and waits for the peer only at its flush.
TEST(StreamTest, KeptOutputWaitsForThePeerOnlyAtTheFlush) {
  SocketPair p;
  int small = 4096;
  setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  VnStream out(p.fd[0]);
  out.setTimeout(20000);
  out.encode();
  out.keepOutput(true);
  Vector<int> sent(0, 5);
  for (int i = 0; i < 200000; ++i) sent[i] = i ^ 0x5a5a;
  ASSERT_TRUE(out.route(sent) && out.endofrecord(1));  // nobody reads yet
  EXPECT_GT(out.pendingOutput(), 0u);
  out.keepOutput(false);
  Vector<int> got(0, 5);
  bool read = false;
  std::thread reader([&] {
    VnStream in(p.fd[1]);
    in.setTimeout(20000);
    in.decode();
    read = in.route(got);
  });
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(0u, out.pendingOutput());
  reader.join();
  ASSERT_TRUE(read);
  ASSERT_EQ(200000, got.size());
  EXPECT_EQ(199999 ^ 0x5a5a, got[199999]);
}

// A served connection whose peer sent two requests together holds the
// answer to the first while the second waits in its input, and sends both
// answers in one write with the second; a request sent only after both
// answers is then read.
TEST(StreamTest, HeldAnswersGoTogetherWithTheLast) {
  SocketPair p;
  VnStream served(p.fd[0]);
  served.setTimeout(20000);
  served.holdOutputWhileInputWaits(true);
  VnStream peer(p.fd[1]);
  peer.setTimeout(20000);
  peer.encode();
  peer.keepOutput(true);  // both requests in one write
  for (int q : {1, 2}) {
    int v = q;
    ASSERT_TRUE(peer.route(v) && peer.endofrecord(1));
  }
  peer.keepOutput(false);
  ASSERT_TRUE(peer.flush());

  ssize_t first_read = -1;
  int answers[2] = {0, 0};
  bool asked_again = false;
  std::thread client([&] {
    // Both answers arrive before anything else is sent: the first read of
    // the socket has both records (two headers and two ints).
    char raw[64];
    pollfd pf{p.fd[1], POLLIN, 0};
    if (poll(&pf, 1, 20000) != 1) return;
    first_read = ::recv(p.fd[1], raw, sizeof raw, 0);
    if (first_read != 16) return;
    std::memcpy(&answers[0], raw + 4, 4);
    std::memcpy(&answers[1], raw + 12, 4);
    int v = 3;
    peer.encode();
    asked_again = peer.route(v) && peer.endofrecord(1);
  });
  for (int want : {1, 2}) {
    served.decode();
    int got = 0;
    ASSERT_TRUE(served.route(got));
    EXPECT_EQ(want, got);
    ASSERT_TRUE(served.skiprecord());
    EXPECT_EQ(want == 1, served.inputBuffered());
    served.encode();
    int answer = want * 10;
    ASSERT_TRUE(served.route(answer) && served.endofrecord(1));
    // The first waits for the second; both went at the second.
    EXPECT_EQ(want == 1 ? 8u : 0u, served.pendingOutput());
  }
  served.decode();
  int third = 0;
  EXPECT_TRUE(served.route(third));
  client.join();
  EXPECT_EQ(3, third);
  EXPECT_EQ(16, first_read);
  EXPECT_EQ(10, static_cast<int>(ntohl(static_cast<uint32_t>(answers[0]))));
  EXPECT_EQ(20, static_cast<int>(ntohl(static_cast<uint32_t>(answers[1]))));
  EXPECT_TRUE(asked_again);
}

// Output kept for a peer that does not read is bounded for one stream and
// for all the streams of the process together: a stream past a bound fails
// and shuts its connection down, and the room it held is given back, as
// it is once the kept output has gone to the peer.
TEST(StreamTest, KeptOutputIsBoundedPerStreamAndInTotal) {
  const size_t base = NetRecordStream::keptOutputTotal();
  const std::string piece(1 << 20, 'x');  // bytes already in XDR form
  // Writes until `bytes` are kept; false when a write fails.
  auto keep = [&](VnStream& s, size_t bytes) {
    s.encode();
    s.keepOutput(true);
    while (s.pendingOutput() < bytes)
      if (!s.putEncoded(piece.data(), piece.size())) return false;
    return true;
  };

  {  // kept output goes, and so does its room
    SocketPair p;
    VnStream out(p.fd[0]);
    out.setTimeout(20000);
    ASSERT_TRUE(keep(out, 8u << 20));
    EXPECT_GE(NetRecordStream::keptOutputTotal(), base + (8u << 20));
    std::thread reader([&] {
      char buf[65536];
      while (::read(p.fd[1], buf, sizeof buf) > 0) {
      }
    });
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(base, NetRecordStream::keptOutputTotal());
    out.close();
    reader.join();
  }
  {  // one stream
    SocketPair p;
    VnStream out(p.fd[0]);
    EXPECT_FALSE(keep(out, NetRecordStream::kMaxPendingOutput + (1u << 20)));
    EXPECT_TRUE(out.failed());
    EXPECT_EQ(base, NetRecordStream::keptOutputTotal());
    // The connection is shut down: the peer reads what reached it, then its end.
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p.fd[1], buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(0, n);
  }
  {  // streams side by side
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<VnStream>> outs;
    const size_t each = NetRecordStream::kMaxPendingOutput - (4u << 20);
    size_t kept = 0;
    bool refused = false;
    while (!refused && outs.size() < 2 * NetRecordStream::kMaxPendingTotal / each) {
      pairs.push_back(std::make_unique<SocketPair>());
      outs.push_back(std::make_unique<VnStream>(pairs.back()->fd[0]));
      if (keep(*outs.back(), each)) ++kept;
      else refused = true;
      EXPECT_LE(NetRecordStream::keptOutputTotal(), NetRecordStream::kMaxPendingTotal);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(outs.back()->failed());
    EXPECT_GE(kept, NetRecordStream::kMaxPendingTotal / NetRecordStream::kMaxPendingOutput - 1);
    // The peers go without reading: what was kept for them goes too.
    for (auto& p : pairs) ::close(p->fd[1]);
    outs.clear();
    EXPECT_EQ(base, NetRecordStream::keptOutputTotal());
  }
}

TEST(StreamTest, DecodingRefusesOversizedTextsAndBuffers) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"length beyond the buffer", std::string("\0\0\x10\0" "abcd", 8)},
      {"length beyond any bound", std::string("\x7f\xff\xff\xff", 4)},
      {"truncated padding", std::string("\0\0\0\x03" "abc", 7)},
  };
  for (const auto& c : cases) {
    datum buf(c.bytes.data(), static_cast<int>(c.bytes.size()));
    VnStream in(buf, XDR_DECODE);
    string t;
    EXPECT_FALSE(in.route(t)) << c.name;
    VnStream in2(buf, XDR_DECODE);
    datum d;
    EXPECT_FALSE(in2.route(d)) << c.name;
  }
  // A bound given by the caller.
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    string t("0123456789");
    ASSERT_TRUE(out.route(t));
    EXPECT_FALSE(out.route(t, 4));  // the sender refuses too
  }
  VnStream in(buf, XDR_DECODE);
  string t;
  EXPECT_FALSE(in.route(t, 4));
}

TEST(StreamTest, Route32PutsOneIntOnTheWire) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    long v = 7;
    ASSERT_TRUE(out.route32(v));
    long big = 0x7fffffffffLL;
    ASSERT_TRUE(out.route32(big));
  }
  ASSERT_EQ(8, buf.dsize);
  VnStream in(buf, XDR_DECODE);
  long v = 0, big = 0;
  ASSERT_TRUE(in.route32(v) && in.route32(big));
  EXPECT_EQ(7, v);
  EXPECT_EQ(0x7fffffff, big);
  in.xfree();
  long untouched = 5;
  EXPECT_TRUE(in.route32(untouched));
  EXPECT_EQ(5, untouched);
}

TEST(StreamTest, FreeDirectionReleasesBuffersAndTouchesNothingElse) {
  datum buf;
  VnStream s(buf, XDR_ENCODE);
  s.xfree();
  datum d("xyz", 3);
  int i = 3;
  string t("keep");
  EXPECT_TRUE(s.route(d) && s.route(i) && s.route(t));
  EXPECT_EQ(0, d.dsize);
  EXPECT_EQ(nullptr, d.dptr);
  EXPECT_EQ(3, i);
  EXPECT_STREQ("keep", t.rep);
  Vector<datum> buffers(0, 5);
  buffers[0].assign("ab", 2);
  buffers[1].assign("cd", 2);
  EXPECT_TRUE(s.route(buffers));
  EXPECT_EQ(2, buffers.size());
  EXPECT_EQ(0, buffers[0].dsize);
  EXPECT_EQ(nullptr, buffers[1].dptr);
}

TEST(StreamTest, StreamWithoutDescriptorAnswersMinusOne) {
  int fd[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
  VnStream s(fd[0]);
  EXPECT_EQ(fd[0], s.get_fd());
  EXPECT_TRUE(s.isEnabled());
  s.close();
  char c = 0;
  EXPECT_EQ(-1, s.get_fd());
  EXPECT_FALSE(s.isEnabled());
  EXPECT_EQ(-1, s.read(&c, 1));
  EXPECT_EQ(-1, s.write(&c, 1));
  EXPECT_EQ(-1, s.send(&c, 1));
  EXPECT_EQ(-1, s.recvfrom(&c, 1));
  EXPECT_EQ(-1, s.sendto(&c, 1));
  s.encode();
  int v = 1;
  s.route(v);
  EXPECT_FALSE(s.endofrecord(1));
  ::close(fd[1]);
}

TEST(StreamTest, SettingsOfANewStream) {
  datum buf;
  VnStream s(buf, XDR_ENCODE);
  EXPECT_EQ(UPDATE_OR_APPEND, s.refreshRoute());
  EXPECT_EQ(2, s.routeListLocate());
  EXPECT_EQ(2, s.routeListOwner());
  EXPECT_EQ(231, s.peerVersion());
  EXPECT_FALSE(s.peerVersionKnown());
  EXPECT_EQ(SEC_NOT_SET, s.security_method);
  EXPECT_EQ(0, s.userName().len);
  s.routeFlag(2, 3, 7);
  EXPECT_EQ(0x23000007u, s.routeFlag());
  EXPECT_EQ(2, s.routeOrigin());
  EXPECT_EQ(3, s.routeDestination());
  EXPECT_EQ(7, s.routeCommand());
  EXPECT_EQ(0x2a0000e3u, VnStream::makeRouteFlag(2, 10, 227));
  s.peerVersion(99);
  EXPECT_EQ(99, s.peerVersion());
  EXPECT_EQ(0, VnStream::listFlag(0, 1));
  EXPECT_EQ(0, VnStream::listFlag(2, 0));
  EXPECT_EQ(1, VnStream::listFlag(2, 1));
  EXPECT_EQ(1, VnStream::listFlag(5, 0));
}

TEST(StreamTest, BlockSizesFromTheEnvironment) {
  struct Case {
    const char* value;
    int expect;
  };
  const Case cases[] = {{nullptr, 4096}, {"8192", 8192}, {"100", 4096}, {"junk", 4096}};
  for (const auto& c : cases) {
    if (c.value) setenv("VN_XDR_SEND_BLOCKSIZE", c.value, 1);
    else unsetenv("VN_XDR_SEND_BLOCKSIZE");
    SocketPair p;
    VnStream s(p.fd[0]);
    EXPECT_EQ(c.expect, s.sendBlockSize()) << (c.value ? c.value : "unset");
    EXPECT_EQ(4096, s.recvBlockSize());
    ::close(p.fd[1]);
  }
  unsetenv("VN_XDR_SEND_BLOCKSIZE");
}

TEST(StreamTest, DatagramIsOneXdrBuffer) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t al = sizeof a;
  ASSERT_EQ(0, getsockname(rx, reinterpret_cast<sockaddr*>(&a), &al));
  {
    VnStream out(tx, XDR_ENCODE, reinterpret_cast<sockaddr*>(&a), al, true);
    int v = 17;
    string t("heartbeat");
    ASSERT_TRUE(out.route(v) && out.route(t) && out.endofrecord(1));
  }
  VnStream in(rx, XDR_DECODE, nullptr, 0, true);
  in.setTimeout(10000);
  ASSERT_TRUE(in.receiveDatagram());
  int v = 0;
  string t;
  ASSERT_TRUE(in.route(v) && in.route(t));
  EXPECT_EQ(17, v);
  EXPECT_STREQ("heartbeat", t.rep);
  EXPECT_EQ(0, in.remaining());
  EXPECT_EQ(AF_INET, in.peerAddress().ss_family);
}

TEST(StreamTest, VectorRoutesCountIncrementAndElements) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    Vector<string> names(0, 5);
    names[0] = "a";
    names[1] = "bb";
    Vector<Vector<string>> nested(0, 5);
    nested[0] = names;
    Vector<unsigned int> none(0, 3);
    ASSERT_TRUE(out.route(names) && out.route(nested) && out.route(none));
  }
  // count 2, increment 5, "a", "bb"; then 1, 5, (2, 5, "a", "bb"); then 0, 3
  const char expect[] =
      "\0\0\0\x02\0\0\0\x05\0\0\0\x01" "a\0\0\0\0\0\0\x02" "bb\0\0"
      "\0\0\0\x01\0\0\0\x05\0\0\0\x02\0\0\0\x05\0\0\0\x01" "a\0\0\0\0\0\0\x02" "bb\0\0"
      "\0\0\0\0\0\0\0\x03";
  EXPECT_EQ(std::string(expect, sizeof expect - 1), bytes_of(buf));
  VnStream in(buf, XDR_DECODE);
  Vector<string> names(0, 5);
  names[9] = "old";  // ten slots before
  Vector<Vector<string>> nested(0, 5);
  Vector<unsigned int> none(0, 5);
  none[3] = 1;
  ASSERT_TRUE(in.route(names) && in.route(nested) && in.route(none));
  EXPECT_EQ(2, names.size());
  EXPECT_EQ(2, names.max);  // exactly the count
  EXPECT_STREQ("bb", names[1].rep);
  ASSERT_EQ(1, nested.size());
  EXPECT_STREQ("a", nested[0][0].rep);
  EXPECT_EQ(0, none.size());
  EXPECT_EQ(0, none.max);
  EXPECT_EQ(3, none.increment);
}

TEST(StreamTest, VectorRefusesBadCounts) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"negative", std::string("\xff\xff\xff\xff\0\0\0\x05", 8)},
      {"huge", std::string("\x7f\xff\xff\xff\0\0\0\x05", 8)},
      {"more than the buffer holds", std::string("\0\0\x01\0\0\0\0\x05\0\0\0\x01", 12)},
      {"truncated", std::string("\0\0\0\x02\0\0\0\x05\0\0\0\x01", 12)},
  };
  for (const auto& c : cases) {
    datum buf(c.bytes.data(), static_cast<int>(c.bytes.size()));
    VnStream in(buf, XDR_DECODE);
    Vector<int> v(0, 5);
    EXPECT_FALSE(in.route(v)) << c.name;
  }
}

}  // namespace

namespace {

// One of each basic value, routed in either direction.
struct Values {
  int i = -123456;
  unsigned u = 0xfedcba98u;
  long l = -0x123456789abcLL;
  long long ll = 0x7edcba9876543210LL;
  unsigned long ul = 0xfedcba9876543210UL;
  double d = -1.0 / 3.0;
  bool b = true;
  string s{"odd-length text"};
  int route(NetStream& st) {
    return st.route(i) && st.route(u) && st.route(l) && st.route(ll) && st.route(ul) && st.route(d) &&
           st.route(b) && st.route(s);
  }
  bool operator==(const Values& o) const {
    return i == o.i && u == o.u && l == o.l && ll == o.ll && ul == o.ul && d == o.d && b == o.b &&
           std::strcmp(s.rep, o.s.rep) == 0;
  }
};

}  // namespace

// The streams write and read the basic values' bytes themselves where they
// can: the bytes are the XDR library's, and a record stream reads values
// split across fragments and records that follow each other in one read.
TEST(StreamTest, DirectValuesAreTheXdrLibrarysBytesAndCrossFragments) {
  Values v;
  datum mine;
  {
    VnStream out(mine, XDR_ENCODE);
    ASSERT_TRUE(v.route(out));
  }
  char lib[256];
  XDR x;
  xdrmem_create(&x, lib, sizeof lib, XDR_ENCODE);
  int64_t l64 = v.l, ll64 = v.ll;
  u_int64_t ul64 = v.ul;
  bool_t b = v.b;
  char* text = v.s.rep;
  ASSERT_TRUE(xdr_int(&x, &v.i) && xdr_u_int(&x, &v.u) && xdr_int64_t(&x, &l64) && xdr_int64_t(&x, &ll64) &&
              xdr_u_int64_t(&x, &ul64) && xdr_double(&x, &v.d) && xdr_bool(&x, &b) &&
              xdr_string(&x, &text, 1024));
  EXPECT_EQ(std::string(lib, xdr_getpos(&x)), bytes_of(mine));
  xdr_destroy(&x);

  // 500 rounds in one record (its fragments end inside values), a second
  // record, read from a socket in large pieces.
  SocketPair p;
  constexpr int kRounds = 500;
  std::thread writer([&] {
    VnStream out(p.fd[0], false);
    out.encode();
    Values w;
    for (int r = 0; r < kRounds; ++r) {
      w.s = string(std::string(r % 7, 'a' + r % 26).c_str());
      w.i = r;
      if (!w.route(out)) return;
    }
    int next = 77;
    out.endofrecord(1) && out.route(next) && out.endofrecord(1);
  });
  VnStream in(p.fd[1], false);
  in.setTimeout(20000);
  in.decode();
  for (int r = 0; r < kRounds; ++r) {
    Values want, got;
    want.s = string(std::string(r % 7, 'a' + r % 26).c_str());
    want.i = r;
    got.i = -1;
    got.s = "";
    ASSERT_TRUE(got.route(in)) << r;
    ASSERT_TRUE(got == want) << r;
  }
  int over = 0;
  EXPECT_FALSE(in.route(over));  // the record is over
  ASSERT_TRUE(in.skiprecord());
  EXPECT_FALSE(in.inputStarted());
  int next = 0;
  ASSERT_TRUE(in.route(next));
  EXPECT_TRUE(in.inputStarted());
  EXPECT_EQ(77, next);
  writer.join();
  ::close(p.fd[0]);
  ::close(p.fd[1]);
}
