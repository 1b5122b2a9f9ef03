// NetFile: one file moved whole over a stream: a job's executables and its
// job command file on their way from the submitting program to the spool.
// Input:  a name (for messages), an open descriptor or a text in memory, and
//         the stream, positioned in the record that is to hold the file.
// Action: send() writes the file's length (XDR hyper) and then its bytes as
//         XDR opaque chunks of at most kChunk bytes each, until the length is
//         reached; the caller ends the record.  receive() reads the same form
//         into the descriptor, refusing a negative length and any chunk
//         longer than announced, and flushes the descriptor to disk before it
//         answers.  bytesMoved() answers how many bytes went through.
// Caveat: nothing is allocated by the announced length: the bytes pass
//         through a buffer of one chunk.  The sender reads the descriptor
//         from its current position, and sends exactly the size it found
//         when it began: a file that shrinks meanwhile fails the send.
//         receive() neither closes nor removes the file; that is the caller's.
#pragma once

#include <functional>
#include <string>

class NetStream;

class NetFile {
 public:
  static constexpr unsigned kChunk = 64 * 1024;

  // A file on the descriptor `fd` (not owned).
  NetFile(std::string name, int fd, NetStream& stream) : name_(std::move(name)), fd_(fd), stream_(stream) {}
  // A text in memory, for sending only.
  NetFile(std::string name, const std::string& text, NetStream& stream)
      : name_(std::move(name)), text_(&text), stream_(stream) {}

  // Encodes the file on the stream; 1 on success, negative on failure.
  int send();
  // Decodes one file from the stream into the descriptor; 1 on success,
  // negative on failure.
  int receive();
  // The same, but a file whose announced length is at most `hold_max` is
  // kept in `held` instead (answers 2; nothing is written); a longer one
  // goes to the descriptor that `open_fd` answers then (answers 1).
  int receive(std::string& held, long hold_max, const std::function<int()>& open_fd);

  long bytesMoved() const { return moved_; }
  const std::string& name() const { return name_; }
  // Why the last operation failed.
  const std::string& error() const { return error_; }

 private:
  int fail(const std::string& why);

  std::string name_;
  int fd_ = -1;
  const std::string* text_ = nullptr;
  NetStream& stream_;
  long moved_ = 0;
  std::string error_;
};
