// NetRecordStream: a NetStream over a descriptor (TCP or Unix-domain socket,
// pipe, file), over a datagram socket, or over a memory buffer.
// Input:  a descriptor (owned or not), a datagram socket with its peer, or a
//         `datum` to decode from or to encode into.
// Action: descriptors carry XDR record marking (xdrrec); a datagram is one
//         plain XDR buffer sent or received whole; a memory buffer is plain
//         XDR (xdrmem to decode, a growing buffer to encode).
// Caveat: block sizes come from VN_XDR_SEND_BLOCKSIZE / VN_XDR_RECV_BLOCKSIZE
//         (default and minimum 4096). Reads wait at most the I/O time-out
//         when one is set (setTimeout), else they block.
#pragma once

#include <sys/socket.h>

#include <vector>

#include "lib/net/NetStream.h"

class NetRecordStream : public NetStream {
 public:
  static constexpr int kDefaultBlockSize = 4096;
  static constexpr int kMaxDatagram = 65507;

  // Record stream over a descriptor; `owns` closes it on destruction.
  explicit NetRecordStream(int fd, bool owns = true);
  // Datagram stream over a UDP or Unix datagram socket, in one direction:
  // an encoder sends one datagram to `peer` at each `endofrecord`; a decoder
  // reads one datagram at each `receiveDatagram` (and learns its sender).
  NetRecordStream(int fd, xdr_op op, const sockaddr* peer, socklen_t peer_len, bool owns);
  // Memory stream: decoding reads `buf` (which must outlive the stream);
  // encoding writes into a buffer that `xdrbuf_flush` (and every
  // `endofrecord`) copies into `buf`.
  NetRecordStream(datum& buf, xdr_op op);
  ~NetRecordStream() override;

  int get_fd() override { return fd_; }
  // Still holding its descriptor (a memory stream always is).
  int isEnabled() const { return fd_ >= 0 || mode_ == Mode::Memory; }
  // Gives the descriptor up without closing it; answers it.
  int detach();
  // Closes the descriptor now (when owned); later I/O fails.
  void close();

  // Plain descriptor I/O; each answers -1 without a descriptor.
  int read(void* buf, unsigned len);
  int recvfrom(void* buf, unsigned len);
  int write(void* buf, unsigned len);
  int send(void* buf, unsigned len);
  int sendto(void* buf, unsigned len);

  // Datagram streams: receives the next datagram and decodes from it.
  int receiveDatagram();
  const sockaddr_storage& peerAddress() const { return peer_; }
  socklen_t peerAddressLength() const { return peer_len_; }
  void setPeerAddress(const sockaddr* addr, socklen_t len);

  // Memory encode streams: copies what was written into the caller's datum.
  int xdrbuf_flush();
  // The bytes written so far by a memory or datagram encoder.
  const std::vector<char>& written() const { return out_; }

  // Read time-out in milliseconds (-1 waits for ever).
  void setTimeout(int ms) { timeout_ms_ = ms; }
  int timeout() const { return timeout_ms_; }

  int sendBlockSize() const { return send_size_; }
  int recvBlockSize() const { return recv_size_; }
  static int blockSizeFromEnv(const char* name);

  long remaining() const override;

 protected:
  int do_endofrecord(int flush) override;
  int do_skiprecord() override;

 private:
  enum class Mode { Record, Datagram, Memory };
  Mode mode_;
  int fd_ = -1;
  bool owns_ = false;
  bool is_socket_ = false;
  int timeout_ms_ = -1;
  int send_size_ = kDefaultBlockSize;
  int recv_size_ = kDefaultBlockSize;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  datum* target_ = nullptr;         // memory encoder's output
  std::vector<char> out_;           // memory and datagram encoder's bytes
  std::vector<char> in_;            // datagram decoder's bytes

  void make_buffer_encoder();
  static int readit(void* self, void* buf, int len);
  static int writeit(void* self, void* buf, int len);
  friend struct GrowingXdr;
  friend class VnStream;
};
