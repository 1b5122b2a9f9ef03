// VnrqFixture: what the job query command's tests share: the fixture job
// set, the job summaries, a private cluster with a stand-in resource
// manager, and a runner of the vnrq program.
#pragma once

#include <string>
#include <vector>

#include "commands/tests/FakeResmgr.h"

namespace vnrqtest {

// Four jobs of three owners: running, idle, held, completed, removed and a
// pending parallel step on two machines.
std::vector<Job*> fixtureJobs();
// `n` jobs of one running or idle step each, of a few owners.
std::vector<Job*> manyJobs(int n);
// The summaries by owner of the fixture.
std::vector<JobSummary*> fixtureSummaries();

// Adds the machines the fixture's steps run on to a cluster configuration
// file (a command knows the machines of its cluster from there).
void addFixtureMachines(const std::string& config_path);

struct Run {
  int rc = -1;
  std::string out, err;
};
// Runs the built vnrq with `args` (the environment as it is, TZ=UTC).
Run vnrq(const std::vector<std::string>& args, int timeout_ms = 60000);

// The text of golden file `name` (commands/tests/golden/); with
// VARN_UPDATE_GOLDEN set, writes `actual` there first.
std::string golden(const std::string& name, const std::string& actual);

}  // namespace vnrqtest
