// NetStream: the XDR stream every value of the system travels through.
// Input:  an XDR handle made by a subclass (record stream over a descriptor,
//         memory buffer, datagram buffer).
// Action: routes the basic values (int, unsigned, 64-bit, double, text,
//         byte buffers) in the direction the handle's operation says
//         (encode 0, decode 1, free 2); ends and skips records.
// Caveat: decoding is bounded: a text or buffer longer than the maximum the
//         caller gives fails the read instead of allocating it.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <cstring>


#include "lib/util/String.h"
#include "lib/net/datum.h"

class NetStream {
 public:
  // Default bounds on what a peer may make us allocate.
  static constexpr int kMaxString = 8 * 1024 * 1024;
  static constexpr int kMaxDatum = 64 * 1024 * 1024;

  NetStream();
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;
  virtual ~NetStream();

  virtual int get_fd();
  virtual void post_ready() {}

  // The XDR handle; `stream->x_op` is the direction.
  XDR* stream;

  xdr_op op() const { return stream->x_op; }
  void encode() { stream->x_op = XDR_ENCODE; }
  void decode() { stream->x_op = XDR_DECODE; }
  void xfree() { stream->x_op = XDR_FREE; }
  bool encoding() const { return stream->x_op == XDR_ENCODE; }
  bool decoding() const { return stream->x_op == XDR_DECODE; }

  // Ends the current record (flush 1 sends it now); answers the XDR result.
  // Traced "%s, fd = %d.\n" under D_STREAM.
  int endofrecord(int flush);
  // Skips the rest of the current input record; answers the XDR result.
  // Traced the same way, before the skip.
  int skiprecord();

  // An encoder with room in its direct output window (memory encoders) and
  // a decoder with the value's bytes in its direct input window (record
  // streams) route the value's XDR bytes themselves; every other case goes
  // through the handle.
  int route(int& value) {
    if (putDirect(4)) return put32(static_cast<uint32_t>(value));
    if (getDirect(4)) return value = static_cast<int>(get32()), 1;
    return xdrRoute(value);
  }
  int route(unsigned int& value) {
    if (putDirect(4)) return put32(value);
    if (getDirect(4)) return value = get32(), 1;
    return xdrRoute(value);
  }
  // 64 bits on the wire (XDR hyper), high word first.
  int route(long& value) {
    if (putDirect(8)) return put64(static_cast<uint64_t>(value));
    if (getDirect(8)) return value = static_cast<long>(get64()), 1;
    return xdrRoute(value);
  }
  int route(long long& value) {
    if (putDirect(8)) return put64(static_cast<uint64_t>(value));
    if (getDirect(8)) return value = static_cast<long long>(get64()), 1;
    return xdrRoute(value);
  }
  int route(unsigned long& value) {
    if (putDirect(8)) return put64(value);
    if (getDirect(8)) return value = get64(), 1;
    return xdrRoute(value);
  }
  int route(double& value) {
    uint64_t bits;
    if (putDirect(8)) {
      std::memcpy(&bits, &value, sizeof bits);
      return put64(bits);
    }
    if (getDirect(8)) {
      bits = get64();
      std::memcpy(&value, &bits, sizeof bits);
      return 1;
    }
    return xdrRoute(value);
  }
  // An XDR int, 0 or 1.
  int route(bool& value) {
    if (putDirect(4)) return put32(value ? 1u : 0u);
    if (getDirect(4)) return value = get32() != 0, 1;
    return xdrRoute(value);
  }
  int route(string& value, int max_len = kMaxString);
  int route(datum& value, int max_len = kMaxDatum);

  // Decoding: reads past a text or a byte buffer (its length, bytes and
  // padding) without keeping it, bounded as route() bounds it.
  int skipText(int max_len = kMaxString) { return skipCounted(static_cast<u_int>(max_len)); }
  int skipDatum(int max_len = kMaxDatum) { return skipCounted(static_cast<u_int>(max_len)); }
  // Reads past `bytes` bytes (a multiple of 4: XDR values).
  int skipBytes(size_t bytes);

  // Reads `size` bytes of an opaque into `buf` and skips its padding to 4;
  // answers the XDR result.  Decoders use it instead of xdr_opaque, which
  // reads the padding of every stream into one static buffer of the library.
  int receiveOpaque(char* buf, u_int size);

  // Writes bytes already in XDR form (a multiple of 4 long) as they are;
  // answers the XDR result.
  int putEncoded(const char* bytes, size_t len) {
    return len == 0 || XDR_PUTBYTES(stream, bytes, static_cast<u_int>(len));
  }

  // Bytes left to read when the stream knows them (memory buffers), else -1.
  virtual long remaining() const { return -1; }

 protected:
  // The direct output window of a memory encoder: its free room, from
  // put_at_ to put_end_ (both null without one).  The handle's own
  // operations write through the same pointers, so the two never disagree.
  char* put_at_ = nullptr;
  char* put_end_ = nullptr;
  bool putDirect(size_t bytes) const {
    return static_cast<size_t>(put_end_ - put_at_) >= bytes && stream->x_op == XDR_ENCODE;
  }
  int put32(uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(put_at_, &v, 4);
    put_at_ += 4;
    return 1;
  }
  int put64(uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(put_at_, &v, 8);
    put_at_ += 8;
    return 1;
  }
  // The direct input window of a record decoder: the bytes of the current
  // fragment already read, from get_at_ to get_end_ (both null without
  // one).  Reading through the handle moves the same pointers.
  const char* get_at_ = nullptr;
  const char* get_end_ = nullptr;
  bool getDirect(size_t bytes) const {
    return static_cast<size_t>(get_end_ - get_at_) >= bytes && stream->x_op == XDR_DECODE;
  }
  uint32_t get32() {
    uint32_t v;
    std::memcpy(&v, get_at_, 4);
    get_at_ += 4;
    return __builtin_bswap32(v);
  }
  uint64_t get64() {
    uint64_t v;
    std::memcpy(&v, get_at_, 8);
    get_at_ += 8;
    return __builtin_bswap64(v);
  }
  // `size` bytes into `buf`: from the window when they are all in it.
  int getBytes(char* buf, u_int size) {
    if (getDirect(size)) {
      std::memcpy(buf, get_at_, size);
      get_at_ += size;
      return 1;
    }
    return XDR_GETBYTES(stream, buf, size);
  }
  int skipCounted(u_int max_len);
  int xdrRoute(int& value);
  int xdrRoute(unsigned int& value);
  int xdrRoute(long& value);
  int xdrRoute(long long& value);
  int xdrRoute(unsigned long& value);
  int xdrRoute(double& value);
  int xdrRoute(bool& value);

  XDR xdr_handle{};
  // Whether the handle needs XDR_DESTROY.
  bool handle_made = false;
  // What ending and skipping a record mean for the subclass's handle.
  virtual int do_endofrecord(int flush);
  virtual int do_skiprecord();
};
