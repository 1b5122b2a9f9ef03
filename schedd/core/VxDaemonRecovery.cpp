// VxDaemon: the settling of a step read back after a restart: the
// verification of its state and the removal of its files on its nodes.
// Input:  a step wrapper whose lock the caller holds for writing.
// Action: verifyJobStatus re-reports a final state to the central manager
//         (an idle step as vacated, a completed one with its completion
//         code, a removed or not-run one as such) and asks the node daemons
//         of any other step for its status (VerifyJob, 55) — every machine
//         that is not idle, completed or removed; their answers come back
//         as statuses.  sendRemoveNodeFiles sends RmStartdFiles (17) with
//         the step's dispatch time to each node group of the step.
// Caveat: the orders go down the step's node tree through sendNodeCommand.
#include "lib/trans/AllCommands.h"
#include "lib/log/dprintfx.h"
#include "schedd/core/ScheddStep.h"
#include "schedd/core/StepAccess.h"
#include "schedd/core/VxDaemon.h"
#include "schedd/core/VxStep.h"

namespace schedd {

void VxDaemon::verifyJobStatus(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  VxStep* step = ss->step;
  dprintfx(D_ALWAYS, "verifyJobStatus: Verifying status of step %s with startd.\n", ss->ssid.c_str());
  switch (step->state) {
    case Step::STATE_IDLE:
      tellCM(ss, Step::STATE_VACATED, nullptr);
      return;
    case Step::STATE_COMPLETED:
      tellCM(ss, Step::STATE_COMPLETED, step->completion_code, nullptr);
      return;
    case Step::STATE_REMOVED:
      tellCM(ss, Step::STATE_REMOVED, nullptr);
      return;
    case Step::STATE_NOTRUN:
      tellCM(ss, Step::STATE_NOTRUN, nullptr);
      return;
    default:
      break;
  }
  // Machines that have nothing left to say are not asked.
  std::vector<string> dest;
  stepaccess::forEachMachine(step, [&](VnMachine* m, Status* st) {
    if (!st) return;
    int s = stepaccess::statusState(st);
    if (s == Status::STATE_IDLE || s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED) return;
    dest.push_back(m->name);
  });
  if (!dest.empty()) sendNodeCommand(ss, VerifyJobCmd, dest, static_cast<int>(step->dispatch_time));
}

void VxDaemon::sendRemoveNodeFiles(ScheddStep* ss) {
  if (!ss || !ss->step) return;
  std::vector<std::vector<string>> groups;
  ss->step->getStartdNodes(groups);
  dprintfx(D_DAEMON, "doScanQueueJob: Step %s: %d node groups to remove the step's files.\n",
           ss->ssid.c_str(), static_cast<int>(groups.size()));
  for (std::vector<string>& nodes : groups)
    if (!nodes.empty())
      sendNodeCommand(ss, RmStartdFilesTx, nodes, static_cast<int>(ss->step->dispatch_time));
}

}  // namespace schedd
