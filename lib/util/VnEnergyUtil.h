// VnEnergyUtil: the processor frequencies of this machine, as the node daemon
// reports and sets them for an energy-aware machine and the job-queue
// daemon predicts with them.
// Input:  a logical CPU number; the kernel's cpufreq files of that CPU
//         ("/sys/devices/system/cpu/cpuN/cpufreq/scaling_cur_freq", else
//         "cpuinfo_cur_freq", and "scaling_available_frequencies"), read
//         through KernelRoot.
// Action: reads the current frequency and the list of frequencies the
//         processor can be set to, in kilohertz as the kernel gives them.
// Caveat: a machine without a frequency driver has no cpufreq directory:
//         both reads fail and the callers keep what they had.
#pragma once

#include <vector>


namespace VnEnergyUtil {

// The current frequency of `cpu` in kHz; negative when it cannot be read.
int get_current_frequency(int cpu);

// The available frequencies of `cpu` in kHz, in the kernel's order; 0 when
// read (the list may still be empty), -1 when the file cannot be read or
// holds something that is not a frequency.
int get_available_freqs(int cpu, std::vector<int>& freqs);

// The nominal frequency of `cpu` in kHz: the highest available one, else
// "cpuinfo_max_freq"; -1 when neither can be read.
int get_nominal_freq(int cpu);

// The number of logical CPUs of the node ("cpuN" under
// /sys/devices/system/cpu), at least 1.
int get_node_threads(int node);

// Writes `freq` (kHz) to every CPU's "scaling_setspeed": the number of
// CPUs set, -1 when the frequency is below 1 or no CPU could be set.
int set_all_cpu_freqs(int freq);

}  // namespace VnEnergyUtil

