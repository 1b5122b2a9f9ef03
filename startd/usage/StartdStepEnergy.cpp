// StartdStepEnergy: the node daemon's part of energy-aware scheduling: the
// CPU frequency of a not-shared energy-managed step while it runs, and what
// its run measured.
// Input:  the step's energy flags, its frequency (from its job-queue
//         daemon; -1: the energy-frequency program chooses) and its energy
//         tag; ENERGY_FREQUENCY_PROGRAM; ENERGY_KEEP_FREQ in the daemon's
//         environment; the node's energy and hardware counters
//         (NodeCounters).
// Action: energyAtStart() sets the frequency at start and at resume and
//         takes the energy reading the run is measured from; a first run
//         also starts counting its starter's cycles and instructions.
//         energyAtEnd() puts the energy used (microjoules) into the
//         status's power, a first run's cpi, gips and gbs beside it, and
//         sets the node back to its nominal frequency.
// Caveat: the caller holds the step lock.  A counter the machine lacks is
//         "not available": its figures stay 0.  No effective user id is
//         switched: the counters are read with the daemon's own rights.
#include <cstdlib>
#include <ctime>
#include <string>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Status.h"
#include "lib/model/StepVars.h"
#include "lib/model/VnCluster.h"
#include "lib/util/VnEnergyUtil.h"
#include "startd/core/Startd.h"
#include "startd/core/StartdStep.h"
#include "startd/machine/EnergyFrequency.h"

namespace startd {

namespace {

std::string frequencyProgram() {
  Startd* sd = Startd::theStartd;
  return sd && sd->my_cluster ? std::string(sd->my_cluster->energy_frequency_program.c_str()) : std::string();
}

}  // namespace

bool StartdStep::energyManaged() const { return (energy_flag & FLAG_ENERGY_ON) && node_usage == NOT_SHARED; }

void StartdStep::energyAtStart(bool resume) {
  const char* fn = resume ? "int StartdStep::unpreempt()" : "int StartdStep::jobStarts()";
  if (!energyManaged()) return;
  const bool first = (energy_flag & FLAG_ENERGY_FIRSTTIMERUN) != 0;
  const std::string program = frequencyProgram();
  if (resume)
    dprintfx(D_FULLDEBUG, "%s: Current freq = %d, need set node frequency to %d\n", fn,
             VnEnergyUtil::get_current_frequency(0), cpu_frequency());
  if (first || program.empty()) {
    // A step without a frequency of its own runs at the node's nominal one.
    const int f = cpu_frequency() > 0 ? cpu_frequency() : VnEnergyUtil::get_nominal_freq(0);
    if (VnEnergyUtil::set_all_cpu_freqs(f) < 0)
      dprintfx(D_ALWAYS, "%s: The CPU frequency of step %s cannot be set to %d.\n", fn,
               escapeForLog(step_id.c_str()).c_str(), f);
  } else {
    EnergyFrequency::set_freq_by_ext_progam(program, step_vars ? step_vars->energy_tag().c_str() : "");
  }
  if (resume) dprintfx(D_FULLDEBUG, "%s: Current freq = %d\n", fn, VnEnergyUtil::get_current_frequency(0));
  _energy.eru1 = 0;
  _energy.have_eru1 = getearusage(_energy.eru1) == 0;
  _energy.start_time = std::time(nullptr);
  dprintfx(D_FULLDEBUG, resume ? "%s: current enerugy = %ld\n" : "%s: current energy = %ld\n", fn,
           static_cast<long>(_energy.eru1));
  if (resume || !first) return;
  dprintfx(D_FULLDEBUG, "%s: hwru1 = %p, pid = %d\n", fn, static_cast<void*>(_hw_counters.get()), StarterPid.load());
  if (!_hw_counters) _hw_counters = std::make_unique<HwCounters>();
  if (_hw_counters->start(StarterPid) != 0) {
    dprintfx(D_FULLDEBUG, "%s: the hardware counters are not available for %d\n", fn, StarterPid.load());
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: start to collect hardware counters for %d\n", fn, StarterPid.load());
}

void StartdStep::energyAtEnd() {
  static const char* fn = "void StartdStep::receive_status()";
  if (!energyManaged()) return;
  // The energy of the run: the counter's growth since the start.
  _energy.eru2 = 0;
  double used = 0;
  if (_energy.have_eru1 && getearusage(_energy.eru2) == 0) used = static_cast<double>(_energy.eru2 - _energy.eru1);
  energy_consumed_w() = used;
  dprintfx(D_FULLDEBUG, "%s: power consum = %6.2f, e2 = %ld, e1 = %ld\n", fn, used, static_cast<long>(_energy.eru2),
           static_cast<long>(_energy.eru1));
  const time_t now = std::time(nullptr);
  _energy.elapse_time = _energy.start_time > 0 ? static_cast<int>(now - _energy.start_time) : 0;
  dprintfx(D_FULLDEBUG, "%s: start time = %d, now = %d, elapse time = %d\n", fn, static_cast<int>(_energy.start_time),
           static_cast<int>(now), _energy.elapse_time);
  if ((energy_flag & FLAG_ENERGY_FIRSTTIMERUN) && _hw_counters) {
    uint64_t cycles = 0, instructions = 0;
    if (_hw_counters->read(cycles, instructions) == 0) {
      EnergyFrequency::Counters c;
      c.unhalted_core_cycles = static_cast<double>(cycles);
      c.instr_ret = static_cast<double>(instructions);
      const EnergyFrequency::Figures f = EnergyFrequency::cal_gips_gbs(
          c, _energy.elapse_time, VnEnergyUtil::get_node_threads(0), VnEnergyUtil::get_nominal_freq(0));
      _energy.cpi = f.cpi;
      _energy.gips = f.gips;
      _energy.gbs = f.gbs;
      if (_status) {
        _status->cpi = f.cpi;
        _status->gips = f.gips;
        _status->gbs = f.gbs;
      }
    }
    _hw_counters->close();
  }
  if (_status) {
    _status->power = used;
    dprintfx(D_FULLDEBUG, "%s: status: cpi = %10.2f, gips = %10.2f, gbs = %10.2f, power = %10.2f\n", fn, _status->cpi,
             _status->gips, _status->gbs, _status->power);
  }
  if (std::getenv("ENERGY_KEEP_FREQ")) return;
  const int nominal = VnEnergyUtil::get_nominal_freq(0);
  dprintfx(D_FULLDEBUG, "%s: Current freq = %d, set node frequency to nominal frequency%d\n", fn,
           VnEnergyUtil::get_current_frequency(0), nominal);
  VnEnergyUtil::set_all_cpu_freqs(nominal);
}

}  // namespace startd
