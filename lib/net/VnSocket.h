// VnSocket: the socket layer under streams and listeners (TCP, UDP, Unix
// stream and Unix datagram), with descriptor passing on Unix sockets.
// Input:  host names, ports and paths from the configuration.
// Action: opens listening and connected sockets (close-on-exec always),
//         accepts, names the peer of a connection, and passes an open
//         descriptor over a Unix stream socket (a 4-byte command word, then a
//         2-byte message carrying the descriptor as SCM_RIGHTS).
// Caveat: connect waits at most the given time; a listening socket can be
//         woken from another thread only through the listener's wake pipe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "lib/net/SocketType.h"

class VnSocket {
 public:
  VnSocket() = default;
  explicit VnSocket(int fd, SocketFamily family = AfInet, SocketType type = SockStream)
      : fd_(fd), family_(family), type_(type) {}
  ~VnSocket();
  VnSocket(const VnSocket&) = delete;
  VnSocket& operator=(const VnSocket&) = delete;

  int fd() const { return fd_; }
  // Gives the descriptor up (the caller owns it).
  int release();
  void close();
  SocketFamily family() const { return family_; }
  SocketType type() const { return type_; }
  // The bound port of an Internet socket (0 for others).
  int localPort() const;

  // Listening sockets.  `address` empty means every address.  Answer the
  // socket, or null with errno set and `error` filled.
  static VnSocket* listenTcp(const std::string& address, int port, std::string& error);
  static VnSocket* bindUdp(const std::string& address, int port, std::string& error);
  static VnSocket* listenUnix(const std::string& path, SocketType type, std::string& error);
  // The same with the socket file given to `uid`:`gid` (-1: kept) and set to
  // `mode` (0: as the umask made it) before the socket listens, so that no
  // peer connects while the file still has its first owner and mode.
  static VnSocket* listenUnix(const std::string& path, SocketType type, std::string& error, mode_t mode,
                              uid_t uid, gid_t gid);

  // Connected sockets; -1 on failure with `error` filled.
  static int connectTcp(const std::string& host, int port, int timeout_ms, std::string& error);
  // The same from the local address `source` (a loopback address other than
  // 127.0.0.1 makes a test peer appear as that machine).
  static int connectTcp(const std::string& host, int port, int timeout_ms, std::string& error,
                        const std::string& source);
  static int connectUdp(const std::string& host, int port, std::string& error);
  static int connectUnix(const std::string& path, SocketType type, std::string& error);

  // The kernel's record of who connected a Unix stream socket (its pid and
  // effective ids at connect time); false when the socket has none.
  struct PeerCred {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
  };
  static bool peerCred(int fd, PeerCred& out);

  // Accepts one connection; -1 on failure.
  int accept();

  // The host name of a connected peer: the local host name for loopback and
  // Unix sockets, else the address's name (numeric when it has none).
  static std::string peerHost(int fd);
  static std::string localHostName();

  // Descriptor passing over a connected Unix stream socket.
  static int passDescriptor(int unix_fd, int command, int passed_fd);
  // Reads the command word and the passed descriptor; 1 on success.
  static int receiveDescriptor(int unix_fd, int& command, int& passed_fd);

 private:
  int fd_ = -1;
  SocketFamily family_ = AfInet;
  SocketType type_ = SockStream;
  std::string unix_path_;
};
