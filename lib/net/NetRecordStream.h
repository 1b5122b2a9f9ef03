// NetRecordStream: a NetStream over a descriptor (TCP or Unix-domain socket,
// pipe, file), over a datagram socket, or over a memory buffer.
// Input:  a descriptor (owned or not), a datagram socket with its peer, or a
//         `datum` to decode from or to encode into.
// Action: descriptors carry XDR record marking (xdrrec); a datagram is one
//         plain XDR buffer sent or received whole; a memory buffer is plain
//         XDR (xdrmem to decode, a growing buffer to encode).
// Caveat: block sizes come from VN_XDR_SEND_BLOCKSIZE / VN_XDR_RECV_BLOCKSIZE
//         (default and minimum 4096); a record stream's input is read in
//         pieces of at least kInputRoom bytes into a buffer of its own, whose
//         values NetStream reads in place.  With an I/O time-out set (setTimeout)
//         the time-out bounds each whole input record (it is not restarted by
//         every byte; a long record earns one more second per kBytesPerSecond
//         received) and each flush of output; without one, I/O blocks.
//         A thread holding the global control lock never waits on the socket
//         with it: a read that must wait lends the lock for the wait, and
//         output the peer does not take at once is kept and sent by the next
//         read, by flush() or when the stream goes, without the lock.
//         What is kept is bounded: kMaxPendingOutput bytes for one stream,
//         kMaxPendingTotal for all streams of the process together (the
//         room of their buffers).  A stream that would keep more, or whose
//         peer takes nothing within the time-out, closes its connection and
//         logs it, naming the peer (escaped); its kept output is dropped.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/net/NetStream.h"
#include "lib/net/StreamTransport.h"

class NetRecordStream : public NetStream {
 public:
  static constexpr int kDefaultBlockSize = 4096;
  static constexpr int kMaxDatagram = 65507;
  static constexpr long kBytesPerSecond = 256 * 1024;
  static constexpr size_t kMaxPendingOutput = 64u * 1024 * 1024;
  static constexpr size_t kMaxPendingTotal = 256u * 1024 * 1024;
  // Room a stream keeps for later output once its kept output has gone;
  // more is given back.
  static constexpr size_t kKeptRoomAfterSend = 64u * 1024;

  // The room all streams of the process hold for output kept for peers.
  static size_t keptOutputTotal();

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
  // Reads from or writes into memory only: no operation on it waits for a peer.
  bool inMemory() const { return mode_ == Mode::Memory; }
  // Gives the descriptor up without closing it; answers it.
  int detach();
  // Closes the descriptor now (when owned); later I/O fails.
  void close();

  // A record stream's I/O goes through `t` from now on (a TLS session
  // over its socket, which must be non-blocking); what was read or kept
  // before stays.  detach and close end the transport.
  void setTransport(std::unique_ptr<StreamTransport> t) { transport_ = std::move(t); }
  bool hasTransport() const { return transport_ != nullptr; }

  // Plain descriptor I/O, past any transport; each answers -1 without a
  // descriptor.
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
  std::string_view written() const { return {out_.get(), outLength()}; }
  // Memory and datagram encoders: forgets what was written (the room stays).
  void clearOutput();

  // I/O time-out in milliseconds (-1 waits for ever).
  void setTimeout(int ms) { timeout_ms_ = ms; }
  int timeout() const { return timeout_ms_; }

  // Bytes already read from the descriptor by someone else (the listener
  // that waited for the connection start): they are read before the
  // descriptor's own.
  void preload(std::vector<char> bytes);
  // Sends the output kept back; 1 when nothing is left, 0 on failure or
  // time-out (the descriptor is then closed).  Never holds the control lock
  // while it waits.
  int flush();
  // Bytes of output kept back for the peer.
  size_t pendingOutput() const { return pending_.size() - pending_at_; }
  // While on, output is kept for the next flush, which sends it in one go
  // (a writer that holds other locks during a record waits for the peer
  // after letting them go; a long answer goes in large sends).
  void keepOutput(bool on) { keep_output_ = on; }
  bool keepsOutput() const { return keep_output_; }
  // While held, small output (up to kHeldOutputMax bytes in all) waits for
  // the next flush or for a read that would wait; more goes as usual.
  // holdOutput holds it always (requests sent together), the other while
  // the input record is read to its end and bytes of the next one are here
  // already (the answers to requests that came together then go out in
  // one write; an answer within an exchange is never held).
  static constexpr size_t kHeldOutputMax = 16 * 1024;
  void holdOutput(bool on) { hold_output_ = on; }
  void holdOutputWhileInputWaits(bool on) { hold_while_input_ = on; }
  // Whether bytes read from the descriptor wait for a record to use them.
  bool inputBuffered() const { return preload_at_ < preload_.size() || in_len_ > inPos(); }

  // At most `bytes` of the descriptor's input for the record being read
  // (-1: no bound); a read beyond it fails, and inputOverLimit() then says
  // so.  The bound holds until it is set again.
  void limitInput(long bytes) {
    input_limit_ = bytes;
    over_limit_ = false;
  }
  bool inputOverLimit() const { return over_limit_; }
  // Reads and drops what the peer still sends, until it has been quiet for
  // `quiet_ms` or `max_bytes` went by (a peer still sending a record that
  // will not be read gets to read the answer); the input is of no use
  // afterwards.
  void drainInput(long max_bytes, int quiet_ms);
  // Reads the rest of the current input record into `out`, so that it can
  // be decoded from memory (under locks no wait for the peer may be held
  // across): 1 when the record ended, -1 when it holds more than `max`
  // bytes (`out` then holds `max` of them rounded down to 4, and the rest is
  // unread), 0 when the input failed before its end.  A memory or datagram
  // decoder gives what it has left.
  int readRecordRest(std::vector<char>& out, size_t max);

