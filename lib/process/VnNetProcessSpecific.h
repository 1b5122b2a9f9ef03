// VnNetProcessSpecific: a daemon's data of one thread (per-thread values such
// as a configuration error number).  A daemon derives its own class and
// registers its allocator; every thread then gets an object of that class
// on demand.
// Input:  the registered allocator (_allocFcn).
// Action: createNew() makes an object through the allocator;
//         forCallingThread() finds the calling thread's object, and
//         store() hands one to the calling thread, which owns it and frees
//         it when the thread ends.
// Caveat: an object belongs to its thread: no other thread may use it.
#pragma once

class VnNetProcessSpecific {
 public:
  using AllocFcn = VnNetProcessSpecific* (*)();
  // The allocator of the per-thread data; a daemon sets its own.
  static AllocFcn _allocFcn;

  VnNetProcessSpecific() = default;
  VnNetProcessSpecific(const VnNetProcessSpecific&) = delete;
  VnNetProcessSpecific& operator=(const VnNetProcessSpecific&) = delete;
  virtual ~VnNetProcessSpecific();

  static VnNetProcessSpecific* allocVnNetProcessSpecific() { return new VnNetProcessSpecific(); }
  // A new object from the registered allocator (the caller owns it).
  static VnNetProcessSpecific* createNew();
  // The calling thread's object, or null when it has none yet.
  static VnNetProcessSpecific* forCallingThread();
  // Gives `d` to the calling thread (replacing and freeing the one it had).
  static void store(VnNetProcessSpecific* d);
};
