// EnergyChoice: the job-queue daemon's use of energy policy tags: the CPU
// frequency a step's request picks from its tag, the wall-clock limit
// lengthened to the slower run, and the tag made from a measured first run
// at the nominal frequency.
// Input:  a step's energy saving requirement and maximum performance
//         degradation (percent), a tag read from the configuration
//         database, the cluster's energy coefficients, the machine's
//         nominal and available frequencies, a first run's measurements.
// Action: chooses a frequency (or a refusal code), raises the limits that
//         are below the predicted run time, predicts power, time, saving and
//         degradation per frequency.
// Caveat: a prediction whose divisor is 0 or whose result is not a finite
//         number is left out of the tag: no NaN or infinity is stored.
#pragma once

#include <string>
#include <vector>

#include "lib/model/VnEnergy.h"
#include "lib/model/VnLimit.h"
#include "lib/store/EnergyTables.h"

namespace energy {

// The request of a step: percentages.
struct Request {
  int energy_saving = 0;
  int max_degradation = 0;
};

// The frequency the request picks from the tag's entries (in their stored
// order), or 0 (no requirement), -1 (no step), -2 (no frequency meets the
// request), -3 (no tag).
int selectedFrequency(const Request* step, const VnEnergyTag* tag, int nominal_freq);

// adjust_wallclock mask.
enum adjust_wallclock { ADJ_SOFT_LIMIT = 1, ADJ_HARD_LIMIT = 2, ADJ_BOTH = 3 };

// The factor of the degradation term: ENERGY_ADJ_TIMES, read once per
// process; unset, unreadable or below 1 gives 2.
double adjTimes();

// Raises the limits of `adjust` that are below (k x degradation + 1) x the
// predicted time at the nominal frequency; a limit not raised keeps its
// value, and an unlimited one (-1) stays unlimited.  Whether a limit was
// raised.
bool adjustWallClock(VnLimit& wall_clock, VnEnergyTag& tag, int adjust, int freq, int nominal_freq, double k);

// What a first run at the nominal frequency measured.
struct Measurement {
  std::string tag_name, step_id, user_name;
  int user_id = -1;
  long start_time = 0, completion_date = 0, suspended_time = 0;
  double power = 0, gips = 0, gbs = 0, cpi = 0;
};

// The index of `freq` in the coefficients, or -1.
int getCoeffFreqidx(VnCoEfficients& coeff, int freq);

// The tag of a measured run, one entry per available frequency that can be
// predicted, owned by the caller; null when the run time is not above 0.
VnEnergyTag* genEnergyTag(const Measurement& m, VnCoEfficients& coeff, const std::vector<int>& available,
                          int nominal_freq, long now);

// The database rows of a tag, one per entry.
std::vector<vndb::EnergyTagRow> tagRows(VnEnergyTag& tag, long now);

}  // namespace energy
