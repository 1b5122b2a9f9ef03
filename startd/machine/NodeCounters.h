// NodeCounters: the counters a node daemon measures an energy-managed step
// with: the node's energy counter and the hardware counters of a step's
// processes.
// Input:  the kernel's energy counters of the processor packages
//         ("/sys/class/powercap/intel-rapl:N/energy_uj", read through
//         KernelRoot); the starter's process id for the hardware counters.
// Action: getearusage() sums the packages' counters (microjoules);
//         HwCounters counts the CPU cycles and instructions retired of a
//         process and of every process it starts from then on.
// Caveat: a machine without an energy counter (no powercap zone) or without
//         hardware counters (a virtual machine, a kernel that refuses them)
//         answers "not available": -1, and the figures that need them stay
//         0.  The hardware counters need the privilege to watch the process
//         (the daemon's root).
#pragma once

#include <cstdint>

namespace startd {

// The node's energy counter in microjoules (the sum of its packages'); 0
// when read, -1 when the machine has none.
int getearusage(uint64_t& energy_uj);

class HwCounters {
 public:
  HwCounters() = default;
  ~HwCounters() { close(); }
  HwCounters(const HwCounters&) = delete;
  HwCounters& operator=(const HwCounters&) = delete;

  // Starts counting `pid` and what it starts; 0, or -1 when the machine
  // has no such counter (nothing is then open).
  int start(int pid);
  // The counts since start(); 0, or -1 when nothing counts.
  int read(uint64_t& cycles, uint64_t& instructions) const;
  // Ends the counting.
  void close();
  bool counting() const { return cycles_fd_ >= 0; }

 private:
  int cycles_fd_ = -1, instructions_fd_ = -1;
};

}  // namespace startd