  int sendBlockSize() const { return send_size_; }
  int recvBlockSize() const { return recv_size_; }
  static int blockSizeFromEnv(const char* name);

  long remaining() const override;

  // Connections that carry several transactions.  inputStarted: a value of
  // the current input record was read since the last skiprecord.
  // finishInputRecord moves to the next input record unless the stream
  // stands at one's start already (skipping what the transaction left
  // unread).  peerStirred: without waiting, whether the peer closed its
  // side or sent something nobody asked for (a connection kept idle is then
  // of no further use).
  bool inputStarted() const { return input_started_; }
  int finishInputRecord() { return input_started_ ? skiprecord() : 1; }
  bool peerStirred();
  // An I/O time-out or error ended the descriptor's I/O.
  bool failed() const { return failed_; }

  // The peer as a log line names it (escaped): its address here; a
  // VnStream adds the user and host its credential proved.
  virtual std::string peerText() const;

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
  // The memory and datagram encoder's bytes: written up to put_at_, room up
  // to put_end_ (NetStream's direct window).
  static constexpr size_t kFirstOutputRoom = 1024;
  std::unique_ptr<char[]> out_;
  size_t outLength() const { return static_cast<size_t>(put_at_ - out_.get()); }
  std::vector<char> in_;            // datagram decoder's bytes
  std::vector<char> preload_;       // bytes read before the stream existed
  size_t preload_at_ = 0;
  std::vector<char> pending_;       // output the peer did not take yet
  size_t pending_at_ = 0;
  size_t kept_room_ = 0;            // pending_'s room, as counted in the process total
  bool failed_ = false;             // a time-out or error ended the descriptor's I/O
  // The deadline of the input record being read (0: none armed yet).
  long long read_deadline_ms_ = 0;
  long read_bytes_ = 0;
  long input_limit_ = -1;           // see limitInput
  bool over_limit_ = false;
  bool input_started_ = false;      // see inputStarted
  bool keep_output_ = false;        // see keepOutput
  bool hold_output_ = false;        // see holdOutput
  bool hold_while_input_ = false;   // see holdOutputWhileInputWaits
  std::unique_ptr<StreamTransport> transport_;  // see setTransport

  // Waits for `events` on the descriptor until `deadline_ms` (monotonic;
  // -1 for ever), lending the control lock meanwhile; 1 ready, 0 not.
  // `known_unready`: the caller just found the descriptor not ready.
  int waitFor(short events, long long deadline_ms, bool known_unready = false);
  // Sends what it can of the kept output without waiting; -1 on error.
  int sendPending(bool wait, long long deadline_ms);
  // Room for `more` bytes of kept output; false when a bound would be
  // passed (the connection is then closed).
  bool keepRoom(size_t more);
  // Counts pending_'s room in the process total.
  void countKeptRoom();
  // Drops the kept output; `all` gives its room back too.
  void dropKept(bool all);
  // Ends the descriptor's I/O for `why` (logged with the peer) and shuts
  // the connection down; the descriptor stays until close().
  void giveUp(const std::string& why);
  void disarmRead() { read_deadline_ms_ = 0; read_bytes_ = 0; }
  // readit through the transport, waiting until `deadline_ms`.
  int transportRead(void* buf, int len, long long deadline_ms);

  // The record input (see the .cpp): what was read from the descriptor.
  static constexpr size_t kInputRoom = 32 * 1024;
  static constexpr int kUnusedXdrrecInput = 100;
  std::unique_ptr<char[]> in_buf_;
  const char* in_start_ = nullptr;  // a memory decoder's buffer
  size_t in_cap_ = 0;
  size_t in_len_ = 0;
  size_t frag_end_ = 0;
  bool last_frag_ = false;
  size_t inPos() const { return in_buf_ ? static_cast<size_t>(get_at_ - in_buf_.get()) : 0; }
  void setWindow();
  int fillInput();
  int nextFragment();
  int getInput(char* dst, size_t n);
  int skipInputRecord();

  void make_buffer_encoder();
  // Room for `more` bytes after the encoder's output.
  void growOutput(size_t more);
  static int readit(void* self, void* buf, int len);
  static int writeit(void* self, void* buf, int len);
  friend struct GrowingXdr;
  friend struct BufferXdr;
  friend struct TrackedXdr;
  friend class VnStream;
};

// Keeps a stream's output for a later flush while it lives (see
// keepOutput), then restores what was set before: a writer that holds a
// lock meanwhile leaves the wait for the peer until after the lock.
class KeptOutput {
 public:
  explicit KeptOutput(NetRecordStream& s) : s_(s), was_(s.keepsOutput()) { s_.keepOutput(true); }
  ~KeptOutput() { s_.keepOutput(was_); }
  KeptOutput(const KeptOutput&) = delete;
  KeptOutput& operator=(const KeptOutput&) = delete;

 private:
  NetRecordStream& s_;
  bool was_;
};
