// NetRecordStream: see NetRecordStream.h.
#include "lib/net/NetRecordStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/MemoryReturn.h"
#include "lib/thread/ControlLock.h"
#include "lib/thread/ControlReleased.h"

namespace {
// The room all streams hold for output kept for their peers.
std::atomic<size_t> g_kept_room{0};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// The growing buffer behind memory and datagram encoders: plain XDR bytes
// appended to NetRecordStream::out_ (up to put_at_; its room, up to
// put_end_, grows by doubling, so a value is one bounds check and one copy).
// The stream's inline routes write through the same window.
struct GrowingXdr {
  static NetRecordStream* self(XDR* x) { return static_cast<NetRecordStream*>(x->x_private); }
  static bool_t getlong(XDR*, long*) { return FALSE; }
  static bool_t getbytes(XDR*, char*, u_int) { return FALSE; }
  static bool_t putlong(XDR* x, const long* lp) {
    NetRecordStream* s = self(x);
    if (s->put_end_ - s->put_at_ < 4) s->growOutput(4);
    uint32_t be = htonl(static_cast<uint32_t>(*lp));
    std::memcpy(s->put_at_, &be, 4);
    s->put_at_ += 4;
    return TRUE;
  }
  static bool_t putbytes(XDR* x, const char* bytes, u_int len) {
    NetRecordStream* s = self(x);
    if (len == 0) return TRUE;
    if (static_cast<size_t>(s->put_end_ - s->put_at_) < len) s->growOutput(len);
    std::memcpy(s->put_at_, bytes, len);
    s->put_at_ += len;
    return TRUE;
  }
  static u_int getpostn(XDR* x) { return static_cast<u_int>(self(x)->outLength()); }
  static bool_t setpostn(XDR* x, u_int pos) {
    NetRecordStream* s = self(x);
    if (pos > s->outLength()) return FALSE;
    s->put_at_ = s->out_.get() + pos;
    return TRUE;
  }
  static int32_t* inlinebuf(XDR*, u_int) { return nullptr; }
  static void destroy(XDR*) {}
  static bool_t control(XDR*, int, void*) { return FALSE; }
  static const __rpc_xdr::xdr_ops ops;
};

// A memory decoder's operations: plain XDR bytes read from the caller's
// buffer through NetStream's direct input window (get_at_ to get_end_),
// which the stream's inline routes read too.
struct BufferXdr {
  static NetRecordStream* self(XDR* x) { return static_cast<NetRecordStream*>(x->x_private); }
  static bool_t getlong(XDR* x, long* lp) {
    NetRecordStream* s = self(x);
    if (s->get_end_ - s->get_at_ < 4) return FALSE;
    uint32_t be;
    std::memcpy(&be, s->get_at_, 4);
    s->get_at_ += 4;
    *lp = static_cast<long>(ntohl(be));  // as xdrmem gives it
    return TRUE;
  }
  static bool_t putlong(XDR*, const long*) { return FALSE; }
  static bool_t getbytes(XDR* x, char* bytes, u_int len) {
    NetRecordStream* s = self(x);
    if (static_cast<size_t>(s->get_end_ - s->get_at_) < len) return FALSE;
    if (len) std::memcpy(bytes, s->get_at_, len);
    s->get_at_ += len;
    return TRUE;
  }
  static bool_t putbytes(XDR*, const char*, u_int) { return FALSE; }
  static u_int getpostn(XDR* x) { return static_cast<u_int>(self(x)->get_at_ - self(x)->in_start_); }
  static bool_t setpostn(XDR* x, u_int pos) {
    NetRecordStream* s = self(x);
    if (pos > static_cast<size_t>(s->get_end_ - s->in_start_)) return FALSE;
    s->get_at_ = s->in_start_ + pos;
    return TRUE;
  }
  static int32_t* inlinebuf(XDR*, u_int) { return nullptr; }
  static void destroy(XDR*) {}
  static bool_t control(XDR*, int, void*) { return FALSE; }
  static const __rpc_xdr::xdr_ops ops;
};

const __rpc_xdr::xdr_ops BufferXdr::ops = {
    BufferXdr::getlong,  BufferXdr::putlong,  BufferXdr::getbytes,
    BufferXdr::putbytes, BufferXdr::getpostn, BufferXdr::setpostn,
    BufferXdr::inlinebuf, BufferXdr::destroy, BufferXdr::control,
};

const __rpc_xdr::xdr_ops GrowingXdr::ops = {
    GrowingXdr::getlong,  GrowingXdr::putlong,  GrowingXdr::getbytes,
    GrowingXdr::putbytes, GrowingXdr::getpostn, GrowingXdr::setpostn,
    GrowingXdr::inlinebuf, GrowingXdr::destroy, GrowingXdr::control,
};

// The record stream's own operations: output is xdrrec's, input is the
// stream's own record reader (a direct window over the bytes read, see
// getInput), with every read of a value noted on the stream
// (inputStarted): a connection that carries several transactions must know
// whether the last one left its input at a record's start.
struct TrackedXdr {
  static const __rpc_xdr::xdr_ops* base;
  static __rpc_xdr::xdr_ops ops;
  static NetRecordStream* self(XDR* x) { return reinterpret_cast<NetRecordStream*>(x->x_public); }
  static bool_t getlong(XDR* x, long* lp) {
    NetRecordStream* s = self(x);
    s->input_started_ = true;
    uint32_t be;
    if (!s->getInput(reinterpret_cast<char*>(&be), 4)) return FALSE;
    *lp = static_cast<long>(ntohl(be));  // as xdrrec gives it
    return TRUE;
  }
  static bool_t getbytes(XDR* x, char* b, u_int n) {
    NetRecordStream* s = self(x);
    s->input_started_ = true;
    return s->getInput(b, n) ? TRUE : FALSE;
  }
  static int32_t* inlinebuf(XDR* x, u_int n) {
    if (x->x_op != XDR_DECODE) return base->x_inline(x, n);
    // No input in place: the caller reads the values one by one.
    self(x)->input_started_ = true;
    return nullptr;
  }
  // The next record's time-out and bound start; what was read of it
  // already counts as read.
  static void disarm(NetRecordStream* s) {
    s->disarmRead();
    s->read_bytes_ = static_cast<long>(s->in_len_ - s->inPos());
  }
  // Installed on a handle xdrrec_create made.
  static void install(XDR* x, NetRecordStream* self) {
    static const bool made = [x] {
      base = x->x_ops;
      ops = *base;
      ops.x_getlong = getlong;
      ops.x_getbytes = getbytes;
      ops.x_inline = inlinebuf;
      return true;
    }();
    (void)made;
    x->x_public = reinterpret_cast<char*>(self);
    x->x_ops = &ops;
  }
};

const __rpc_xdr::xdr_ops* TrackedXdr::base = nullptr;
__rpc_xdr::xdr_ops TrackedXdr::ops{};

int NetRecordStream::blockSizeFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return kDefaultBlockSize;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < kDefaultBlockSize) return kDefaultBlockSize;
  if (n > 16 * 1024 * 1024) return 16 * 1024 * 1024;
  return static_cast<int>(n);
}

