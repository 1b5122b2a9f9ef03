// EnergyFrequency: the CPU frequency of an energy-managed step chosen by the
// cluster's energy-frequency program, and the energy figures of a measured
// run.
// Input:  the program's path, the step's energy tag; the hardware counters
//         of a run, its elapsed seconds, the node's threads and nominal
//         frequency.
// Action: runs the program directly (no shell) with VNENERGYTAGINFO set to
//         the tag, reads the first line it prints as the frequency and sets
//         every CPU of the node to it; a program that cannot run, prints
//         nothing or a number below 1 gives the nominal frequency.  Computes
//         cpi, gips and gbs.
// Caveat: the program runs as the daemon (root) and is run only when nobody
//         else could change it; it is killed past the time limit.  A zero
//         divisor in the figures gives 0 and a log line.
#pragma once

#include <string>

namespace startd {

namespace EnergyFrequency {

// The frequency the program prints, or -1 (not run, killed, nothing or a
// number below 1 printed).
int programFrequency(const std::string& program, const std::string& energy_tag, int timeout_seconds = 60);

// Sets the node to the program's frequency, else to the nominal one; the
// frequency set (or -1 when none could be set).
int set_freq_by_ext_progam(const std::string& program, const std::string& energy_tag, int timeout_seconds = 60);

struct Counters {
  double unhalted_core_cycles = 0, instr_ret = 0, mem_read = 0, write_full = 0;
};
struct Figures {
  double cpi = 0, gips = 0, gbs = 0;
};

// cpi = cycles / instructions; gbs = (reads + full writes) / E / 10^9;
// gips = T x F / cpi / 10^6.
Figures cal_gips_gbs(const Counters& c, int elapse_time, int threads, int nominal_freq);

}  // namespace EnergyFrequency

}  // namespace startd
