// EnergyChoice: frequency choice, wall-clock adjustment and tag making (see
// EnergyChoice.h).
#include "schedd/core/EnergyChoice.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "lib/log/dprintfx.h"

namespace energy {

namespace {

// Entry i of a tag's lists, read by the shortest list.
int entries(VnEnergyTag& t) {
  // The five lists are parallel, and the smallest size keeps an index valid in all of them: sizes
  // 5, 5, 4, 5, 5 give 4 entries.
  return std::min({t.frequencies.size(), t.estimated_energy.size(), t.energy_saving_pct.size(),
                   t.estimated_time.size(), t.perf_degrad_pct.size()});
}

// With duplicate frequencies the first entry wins.
int indexOf(VnEnergyTag& t, int freq) {
  const int n = entries(t);
  for (int i = 0; i < n; ++i)
    if (t.frequencies[i] == freq) return i;
  return -1;
}

}  // namespace

// A saving requirement takes precedence: the first entry that reaches it wins and the degradation
// limit is not consulted. Without one, the scan looks for the last entry before degradation passes
// the limit, which relies on the entries being stored with rising degradation.
int selectedFrequency(const Request* step, const VnEnergyTag* ctag, int nominal_freq) {
  static const char* fn = "int VxDaemon::selectedFrequency(Step*, VnEnergyTag*)";
  dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
  // The tag is tested before the step, so when both are null the answer is -3.
  if (!ctag) {
    dprintfx(D_ALWAYS, "%s: Error: energy tag object is NULL\n", fn);
    return -3;
  }
  if (!step) {
    dprintfx(D_ALWAYS, "%s: Error: step object is NULL\n", fn);
    return -1;
  }
  // The cast serves entries(), which takes a non-const reference; nothing here writes to the tag.
  auto& tag = const_cast<VnEnergyTag&>(*ctag);
  // Requests are whole percentages while the tag holds fractions, as genEnergyTag makes them: 15
  // becomes 0.15.
  const double S = step->energy_saving / 100.0;
  const double M = step->max_degradation / 100.0;
  dprintfx(D_DAEMON, "%s: power_saving_req= %f, max_perf_degra = %f\n", fn, S, M);
  if (S == 0 && M == 0) {
    dprintfx(D_FULLDEBUG, "%s: Leave, freq = 0\n", fn);
    return 0;
  }
  const int n = entries(tag);
  // -2 must stay distinct from -1, which the scan produces when the very first entry is already
  // above the limit.
  int pos = -2;  // nothing chosen yet
  int i = 0;
  for (; i < n; ++i) {
    dprintfx(D_FULLDEBUG | D_ERROR,
             "selectedFrequency():[%d] psav = %6.2f,, pdeg = %6.2f, freq = %d, estpw = %f, est_time = %d\n", i,
             tag.energy_saving_pct[i], tag.perf_degrad_pct[i], tag.frequencies[i], tag.estimated_energy[i],
             tag.estimated_time[i]);
    if (S != 0) {
      if (tag.energy_saving_pct[i] >= S) {
        pos = i;
        break;
      }
    } else if (tag.perf_degrad_pct[i] > M) {
      // The entry before the first one over the limit is the choice: with M = 0.10 and
      // degradations 0, 0.06, 0.14 the scan stops at i = 2 and picks index 1.
      pos = i - 1;
      break;
    } else if (tag.perf_degrad_pct[i] == M) {
      pos = i;
      break;
    }
  }
  int freq;
  if (S != 0) {
    if (pos < 0) {
      dprintfx(D_ALWAYS, "%s: Error: Can't find proper frequency for the job\n", fn);
      return -2;
    }
    freq = tag.frequencies[pos];
  } else if (n == 0) {
    // A tag without entries names no frequency: refused like a request
    // that nothing meets.
    dprintfx(D_ALWAYS, "%s: Error: Can't find proper frequency for the job\n", fn);
    return -2;
  } else if (pos == -1) {
    // Even the first entry degrades too much, so the job stays at the nominal frequency.
    freq = nominal_freq;
  } else if (pos == -2) {
    // No entry reached the limit, so the last one is taken: degradations 0, 0.04, 0.08 with M =
    // 0.10 give index 2.
    pos = n - 1;
    freq = tag.frequencies[pos];
  } else {
    freq = tag.frequencies[pos];
  }
  dprintfx(D_DAEMON, "%s: pos = %d, freq = %d, i = %d, max_perf_degra = %f, power_saving_req = %f\n", fn, pos,
           freq, i, M, S);
  dprintfx(D_DAEMON, "%s: pos = %d, freq = %d\n", fn, pos, freq);
  return freq;
}

double adjTimes() {
  // The static initializer runs once, even with several threads calling, so later changes of the
  // environment have no effect.
  static const double k = [] {
    const char* v = std::getenv("ENERGY_ADJ_TIMES");
    if (!v || !*v) return 2.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // The whole text has to be a number: "1.5" is used, while "3x", "inf" and "0.5" fall back to
    // 2.
    if (end == v || *end != '\0' || !std::isfinite(d) || d < 1) return 2.0;
    return d;
  }();
  return k;
}

bool adjustWallClock(VnLimit& wall, VnEnergyTag& tag, int adjust, int freq, int nominal_freq, double k) {
  static const char* fn = "int VxDaemon::adjustWallClock(Step*, VnEnergyTag*, int, int)";
  dprintfx(D_FULLDEBUG, "%s: Enter(adjust = %d, freq = %d)\n", fn, adjust, freq);
  // Both frequencies need an entry in the tag; if either is absent the limits stay as they are.
  const int in = indexOf(tag, nominal_freq), ifr = indexOf(tag, freq);
  if (in < 0 || ifr < 0) {
    dprintfx(D_FULLDEBUG, "%s: Leave: no prediction for frequency %d or %d\n", fn, nominal_freq, freq);
    return false;
  }
  const int t0 = tag.estimated_time[in], tn = tag.estimated_time[ifr];
  const double p = tag.perf_degrad_pct[ifr];
  // The base is the predicted time at the nominal frequency, stretched by k times the degradation
  // at the chosen one: k = 2, p = 0.25, t0 = 1000 gives 1500. tn is only logged.
  const double want = (k * p + 1) * t0;
  dprintfx(D_FULLDEBUG, "%s: ENERGY: jcf_val: hard = %ld, soft = %ld\n", fn, wall.hard_limit, wall.soft_limit);
  // A negative degradation can bring the result to zero or below, as k = 2 with p = -0.5 does, and
  // that is no usable limit.
  if (!std::isfinite(want) || want <= 0) {
    dprintfx(D_FULLDEBUG, "%s: Leave: no adjustment\n", fn);
    return false;
  }
  // The cap comes before the cast because converting an out-of-range double to an integer is
  // undefined. Fractions are cut off.
  const long L = want >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<long>(want);
  dprintfx(D_FULLDEBUG, "%s: ENERGY: adj_val = %ld, ptn = %10.2f, t0 = %d, tn = %d\n", fn, L, p, t0, tn);
  bool raised = false;
  // -1 is no limit: raising it to L would shorten it.
  if ((adjust & ADJ_SOFT_LIMIT) && wall.soft_limit != -1 && wall.soft_limit < L) {
    wall.soft_limit = L;
    raised = true;
  }
  if ((adjust & ADJ_HARD_LIMIT) && wall.hard_limit != -1 && wall.hard_limit < L) {
    wall.hard_limit = L;
    raised = true;
  }
  // The kind is set only along with a raised limit, so an untouched VnLimit keeps its own.
  if (raised) wall.kind = VnLimit::LIMIT_WALL_CLOCK;
  dprintfx(D_FULLDEBUG, "%s: Leave: hard = %ld, soft = %ld\n", fn, wall.hard_limit, wall.soft_limit);
  return raised;
}

int getCoeffFreqidx(VnCoEfficients& coeff, int freq) {
  const int n = coeff.count();
  for (int i = 0; i < n; ++i)
    if (coeff.frequencies[i] == freq) return i;
  return -1;
}

VnEnergyTag* genEnergyTag(const Measurement& m, VnCoEfficients& coeff, const std::vector<int>& available,
                          int fnom, long now) {
  static const char* fn = "VnEnergyTag* VxDaemon::genEnergyTag(VxStep*)";
  dprintfx(D_FULLDEBUG, "%s: Enter\n", fn);
  // t0 is elapsed time including suspension and tn is running time without it: start 1000,
  // completion 4600, suspended 600 give 3600 and 3000.
  const long t0 = m.completion_date - m.start_time;
  const long tn = t0 - m.suspended_time;
  dprintfx(D_FULLDEBUG, "%s: com = %ld, started = %ld, t0 = %ld, cpi = %10.2f, gps = %10.2f\n", fn,
           m.completion_date, m.start_time, t0, m.cpi, m.gbs);
  // Both times are divisors below, so this test precedes any prediction.
  if (t0 <= 0 || tn <= 0) {
    dprintfx(D_ALWAYS, "%s: ERROR: the job running time is 0.\n", fn);
    return nullptr;
  }
  // From here on the tag is always returned, even if every frequency is skipped and it has no
  // entries.
  auto* tag = new VnEnergyTag(string(m.tag_name.c_str()), m.user_id);
  tag->job_id = m.step_id.c_str();
  tag->user_name = m.user_name.c_str();
  tag->last_used = now;
  const double pn = m.power;
  for (int f : available) {
    if (f == fnom) {
      // The nominal entry holds the measured power and running time, needs no coefficients, and is
      // the zero point for saving and degradation.
      tag->add(f, pn, 0, static_cast<int>(std::min<long>(tn, INT_MAX)), 0);
      continue;
    }
    const int k = getCoeffFreqidx(coeff, f);
    if (k < 0) {
      dprintfx(D_ALWAYS, "%s: ENERGY: Can't find coefficients for frequency %d\n", fn, f);
      continue;
    }
    dprintfx(D_FULLDEBUG, "%s: [%d] freq = %d, fd = %f, fe = %f, ff = %f\n", fn, k, f, coeff.fd[k], coeff.fe[k],
             coeff.ff[k]);
    if (m.cpi == 0 || fnom == 0 || f == 0 || pn == 0) {
      dprintfx(D_ALWAYS, "%s: ENERGY: frequency %d is skipped: a divisor of its prediction is 0\n", fn, f);
      continue;
    }
    const double power = coeff.fa[k] * m.gips + coeff.fb[k] * m.gbs + coeff.fc[k];
    // The coefficients scale the elapsed time, then the frequency ratio stretches it: with fd = 1,
    // fe = ff = 0, t0 = 3600, fnom = 2000 and f = 1600, t is 4500.
    const double t = static_cast<double>(t0) *
                     (coeff.fd[k] * m.cpi + coeff.fe[k] * m.gbs * m.cpi / (64000.0 * fnom) + coeff.ff[k]) / m.cpi *
                     fnom / f;
    // The range test has to come before the cast to int below.
    if (!std::isfinite(power) || !std::isfinite(t) || t < 0 || t >= static_cast<double>(INT_MAX)) {
      dprintfx(D_ALWAYS, "%s: ENERGY: frequency %d is skipped: its prediction is not a number\n", fn, f);
      continue;
    }
    const int est_time = static_cast<int>(t);
    // Relative slowdown against elapsed time: 4500 / 3600 - 1 = 0.25. A faster run gives a
    // negative value.
    const double degradation = static_cast<double>(est_time) / static_cast<double>(t0) - 1;
    dprintfx(D_FULLDEBUG, "%s: com = %ld, started = %ld, t0 = %ld, est_time = %d, perfd = %10.2f\n", fn,
             m.completion_date, m.start_time, t0, est_time, degradation);
    // Energy is time times power, compared with the measured run without its suspension: 4500 x
    // 150 against 3600 x 200 saves 0.0625. A costlier frequency gives a negative saving.
    const double saving = 1 - static_cast<double>(est_time) * power / (static_cast<double>(tn) * pn);
    dprintfx(D_FULLDEBUG, "%s: p0 = %f, est_power = %f, engsavpct = %f\n", fn, pn, power, saving);
    // Finite inputs can still overflow in the product, so the results are tested again before they
    // are stored.
    if (!std::isfinite(degradation) || !std::isfinite(saving)) continue;
    tag->add(f, power, saving, est_time, degradation);
  }
  dprintfx(D_FULLDEBUG, "%s: Leave with %d entries\n", fn, entries(*tag));
  return tag;
}

std::vector<vndb::EnergyTagRow> tagRows(VnEnergyTag& tag, long now) {
  std::vector<vndb::EnergyTagRow> rows;
  const int n = entries(tag);
  for (int i = 0; i < n; ++i) {
    vndb::EnergyTagRow r;
    r.tag_name = tag.tag_name.c_str();
    r.user_id = tag.user_id;
    r.job_id = tag.job_id.c_str();
    r.user_name = tag.user_name.c_str();
    // Rows are stamped with the caller's time, not with the tag's own last_used.
    r.last_used = now;
    r.frequency = tag.frequencies[i];
    r.estimated_energy = tag.estimated_energy[i];
    r.energy_saving_pct = tag.energy_saving_pct[i];
    r.estimated_time = tag.estimated_time[i];
    r.perf_degrad_pct = tag.perf_degrad_pct[i];
    rows.push_back(r);
  }
  return rows;
}

}  // namespace energy
