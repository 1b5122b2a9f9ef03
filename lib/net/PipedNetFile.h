// PipedNetFile: one file moved over the pipes of the user proxy, or relayed
// between such a pipe and another daemon's transaction stream.
// Input:  an open descriptor (sending or receiving), or two streams (relay);
//         each stream positioned where the transfer's record begins.
// Action: the wire form is NetFile's: the length (XDR hyper), then the bytes
//         as opaque chunks of at most NetFile::kChunk bytes; the sender (and
//         the relay on its writing stream) ends the record.  receiveFile reads
//         the whole transfer even when the local file cannot take it, so the
//         stream stays in step; forwardFile passes the chunks on as they come
//         and allocates nothing by the announced length.
// Caveat: an error's code tells what failed: kStreamFailed the stream read
//         or written (the transfer is lost, the stream out of step),
//         kPeerFailed the relay's writing stream, kLocalFile (0x40) only the
//         local file (both streams stay usable).
#pragma once

#include <string>

class NetStream;

class PipedNetFile {
 public:
  static constexpr int kStreamFailed = 1;
  static constexpr int kPeerFailed = 2;
  static constexpr int kLocalFile = 0x40;

  struct Error {
    int code = 0;
    std::string text;
  };

  // Sends the file open on `fd` (read from its start) on `out` as one
  // record; 1, or -1 with `e`.
  static int sendFile(const std::string& name, int fd, NetStream& out, Error& e);
  // Receives one transfer from `in` into `fd`; 1, or -1 with `e`.
  static int receiveFile(const std::string& name, int fd, NetStream& in, Error& e);
  // Relays one transfer read from `in` onto `out` and ends `out`'s record;
  // 1, or -1 with `e` (kStreamFailed: `in` failed, kPeerFailed: `out`).
  static int forwardFile(const std::string& name, NetStream& in, NetStream& out, Error& e);
  // Largest transfer accepted.
  static constexpr long kMaxLength = 1L << 40;
};
