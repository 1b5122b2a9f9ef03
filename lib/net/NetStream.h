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

  int route(int& value);
  int route(unsigned int& value);
  int route(long& value);            // 64 bits on the wire (XDR hyper)
  int route(long long& value);       // 64 bits on the wire (XDR hyper)
  int route(unsigned long& value);   // 64 bits on the wire (XDR unsigned hyper)
  int route(double& value);
  int route(bool& value);            // an XDR int, 0 or 1
  int route(string& value, int max_len = kMaxString);
  int route(datum& value, int max_len = kMaxDatum);

  // Reads `size` bytes of an opaque into `buf` and skips its padding to 4;
  // answers the XDR result.  Decoders use it instead of xdr_opaque, which
  // reads the padding of every stream into one static buffer of the library.
  int receiveOpaque(char* buf, u_int size);

  // Bytes left to read when the stream knows them (memory buffers), else -1.
  virtual long remaining() const { return -1; }

 protected:
  XDR xdr_handle{};
  // Whether the handle needs XDR_DESTROY.
  bool handle_made = false;
  // What ending and skipping a record mean for the subclass's handle.
  virtual int do_endofrecord(int flush);
  virtual int do_skiprecord();
};
