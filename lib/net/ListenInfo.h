// ListenInfo: one listening socket of a daemon and the thread that serves it.
// Input:  a port and service name (InetListenInfo) or a path with the owner
//         ids of its socket file (UnixListenInfo); the socket type.
// Action: the net process opens the socket on the listener's own thread,
//         reports the result through handleOpenReturn, then serves each
//         connection (stream) or datagram through the command table.
// Caveat: thread_state is 1 while the listener does not receive, 0 while it
//         does.  The listener owns its socket and closes it when it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lib/net/SocketType.h"

class VnSocket;

class ListenInfo {
 public:
  ListenInfo();
  virtual int close();
  virtual int localConnect();
  virtual const std::string& identity();
  virtual ~ListenInfo();
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;

  // Makes the listener's thread leave its wait and end.
  void wakeUpListenThread();
  // Waits until the listener's thread has ended (from any thread, more than
  // one at once).
  void waitTillInactive();

  VnSocket* socket = nullptr;
  std::atomic<int> thread_state{1};
  pthread_t thread_id{};
  int vn_thread_id = -1;
  std::string _id;
  int security_method = 0;  // SEC_NOT_SET

  SocketType type = SockStream;
  int open_rc = -1;           // what handleOpenReturn was given
  std::atomic<bool> stopping{false};
  int wake_pipe[2] = {-1, -1};
  std::thread thread;
  std::mutex join_lock;  // one joins the thread, others wait for that
};

class InetListenInfo : public ListenInfo {
 public:
  InetListenInfo();
  InetListenInfo(int port, const char* service, SocketType type = SockStream);
  ~InetListenInfo() override;

  int port = 0;             // 0: any free port; the bound one after opening
  std::string service;      // the service name, for logs
  std::string address;      // listen address ("" = every address)
  char* addr_buf = nullptr; // the bound address, as text
};

class UnixListenInfo : public ListenInfo {
 public:
  UnixListenInfo();
  UnixListenInfo(const char* path, SocketType type = SockStream);
  ~UnixListenInfo() override;
  void setPath(const char* path, uid_t uid, gid_t gid);

  std::string path;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // The socket file's mode (0: as the umask makes it), set before it listens.
  mode_t mode = 0;
  // Who may connect (stream sockets): given the peer's uid, gid and pid as
  // the kernel recorded them at connect time.  When set, a peer it refuses,
  // or whose proven identity names another uid, is closed unserved.
  std::function<bool(uid_t uid, gid_t gid, pid_t pid)> peer_allowed;
};
