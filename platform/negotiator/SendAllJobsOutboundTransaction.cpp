// SendAllJobsOutboundTransaction: see SendAllJobsOutboundTransaction.h.
#include "platform/negotiator/SendAllJobsOutboundTransaction.h"

#include <vector>

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/net/RouteDaemon.h"
#include "lib/model/Job.h"
#include "lib/model/MachinesByName.h"
#include "platform/negotiator/MachineFailure.h"
#include "platform/negotiator/Negotiator.h"
#include "platform/negotiator/ScaleAcross.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VN_Type.h"
#include "lib/net/VnStream.h"

namespace {
// More jobs than one daemon's queue holds: the answer is refused.
constexpr int kMaxJobs = 1000000;
}  // namespace

SendAllJobsOutboundTransaction::SendAllJobsOutboundTransaction(const std::string& schedd_host)
    : OutboundTransAction(SendAllJobsCmd, SockStream), host_(schedd_host) {
  origin = VN_XactCM;
  destination = VN_XactSchedd;
  retry_max = 3;
}

SendAllJobsOutboundTransaction::~SendAllJobsOutboundTransaction() = default;

void SendAllJobsOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void SendAllJobsOutboundTransaction::do_command() {
  stream->encode();
  if (!stream->endofrecord(1)) {
    status = 0;
    return;
  }
  stream->decode();
  // The daemon routes its jobs from itself to the central manager.
  stream->routeFlag(VN_XactSchedd, VN_XactCM, SendAllJobsCmd);
  std::vector<Job*> jobs;
  bool ok = false;
  int count = -1;
  for (int n = 0; n <= kMaxJobs; ++n) {
    Element* e = nullptr;
    // A scale-across step names machines of the other clusters, which
    // this central manager does not manage: they are kept by name.
    machinesbyname::Scope by_name;
    if (!Element::route_decode(*stream, e) || !e) {
      Element::discard(e);
      break;
    }
    if (e->sub_type() == VN_JobType) {
      Job* j = static_cast<Job*>(e);
      if (by_name.refuses(*j)) {
        dprintfx(D_ALWAYS, "NEGOTIATOR: A job from %s names the machine %s, which is not a machine of this cluster.\n",
                 host_.c_str(), escapeForLog(by_name.first()).c_str());
        Element::discard(e);
        break;
      }
      j->get_ref("SendAllJobsOutboundTransaction");
      jobs.push_back(j);
      continue;
    }
    ok = e->to_int(count) != 0;
    Element::discard(e);
    break;
  }
  if (ok) stream->skiprecord();
  fwork::gainControl();
  if (!ok) {
    dprintfx(D_ALWAYS, "NEGOTIATOR: The job list from %s cannot be read (%d jobs read).\n", host_.c_str(),
             static_cast<int>(jobs.size()));
  } else {
    Negotiator* d = Negotiator::the();
    int steps = 0;
    for (Job* j : jobs) steps += scaleacross::addJob(d->matcher, host_, j);
    dprintfx(D_ALWAYS, "NEGOTIATOR: %d jobs (%d steps) received again from %s.\n", static_cast<int>(jobs.size()),
             steps, host_.c_str());
  }
  for (Job* j : jobs) j->rel_ref("SendAllJobsOutboundTransaction");
  status = ok ? 1 : 0;
  // Steps still running on a machine that died meanwhile are the
  // daemon's to vacate.
  if (ok) machinefailure::noticeStepsOnDownMachines();
  if (ok) Negotiator::the()->dispatch();
}

int SendAllJobsOutboundTransaction::reInit(int) {
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "NEGOTIATOR: The job list from %s given up after %d attempts.\n", host_.c_str(),
           retry_count);
  return DEQUEUE;
}
