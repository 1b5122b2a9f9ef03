// StartdSpecific: the node daemon's data of one thread: the configuration
// error number that process tracking leaves for its caller.
// Input:  made through StartdSpecific::allocStartdSpecific, the allocator
//         that Startd::config() registers for every thread's data.
// Action: cfg_errno is -1 until a thread sets it; Startd::cfgErrno() reads
//         and writes the calling thread's value.
// Caveat: each thread has its own object; a value set on one thread is not
//         seen on another.
#pragma once

#include "lib/process/VnNetProcessSpecific.h"

namespace startd {

class StartdSpecific : public VnNetProcessSpecific {
 public:
  StartdSpecific() = default;
  ~StartdSpecific() override = default;

  static VnNetProcessSpecific* allocStartdSpecific() { return new StartdSpecific(); }
  // The calling thread's object, made on first use.
  static StartdSpecific* forCallingThread();

  int cfgErrno() const { return cfg_errno; }
  void cfgErrno(int e) { cfg_errno = e; }

  int cfg_errno = -1;
};

}  // namespace startd
