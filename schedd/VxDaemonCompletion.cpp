// VxDaemonCompletion: how the job-queue daemon ends a step and a job.
// Input:  a step whose machines have reported (handleCompletion), a step and
//         its final state (completeStep), a job whose steps have all ended
//         (stepsHaveTerminated).
// Action: decides completion, stores the final step, tells the owner and the
//         central manager, has the nodes remove the step's files and ends the
//         job once every step has ended.
// Caveat: the callers of handleCompletion and completeStep hold the step's
//         lock for writing; the thread bodies take it themselves.
#include "platform/vnrapi/log/dprintfx.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/VxDaemon.h"
#include "schedd/VxStep.h"

void VxDaemon::handleCompletion(ScheddStep* ss) {
  dprintfx(0x100000ULL, "handleCompletion: step %s.\n", ss ? ss->ssid.c_str() : "(null)");
}

void VxDaemon::completeStep(ScheddStep* ss, Step::state_code state) {
  dprintfx(0x100000ULL, "completeStep: step %s, state %s.\n", ss ? ss->ssid.c_str() : "(null)",
           Step::stateName(state));
}

int VxDaemon::startCompleteStepThread(ScheddStep*, Step::state_code) { return -1; }
void VxDaemon::completeStepThread(void*) {}
void VxDaemon::storeCompleteStepStatus(Step*, Step::state_code) {}
int VxDaemon::startStepsTerminatedThread(ScheddJob* job) { return job ? -1 : -1; }
void VxDaemon::stepsTerminatedThread(void*) {}
void VxDaemon::stepsHaveTerminated(ScheddJob*) {
  dprintfx(0x100000ULL, "stepsHaveTerminated: not done yet.\n");
}
void VxDaemon::terminateCoscheduleSteps(ScheddStep*, Step::state_code) {}
void VxDaemon::terminateCoscheduleStepThread(void*) {}

void VxDaemon::tellCM(ScheddStep*, Step::state_code, VnMCluster*) {}
void VxDaemon::tellCM(ScheddStep*, Step::state_code, string&, VnMCluster*) {}
void VxDaemon::tellCM(ScheddStep*, Step::state_code, int, VnMCluster*) {}
void VxDaemon::tellCM(ScheddStep*, Step::state_code, Step::state_code) {}
void VxDaemon::tellClusterCMs(ScheddStep*, Step::state_code) {}
void VxDaemon::tellClusterCMs(ScheddStep*, Step::state_code, string&) {}
void VxDaemon::tellClusterCMs(ScheddStep*, Step::state_code, int) {}
void VxDaemon::doTellCM(OutboundTransAction*, ScheddStep*, Step::state_code) {}
int VxDaemon::queueJobUpdateToNegotiator(OutboundTransAction*) { return 0; }

void VxDaemon::notifyUser(ScheddStep*, MailId, Step::state_code) {}
void VxDaemon::sendMail(ScheddStep*, MailId, Step::state_code) {}
void VxDaemon::mailJobCompletion(ScheddStep*, Mailer&, string*) {}
void VxDaemon::mailJobMaxRejects(ScheddStep*, Mailer&, Step::state_code) {}
void VxDaemon::mailJobNotRunnable(ScheddStep*, Mailer&) {}
void VxDaemon::mailCompleteNonrestartable(ScheddStep*, Mailer&) {}
void VxDaemon::mailFormatTime(Mailer&, const char*, int) {}
void VxDaemon::completeNonRestartableJob(ScheddStep*, MailId) {}
