// VxDaemon: job arrival from a submitting peer.
#include "platform/vnrapi/log/dprintfx.h"
#include "platform/vnrapi/net/VnStream.h"
#include "platform/vnrapi/queue/MachineQueue.h"
#include "schedd/VxDaemon.h"

void VxDaemon::jobArrivedFromSubmit(VnStream&) {
  dprintfx(D_ALWAYS, "JOB_ARRIVED: Cannot receive job from submit process.\n");
}
