// Tests of the energy choices of the job-queue daemon: the frequency a
// request picks from a tag, the wall-clock limit lengthened to the slower
// run (a limit not raised keeps its value), and the tag made from a
// measured first run (no tag without a run time, no prediction without a
// divisor, never a NaN or an infinity).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "schedd/core/EnergyChoice.h"

namespace {

constexpr int kNominal = 2400;

// A tag whose entries save and degrade as given, at 2200, 2000, 1800...
std::unique_ptr<VnEnergyTag> makeTag(const std::vector<double>& saving, const std::vector<double>& degradation) {
  auto t = std::make_unique<VnEnergyTag>("t1", 1001);
  for (size_t i = 0; i < saving.size(); ++i)
    t->add(2200 - 200 * static_cast<int>(i), 100, saving[i], 100, degradation[i]);
  return t;
}

}  // namespace

TEST(EnergyChoice, SelectedFrequencyTable) {
  struct Case {
    const char* what;
    int saving, degradation;
    std::vector<double> savings, degradations;
    int expected;
  } cases[] = {
      {"10% saving: the first entry saving at least that", 10, 0, {0.05, 0.12, 0.20}, {0, 0, 0}, 2000},
      {"25% saving: none meets it", 25, 0, {0.05, 0.12, 0.20}, {0, 0, 0}, -2},
      {"saving exactly met", 12, 0, {0.05, 0.12, 0.20}, {0, 0, 0}, 2000},
      {"the saving wins over the degradation", 10, 1, {0.05, 0.12, 0.20}, {0.0, 0.08, 0.15}, 2000},
      {"10% loss: the entry before the first above it", 0, 10, {0, 0, 0}, {0.0, 0.08, 0.15}, 2000},
      {"10% loss, first entry above it: nominal", 0, 10, {0, 0, 0}, {0.15, 0.2, 0.3}, kNominal},
      {"loss equal to the limit is chosen", 0, 8, {0, 0, 0}, {0.0, 0.08, 0.15}, 2000},
      {"no entry above the limit: the last", 0, 50, {0, 0, 0}, {0.0, 0.08, 0.15}, 1800},
      {"an empty tag on the degradation path is refused", 0, 10, {}, {}, -2},
      {"an empty tag on the saving path is refused", 10, 0, {}, {}, -2},
      {"both 0: no requirement", 0, 0, {0.05, 0.12}, {0.0, 0.08}, 0},
  };
  for (const auto& c : cases) {
    auto tag = makeTag(c.savings, c.degradations);
    const energy::Request req{c.saving, c.degradation};
    EXPECT_EQ(energy::selectedFrequency(&req, tag.get(), kNominal), c.expected) << c.what;
  }
  auto tag = makeTag({0.1}, {0.1});
  const energy::Request req{10, 0};
  EXPECT_EQ(energy::selectedFrequency(nullptr, tag.get(), kNominal), -1);
  EXPECT_EQ(energy::selectedFrequency(&req, nullptr, kNominal), -3);
  EXPECT_EQ(energy::selectedFrequency(nullptr, nullptr, kNominal), -3);  // the tag check wins
}

TEST(EnergyChoice, WallClockIsRaisedAndALimitNotRaisedIsKept) {
  // Nominal 2400 runs 100 s; 2000 runs 120 s and degrades by 0.2.  With
  // k = 2 the new limit is (2 x 0.2 + 1) x 100 = 140.
  VnEnergyTag tag("t1", 1001);
  tag.add(kNominal, 100, 0, 100, 0);
  tag.add(2000, 80, 0.1, 120, 0.2);
  struct Case {
    const char* what;
    int adjust;
    long hard, soft;
    bool raised;
    long hard_after, soft_after;
  } cases[] = {
      {"both below", energy::ADJ_BOTH, 100, 90, true, 140, 140},
      {"only soft below: hard keeps its value", energy::ADJ_BOTH, 500, 90, true, 500, 140},
      {"only hard below: soft keeps its value", energy::ADJ_BOTH, 130, 200, true, 140, 200},
      {"both above: nothing changes", energy::ADJ_BOTH, 500, 400, false, 500, 400},
      {"soft only asked", energy::ADJ_SOFT_LIMIT, 100, 90, true, 100, 140},
      {"hard only asked", energy::ADJ_HARD_LIMIT, 100, 90, true, 140, 90},
      {"no limit stays no limit", energy::ADJ_BOTH, -1, -1, false, -1, -1},
      {"no hard limit, a soft one", energy::ADJ_BOTH, -1, 90, true, -1, 140},
  };
  for (const auto& c : cases) {
    VnLimit wall(VnLimit::LIMIT_WALL_CLOCK);
    wall.hard_limit = c.hard;
    wall.soft_limit = c.soft;
    EXPECT_EQ(energy::adjustWallClock(wall, tag, c.adjust, 2000, kNominal, 2.0), c.raised) << c.what;
    EXPECT_EQ(wall.hard_limit, c.hard_after) << c.what;
    EXPECT_EQ(wall.soft_limit, c.soft_after) << c.what;
  }
  // A factor of 3 triples the degradation term: (3 x 0.2 + 1) x 100 = 160.
  VnLimit wall(VnLimit::LIMIT_WALL_CLOCK);
  wall.hard_limit = wall.soft_limit = 100;
  EXPECT_TRUE(energy::adjustWallClock(wall, tag, energy::ADJ_BOTH, 2000, kNominal, 3.0));
  EXPECT_EQ(wall.hard_limit, 160);
  // A frequency the tag has no prediction for changes nothing.
  EXPECT_FALSE(energy::adjustWallClock(wall, tag, energy::ADJ_BOTH, 1600, kNominal, 2.0));
  EXPECT_EQ(wall.hard_limit, 160);
}