static bool fd_is_socket(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

NetRecordStream::NetRecordStream(int fd, bool owns)
    : mode_(Mode::Record), fd_(fd), owns_(owns), is_socket_(fd_is_socket(fd)) {
  send_size_ = blockSizeFromEnv("VN_XDR_SEND_BLOCKSIZE");
  recv_size_ = blockSizeFromEnv("VN_XDR_RECV_BLOCKSIZE");
  // xdrrec writes; its input side goes unused (the smallest buffer).
  xdrrec_create(&xdr_handle, send_size_, kUnusedXdrrecInput, this, readit, writeit);
  TrackedXdr::install(&xdr_handle, this);
  handle_made = true;
  xdr_handle.x_op = XDR_ENCODE;
}

NetRecordStream::NetRecordStream(int fd, xdr_op op, const sockaddr* peer, socklen_t peer_len,
                                 bool owns)
    : mode_(Mode::Datagram), fd_(fd), owns_(owns), is_socket_(true) {
  setPeerAddress(peer, peer_len);
  if (op == XDR_ENCODE) {
    make_buffer_encoder();
  } else {
    xdrmem_create(&xdr_handle, nullptr, 0, XDR_DECODE);
    handle_made = true;
  }
}

NetRecordStream::NetRecordStream(datum& buf, xdr_op op) : mode_(Mode::Memory) {
  if (op == XDR_ENCODE) {
    target_ = &buf;
    make_buffer_encoder();
  } else {
    xdr_handle.x_op = op;
    xdr_handle.x_ops = &BufferXdr::ops;
    xdr_handle.x_private = this;
    handle_made = false;
    in_start_ = buf.dptr ? buf.dptr : "";
    get_at_ = in_start_;
    get_end_ = in_start_ + (buf.dptr && buf.dsize > 0 ? buf.dsize : 0);
  }
}

NetRecordStream::~NetRecordStream() {
  if (target_) xdrbuf_flush();
  if (mode_ == Mode::Record && pendingOutput() > 0) flush();
  dropKept(true);
  if (handle_made && xdr_handle.x_ops) XDR_DESTROY(&xdr_handle);
  handle_made = false;
  close();
  if (out_) memreturn::noteFreed(static_cast<size_t>(put_end_ - out_.get()));
}

void NetRecordStream::make_buffer_encoder() {
  xdr_handle.x_op = XDR_ENCODE;
  xdr_handle.x_ops = &GrowingXdr::ops;
  xdr_handle.x_private = this;
  handle_made = false;
}

int NetRecordStream::detach() {
  if (mode_ == Mode::Record && pendingOutput() > 0) flush();
  dropKept(true);
  transport_.reset();
  int fd = fd_;
  fd_ = -1;
  owns_ = false;
  return fd;
}

void NetRecordStream::close() {
  if (transport_) {
    if (fd_ >= 0 && !failed_) transport_->end();
    transport_.reset();
  }
  if (fd_ >= 0 && owns_) ::close(fd_);
  fd_ = -1;
}

void NetRecordStream::setPeerAddress(const sockaddr* addr, socklen_t len) {
  if (addr && len > 0 && len <= sizeof(peer_)) {
    std::memcpy(&peer_, addr, len);
    peer_len_ = len;
  } else {
    peer_len_ = 0;
  }
}

int NetRecordStream::read(void* buf, unsigned len) {
  if (fd_ < 0) return -1;
  return static_cast<int>(::read(fd_, buf, len));
}

int NetRecordStream::write(void* buf, unsigned len) {
  if (fd_ < 0) return -1;
  return static_cast<int>(::write(fd_, buf, len));
}

int NetRecordStream::send(void* buf, unsigned len) {
  if (fd_ < 0) return -1;
  return static_cast<int>(::send(fd_, buf, len, MSG_NOSIGNAL));
}

int NetRecordStream::recvfrom(void* buf, unsigned len) {
  if (fd_ < 0) return -1;
  peer_len_ = sizeof(peer_);
  return static_cast<int>(
      ::recvfrom(fd_, buf, len, 0, reinterpret_cast<sockaddr*>(&peer_), &peer_len_));
}

int NetRecordStream::sendto(void* buf, unsigned len) {
  if (fd_ < 0) return -1;
  return static_cast<int>(::sendto(fd_, buf, len, MSG_NOSIGNAL,
                                   peer_len_ ? reinterpret_cast<const sockaddr*>(&peer_) : nullptr,
                                   peer_len_));
}

int NetRecordStream::receiveDatagram() {
  if (mode_ != Mode::Datagram || fd_ < 0) return 0;
  if (timeout_ms_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = poll(&p, 1, timeout_ms_); while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
  }
  in_.resize(kMaxDatagram);
  int n;
  do n = recvfrom(in_.data(), static_cast<unsigned>(in_.size())); while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  in_.resize(n);
  if (handle_made && xdr_handle.x_ops) XDR_DESTROY(&xdr_handle);
  xdrmem_create(&xdr_handle, in_.data(), static_cast<u_int>(in_.size()), XDR_DECODE);
  handle_made = true;
  return 1;
}

void NetRecordStream::growOutput(size_t more) {
  const size_t len = outLength();
  const size_t had = static_cast<size_t>(put_end_ - out_.get());
  size_t cap = had ? had : kFirstOutputRoom;
  while (cap - len < more) cap *= 2;
  std::unique_ptr<char[]> room(new char[cap]);
  if (len) std::memcpy(room.get(), out_.get(), len);
  out_ = std::move(room);
  memreturn::noteFreed(had);
  put_at_ = out_.get() + len;
  put_end_ = out_.get() + cap;
}

int NetRecordStream::xdrbuf_flush() {
  if (!target_) return 0;
  target_->assign(out_.get(), static_cast<int>(outLength()));
  return 1;
}

void NetRecordStream::clearOutput() {
  if (mode_ != Mode::Record) put_at_ = out_.get();
}

long NetRecordStream::remaining() const {
  if (mode_ == Mode::Record) return -1;
  if (xdr_handle.x_op != XDR_DECODE) return -1;
  if (mode_ == Mode::Memory) return static_cast<long>(get_end_ - get_at_);
  return static_cast<long>(xdr_handle.x_handy);
}

int NetRecordStream::do_endofrecord(int flush) {
  switch (mode_) {
    case Mode::Record:
      // What is read next is an answer: it gets a time-out of its own.
      TrackedXdr::disarm(this);
      return xdrrec_endofrecord(&xdr_handle, flush ? TRUE : FALSE);
    case Mode::Memory:
      return xdrbuf_flush() || !target_;
    case Mode::Datagram: {
      if (xdr_handle.x_op != XDR_ENCODE) return 1;
      const size_t len = outLength();
      if (len > static_cast<size_t>(kMaxDatagram)) {
        dprintfx(D_ALWAYS, "%s: datagram of %zu bytes is too long.\n",
                 "NetRecordStream::endofrecord", len);
        clearOutput();
        return 0;
      }
      int n = sendto(out_.get(), static_cast<unsigned>(len));
      bool ok = n == static_cast<int>(len);
      clearOutput();
      return ok ? 1 : 0;
    }
  }
  return 0;
}

// --- record input ---
// The bytes read from the descriptor are in in_buf_ (in_len_ of them); the
// next to read is at get_at_; the current fragment ends at offset
// frag_end_ (possibly beyond what was read); last_frag_ says it is its
// record's last.  A record ends at the end of its last fragment: reading
// on fails there, as xdrrec's reads do, until skiprecord moves to the next.

void NetRecordStream::setWindow() {
  if (!in_buf_) return;
  get_end_ = in_buf_.get() + std::min(frag_end_, in_len_);
}

int NetRecordStream::fillInput() {
  size_t pos = inPos();
  if (!in_buf_) {
    in_cap_ = std::max<size_t>(static_cast<size_t>(recv_size_), kInputRoom);
    in_buf_.reset(new char[in_cap_]);
    in_len_ = 0;
    frag_end_ = 0;
  } else if (pos > 0) {
    // The bytes not read yet move to the front.
    std::memmove(in_buf_.get(), in_buf_.get() + pos, in_len_ - pos);
    in_len_ -= pos;
    frag_end_ -= pos;
  }
  get_at_ = in_buf_.get();
  int n = readit(this, in_buf_.get() + in_len_, static_cast<int>(in_cap_ - in_len_));
  if (n > 0) in_len_ += static_cast<size_t>(n);
  setWindow();
  return n > 0 ? 1 : 0;
}

int NetRecordStream::nextFragment() {
  while (in_len_ - inPos() < 4)
    if (!fillInput()) return 0;
  uint32_t be;
  std::memcpy(&be, get_at_, 4);
  get_at_ += 4;
  const uint32_t header = ntohl(be);
  last_frag_ = (header & 0x80000000u) != 0;
  frag_end_ = inPos() + (header & 0x7fffffffu);
  setWindow();
  // Only an empty fragment that is not the record's last is surely wrong.
  return header != 0;
}

int NetRecordStream::getInput(char* dst, size_t n) {
  while (n > 0) {
    const size_t pos = inPos();
    if (pos == frag_end_) {
      if (last_frag_ || !nextFragment()) return 0;
      continue;
    }
    const size_t end = std::min(frag_end_, in_len_);
    if (pos == end) {
      if (!fillInput()) return 0;
      continue;
    }
    const size_t k = std::min(end - pos, n);
    std::memcpy(dst, get_at_, k);
    get_at_ += k;
    dst += k;
    n -= k;
  }
  return 1;
}

int NetRecordStream::skipInputRecord() {
  for (;;) {
    const size_t pos = inPos();
    if (pos < frag_end_) {
      const size_t end = std::min(frag_end_, in_len_);
      if (pos < end) get_at_ = in_buf_.get() + end;
      else if (!fillInput()) return 0;
      continue;
    }
    if (last_frag_) break;
    if (!nextFragment()) return 0;
  }
  // At the next record's start: its first read takes a fragment header.
  last_frag_ = false;
  setWindow();
  return 1;
}

int NetRecordStream::do_skiprecord() {
  switch (mode_) {
    case Mode::Record: {
      int rc = skipInputRecord();
      TrackedXdr::disarm(this);
      input_started_ = false;
      return rc;
    }
    case Mode::Memory:
    case Mode::Datagram:
      return 1;
  }
  return 0;
}

bool NetRecordStream::peerStirred() {
  if (mode_ != Mode::Record || fd_ < 0 || failed_) return true;
  if (transport_ && transport_->buffered()) return true;
  pollfd p{fd_, POLLIN, 0};
  int r;
  do r = poll(&p, 1, 0); while (r < 0 && errno == EINTR);
  return r != 0 || preload_at_ < preload_.size() || in_len_ > inPos();
}

void NetRecordStream::preload(std::vector<char> bytes) {
  preload_ = std::move(bytes);
  preload_at_ = 0;
}

int NetRecordStream::waitFor(short events, long long deadline_ms, bool known_unready) {
  // Input the transport holds already is there without the socket.
  if (transport_ && (events & POLLIN) && transport_->buffered()) return 1;
  pollfd p{fd_, events, 0};
  int r;
  if (!known_unready) {
    do r = poll(&p, 1, 0); while (r < 0 && errno == EINTR);
    if (r != 0) return r > 0 ? 1 : 0;
  }
  if (deadline_ms >= 0 && now_ms() >= deadline_ms) return 0;
  // The peer is not ready: nobody else waits on it for the control lock.
  fwork::ControlReleased lent;
  for (;;) {
    int ms = -1;
    if (deadline_ms >= 0) {
      long long left = deadline_ms - now_ms();
      ms = left > 0 ? static_cast<int>(left) : 0;
    }
    r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return r > 0 ? 1 : 0;
}

size_t NetRecordStream::keptOutputTotal() { return g_kept_room.load(); }

std::string NetRecordStream::peerText() const {
  if (fd_ < 0) return "a closed descriptor";
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  char host[INET6_ADDRSTRLEN] = "";
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    if (a.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (a.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(in->sin6_port));
    }
    if (a.ss_family == AF_UNIX) return "a local socket (descriptor " + std::to_string(fd_) + ")";
  }
  return "descriptor " + std::to_string(fd_);
}

void NetRecordStream::countKeptRoom() {
  const size_t room = pending_.capacity();
  if (room >= kept_room_) g_kept_room.fetch_add(room - kept_room_);
  else g_kept_room.fetch_sub(kept_room_ - room);
  kept_room_ = room;
}

void NetRecordStream::dropKept(bool all) {
  pending_.clear();
  pending_at_ = 0;
  if (all || pending_.capacity() > kKeptRoomAfterSend) {
    memreturn::noteFreed(pending_.capacity());
    std::vector<char>().swap(pending_);
  }
  countKeptRoom();
}

void NetRecordStream::giveUp(const std::string& why) {
  dprintfx(D_ALWAYS, "%s: closing the connection with %s: %s.\n", "NetRecordStream", peerText().c_str(),
           why.c_str());
  failed_ = true;
  if (fd_ >= 0 && is_socket_) {
    // What the system holds for the peer goes too: the connection is reset
    // at once (an orderly end would wait behind the output it never reads).
    linger off{1, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    (void)::shutdown(fd_, SHUT_RDWR);
  }
  dropKept(true);
}

bool NetRecordStream::keepRoom(size_t more) {
  // What was sent already leaves the front once it is most of the buffer.
  if (pending_at_ > 0 && pending_at_ * 2 >= pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
    pending_at_ = 0;
  }
  const size_t unsent = pendingOutput() + more;
  if (unsent > kMaxPendingOutput) {
    giveUp("it leaves more than " + std::to_string(kMaxPendingOutput) + " bytes unread");
    return false;
  }
  const size_t need = pending_.size() + more;
  if (need <= pending_.capacity()) return true;
  const size_t room = std::max(need, std::min(kMaxPendingOutput, pending_.capacity() * 2));
  // The room is counted before it is taken: streams growing side by side
  // cannot pass the bound together.
  const size_t grow = room - kept_room_;
  if (g_kept_room.fetch_add(grow) + grow > kMaxPendingTotal) {
    g_kept_room.fetch_sub(grow);
    giveUp("the process keeps " + std::to_string(kMaxPendingTotal) + " bytes for its peers already");
    return false;
  }
  kept_room_ = room;
  pending_.reserve(room);
  countKeptRoom();
  return true;
}

int NetRecordStream::sendPending(bool wait, long long deadline_ms) {
  while (pending_at_ < pending_.size()) {
    short want = POLLOUT;
    ssize_t n = transport_ ? transport_->transmit(pending_.data() + pending_at_,
                                                  pending_.size() - pending_at_, want)
                           : ::send(fd_, pending_.data() + pending_at_, pending_.size() - pending_at_,
                                    MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pending_at_ += static_cast<size_t>(n);
      continue;
    }
    if (!transport_ && n < 0 && errno == EINTR) continue;
    if (transport_ ? n < 0 && want != 0 : n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return 0;
      if (waitFor(want, deadline_ms)) continue;
      giveUp("it took no output within " + std::to_string(timeout_ms_) + " ms (" +
             std::to_string(pendingOutput()) + " bytes unread)");
      return -1;
    }
    // The peer went away: nothing kept for it is of use.
    failed_ = true;
    dropKept(true);
    return -1;
  }
  dropKept(false);
  return 1;
}

int NetRecordStream::flush() {
  if (pendingOutput() == 0) return failed_ ? 0 : 1;
  if (fd_ < 0 || failed_) return 0;
  long long deadline =
      timeout_ms_ < 0 ? -1
                      : now_ms() + timeout_ms_ +
                            static_cast<long long>(pendingOutput() / kBytesPerSecond) * 1000;
  return sendPending(true, deadline) > 0 ? 1 : 0;
}

void NetRecordStream::drainInput(long max_bytes, int quiet_ms) {
  preload_.clear();
  preload_at_ = 0;
  // What was read already goes too.
  in_len_ = inPos();
  setWindow();
  if (mode_ != Mode::Record || fd_ < 0 || failed_) return;
  char buf[16384];
  long dropped = 0;
  while (dropped < max_bytes && waitFor(POLLIN, now_ms() + quiet_ms)) {
    if (transport_) {
      short want = 0;
      ssize_t n = transport_->receive(buf, sizeof buf, want);
      if (n > 0) dropped += n;
      // Only a partial TLS record came: wait for the rest.
      else if (!(n < 0 && want == POLLIN)) break;
      continue;
    }
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += n;
  }
}

// Record input: a short read is fine; end of file or an error ends the
// record stream (answering 0 would make xdrrec read again for ever).
// The whole record is bounded by the time-out: the first read of a record
// arms its deadline; the bytes received move it on by one second for every
// kBytesPerSecond, so a slow but steady large record passes and a peer
// that drips bytes does not.
int NetRecordStream::readit(void* h, void* buf, int len) {
  auto* s = static_cast<NetRecordStream*>(h);
  if (s->input_limit_ >= 0 && s->read_bytes_ >= s->input_limit_) {
    s->over_limit_ = true;
    return -1;
  }
  if (s->preload_at_ < s->preload_.size()) {
    size_t n = std::min(static_cast<size_t>(len), s->preload_.size() - s->preload_at_);
    if (s->input_limit_ >= 0) n = std::min<size_t>(n, static_cast<size_t>(s->input_limit_ - s->read_bytes_));
    s->read_bytes_ += static_cast<long>(n);
    std::memcpy(buf, s->preload_.data() + s->preload_at_, n);
    s->preload_at_ += n;
    if (s->preload_at_ == s->preload_.size()) {
      s->preload_.clear();
      s->preload_at_ = 0;
    }
    return static_cast<int>(n);
  }
  if (s->fd_ < 0 || s->failed_) return -1;
  // The peer answers only what it was sent whole: the kept output goes
  // before a read waits (what a socket has received already is read first).
  if (!s->is_socket_ && s->pendingOutput() > 0 && !s->flush()) return -1;
  if (s->input_limit_ >= 0) len = static_cast<int>(std::min<long>(len, s->input_limit_ - s->read_bytes_));
  long long deadline = -1;
  if (s->timeout_ms_ >= 0) {
    if (s->read_deadline_ms_ == 0) s->read_deadline_ms_ = now_ms() + s->timeout_ms_;
    deadline = s->read_deadline_ms_ + (s->read_bytes_ / kBytesPerSecond) * 1000;
  }
  if (s->transport_) return s->transportRead(buf, len, deadline);
  ssize_t n;
  bool unready = false;
  if (s->is_socket_) {
    // What has come already is read without asking first whether it came.
    do n = ::recv(s->fd_, buf, len, MSG_DONTWAIT); while (n < 0 && errno == EINTR);
    unready = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!unready) {
      if (n > 0) s->read_bytes_ += n;
      return n > 0 ? static_cast<int>(n) : -1;
    }
    if (s->pendingOutput() > 0 && !s->flush()) return -1;
  }
  if (!s->waitFor(POLLIN, deadline, unready)) {
    dprintfx(debugflags::D_STREAM, "%s: no whole record within %d ms on fd %d.\n",
             "NetRecordStream::readit", s->timeout_ms_, s->fd_);
    s->failed_ = true;
    return -1;
  }
  do n = ::read(s->fd_, buf, len); while (n < 0 && errno == EINTR);
  if (n > 0) s->read_bytes_ += n;
  return n > 0 ? static_cast<int>(n) : -1;
}

int NetRecordStream::transportRead(void* buf, int len, long long deadline_ms) {
  for (;;) {
    short want = 0;
    ssize_t n = transport_->receive(buf, static_cast<size_t>(len), want);
    if (n > 0) {
      read_bytes_ += n;
      return static_cast<int>(n);
    }
    if (n == 0 || want == 0) return -1;
    if (pendingOutput() > 0 && !flush()) return -1;
    if (!waitFor(want, deadline_ms, true)) {
      dprintfx(debugflags::D_STREAM, "%s: no whole record within %d ms on fd %d.\n",
               "NetRecordStream::readit", timeout_ms_, fd_);
      failed_ = true;
      return -1;
    }
  }
}

// xdrrec output.  A socket's output is sent as far as the peer takes it at
// once; the rest waits for the peer within the time-out, or, while the
// thread holds the control lock, is kept for a later flush.
int NetRecordStream::writeit(void* h, void* buf, int len) {
  auto* s = static_cast<NetRecordStream*>(h);
  if (s->fd_ < 0 || s->failed_) return -1;
  const char* p = static_cast<const char*>(buf);
  int left = len;
  if (!s->is_socket_) {
    while (left > 0) {
      ssize_t n = ::write(s->fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
      left -= static_cast<int>(n);
    }
    return len;
  }
  // Small output joins what waits, to go in the same send, or waits itself
  // while it is held.
  const bool held = s->hold_output_ || (s->hold_while_input_ && !s->input_started_ && s->inputBuffered());
  if (!s->keep_output_ && (held || s->pendingOutput() > 0) &&
      s->pendingOutput() + static_cast<size_t>(left) <= kHeldOutputMax) {
    if (!s->keepRoom(static_cast<size_t>(left))) return -1;
    s->pending_.insert(s->pending_.end(), p, p + left);
    if (held) return len;
    if (s->sendPending(false, -1) < 0) return -1;
    if (s->pendingOutput() == 0 || fwork::holdsControl()) return len;
    return s->flush() ? len : -1;
  }
  // Output kept for the writer's own flush is kept whole, to go in one go.
  if (!s->keep_output_) {
    if (s->pendingOutput() > 0 && s->sendPending(false, -1) < 0) return -1;
    while (left > 0 && s->pendingOutput() == 0) {
      ssize_t n;
      if (s->transport_) {
        // What the session could not take is kept and tried again from
        // the same byte.
        short want = 0;
        n = s->transport_->transmit(p, static_cast<size_t>(left), want);
        if (n < 0 && want != 0) break;
      } else {
        n = ::send(s->fd_, p, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      }
      if (n <= 0) {
        s->failed_ = true;
        return -1;
      }
      p += n;
      left -= static_cast<int>(n);
    }
    if (left == 0) return len;
  }
  if (!s->keepRoom(static_cast<size_t>(left))) return -1;
  s->pending_.insert(s->pending_.end(), p, p + left);
  if (s->keep_output_ || fwork::holdsControl()) return len;
  return s->flush() ? len : -1;
}

int NetRecordStream::readRecordRest(std::vector<char>& out, size_t max) {
  out.clear();
  max &= ~static_cast<size_t>(3);
  if (mode_ != Mode::Record) {
    long left = remaining();
    if (left < 0) return 0;
    size_t take = std::min(static_cast<size_t>(left), max);
    out.resize(take);
    if (take > 0 && !XDR_GETBYTES(&xdr_handle, out.data(), static_cast<u_int>(take))) return 0;
    return static_cast<size_t>(left) > max ? -1 : 1;
  }
  // The rest of the current fragment, then each further fragment up to the
  // record's last, straight from the input buffer.
  for (;;) {
    const size_t pos = inPos();
    if (in_buf_ && pos < frag_end_) {
      const size_t end = std::min(frag_end_, in_len_);
      if (pos == end) {
        if (!fillInput()) return 0;
        continue;
      }
      size_t k = end - pos;
      if (out.size() + k > max) {
        // XDR values come in units of 4 bytes: what fits, whole units.
        k = (max - out.size()) & ~static_cast<size_t>(3);
        out.insert(out.end(), get_at_, get_at_ + k);
        get_at_ += k;
        setWindow();
        return -1;
      }
      out.insert(out.end(), get_at_, get_at_ + k);
      get_at_ += k;
      continue;
    }
    if (last_frag_) break;
    if (!nextFragment()) return 0;
  }
  setWindow();
  return failed_ ? 0 : 1;
}
