// ListenInfo: see ListenInfo.h.
#include "lib/net/ListenInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/net/VnSocket.h"

// Holds the life of a listener from its wake pipe to its end. The destructor sets the stop flag,
// wakes the thread and joins it before it deletes the socket and closes the pipe, because the
// thread may use both until it has ended.
ListenInfo::ListenInfo() {
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
}

int ListenInfo::close() {
  if (socket) socket->close();
  return 0;
}

int ListenInfo::localConnect() { return 0; }

const std::string& ListenInfo::identity() { return _id; }

void ListenInfo::wakeUpListenThread() {
  // Set before the byte is written, so that a thread woken by the pipe already finds the flag
  // true.
  stopping = true;
  if (wake_pipe[1] >= 0) {
    char b = 1;
    (void)::write(wake_pipe[1], &b, 1);
  }
}

void ListenInfo::waitTillInactive() {
  std::lock_guard<std::mutex> hold(join_lock);
  // A second caller finds the thread no longer joinable and returns; a thread joining itself would
  // wait for its own end.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

ListenInfo::~ListenInfo() {
  wakeUpListenThread();
  waitTillInactive();
  if (socket) {
    socket->close();
    delete socket;
    socket = nullptr;
  }
  for (int& f : wake_pipe)
    if (f >= 0) ::close(f);
}

InetListenInfo::InetListenInfo() = default;

InetListenInfo::InetListenInfo(int p, const char* s, SocketType t) : port(p), service(s ? s : "") {
  type = t;
}

InetListenInfo::~InetListenInfo() {
  // Released with free, so whoever sets addr_buf must allocate it with malloc or its kin.
  std::free(addr_buf);
  addr_buf = nullptr;
}

UnixListenInfo::UnixListenInfo() = default;

UnixListenInfo::UnixListenInfo(const char* p, SocketType t) : path(p ? p : "") { type = t; }

UnixListenInfo::~UnixListenInfo() = default;

void UnixListenInfo::setPath(const char* p, uid_t u, gid_t g) {
  path = p ? p : "";
  uid = u;
  gid = g;
}