TEST(EnergyChoice, TagOfAMeasuredRun) {
  VnCoEfficients coeff;
  coeff.add(2000, {10, 5, 20, 1.0, 0.0, 0.0});  // power 10 gips + 5 gbs + 20; time t0 x 2400/2000
  coeff.add(1800, {10, 5, 20, 0.0, 0.0, 0.0});  // a time of 0
  energy::Measurement m;
  m.tag_name = "t1";
  m.user_id = 1001;
  m.user_name = "varnuser1";
  m.step_id = "hostA.1.0";
  m.start_time = 1000;
  m.completion_date = 1110;
  m.suspended_time = 10;  // t0 = 110, tn = 100
  m.power = 100;
  m.gips = 2;
  m.gbs = 4;
  m.cpi = 1.5;
  // 1600 has no coefficients and is skipped.
  const std::vector<int> avail{kNominal, 2000, 1800, 1600};
  VnEnergyTag* tag = energy::genEnergyTag(m, coeff, avail, kNominal, 5000);
  ASSERT_NE(tag, nullptr);
  ASSERT_EQ(tag->frequencies.size(), 3);
  EXPECT_EQ(tag->frequencies[0], kNominal);
  EXPECT_EQ(tag->estimated_time[0], 100);
  EXPECT_DOUBLE_EQ(tag->estimated_energy[0], 100);
  EXPECT_EQ(tag->frequencies[1], 2000);
  EXPECT_EQ(tag->estimated_time[1], 132);  // 110 x 1.2
  EXPECT_DOUBLE_EQ(tag->estimated_energy[1], 60);
  EXPECT_DOUBLE_EQ(tag->perf_degrad_pct[1], 132.0 / 110 - 1);
  EXPECT_DOUBLE_EQ(tag->energy_saving_pct[1], 1 - 132.0 * 60 / (100 * 100));
  EXPECT_EQ(tag->frequencies[2], 1800);
  EXPECT_EQ(tag->estimated_time[2], 0);
  EXPECT_EQ(tag->last_used, 5000);
  const auto rows = energy::tagRows(*tag, 6000);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].tag_name, "t1");
  EXPECT_EQ(rows[1].job_id, "hostA.1.0");
  EXPECT_EQ(rows[1].last_used, 6000);
  for (const auto& r : rows) {
    EXPECT_TRUE(std::isfinite(r.energy_saving_pct) && std::isfinite(r.perf_degrad_pct) &&
                std::isfinite(r.estimated_energy));
  }
  delete tag;

  // A cpi of 0 (no counters) or a power of 0: only the nominal entry.
  for (auto change : {+[](energy::Measurement& x) { x.cpi = 0; }, +[](energy::Measurement& x) { x.power = 0; }}) {
    energy::Measurement z = m;
    change(z);
    VnEnergyTag* t = energy::genEnergyTag(z, coeff, avail, kNominal, 5000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->frequencies.size(), 1);
    delete t;
  }
  // No run time: no tag.
  energy::Measurement none = m;
  none.completion_date = none.start_time;
  EXPECT_EQ(energy::genEnergyTag(none, coeff, avail, kNominal, 5000), nullptr);
  none = m;
  none.suspended_time = 110;
  EXPECT_EQ(energy::genEnergyTag(none, coeff, avail, kNominal, 5000), nullptr);
}
