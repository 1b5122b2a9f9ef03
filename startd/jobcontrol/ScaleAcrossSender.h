// ScaleAcrossSender: a step of several clusters is driven by its own
// job-queue daemon, which lies in another cluster than some of the step's
// node daemons.  Such a daemon passes a job command's row as another
// cluster's daemon; the command is then taken only for a scale-across step
// this node daemon holds whose job-queue daemon it is (the daemon user on
// the step's schedd host).  Any other step, sender or user stays refused.
#pragma once

#include <string>
#include <vector>

struct PeerIdentity;
class Machine;

namespace startd {

class StartdStep;

// Whether `id` (of a connection from `m`) is the daemon user on
// `schedd_host`, the job-queue daemon of a scale-across step.
bool isScaleAcrossQueueDaemon(const PeerIdentity& id, Machine* m, bool scale_across, const std::string& schedd_host);
// The same for `step` (null: no step held, refused); takes the step's lock.
bool isScaleAcrossQueueDaemon(const PeerIdentity& id, Machine* m, StartdStep* step);

// The step's tree may cross the clusters: a node daemon of another cluster
// sends its tree messages (75, 158, 233) only as the daemon user on one of
// the machines of a scale-across step held here.
bool isScaleAcrossStepMachine(const PeerIdentity& id, Machine* m, bool scale_across,
                              const std::vector<std::string>& hosts);
// The same for `step` (null: no step held, refused); takes the step's lock.
bool isScaleAcrossStepMachine(const PeerIdentity& id, Machine* m, StartdStep* step);
// For a message that names no step: a machine of any scale-across step of
// the node daemon's table.
bool isMachineOfHeldScaleAcrossStep(const PeerIdentity& id, Machine* m);

}  // namespace startd
