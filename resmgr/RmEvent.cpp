// RmEvent and RmEventDelivery: see RmEvent.h.
#include "resmgr/RmEvent.h"

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

namespace resmgr {


// Gives the scheduler events their byte form and delivers them. RmEvent::routeFastPath() handles
// the common head in either direction and then calls the kind's payload(). RmEventDelivery puts
// the routable type in front, closes the record and waits for the acknowledgement, while reInit()
// decides whether to try again.
const char* vnr_event_name(int event_type) {
  static const char* const names[] = {
      "VNR_JOB_ADD_EVENT",         "VNR_JOB_DELETE_EVENT",        "VNR_JOB_STEP_STATE_CHANGE_EVENT",
      "VNR_MACHINE_CONFIG_EVENT",  "VNR_MACHINE_UPDATE_EVENT",    "VNR_MACHINE_DOWN_EVENT",
      "VNR_RESOURCE_MGR_UP_EVENT", "VNR_RESOURCE_MGR_DOWN_EVENT", "VNR_JOB_MGR_UP_EVENT",
      "VNR_JOB_MGR_DOWN_EVENT",    "VNR_ALL_JOBS_EVENT",          "VNR_ALL_MACHINES_EVENT",
      "VNR_JOB_STEP_UPDATE_EVENT", "VNR_JOB_ID_CHANGE_EVENT",     "VNR_MACHINE_UPDATE_ADAPTER_EVENT",
  };
  if (event_type < 0 || event_type >= static_cast<int>(sizeof names / sizeof names[0])) return "VNR_UNKNOWN_EVENT";
  return names[event_type];
}

int RmEvent::routeFastPath(VnStream& s) {
  int type = event_type;
  if (!s.route(type)) return 0;
  // The object's kind is fixed before decoding, so a machine-down event (5) that reads a 4 stops
  // here, before its payload.
  if (s.decoding() && type != event_type) {
    dprintfx(D_ALWAYS, "%s: event type %d where %d (%s) belongs.\n", __PRETTY_FUNCTION__, type,
             static_cast<int>(event_type), vnr_event_name(event_type));
    return 0;
  }
  return s.route(text, kMaxText) && payload(s);
}

int NamedRmEvent::payload(VnStream& s) { return s.route(name, kMaxText); }

int MachinesRmEvent::payload(VnStream& s) {
  int n = machines.count;
  if (!s.route(n)) return 0;
  if (s.encoding()) {
    for (int i = 0; i < machines.count; ++i)
      if (!s.route(machines.rep[i], kMaxText)) return 0;
    return 1;
  }
  // The received count is bounded before the loop: 65536 passes, 65537 fails.
  if (n < 0 || n > kMaxMachines) return 0;
  machines.clear();
  for (int i = 0; i < n; ++i) {
    string m;
    if (!s.route(m, kMaxText)) return 0;
    machines.insert(m);
  }
  return 1;
}

RmEventDelivery::RmEventDelivery(RmEvent* event, const string& scheduler_id)
    : OutboundTransAction(RmApiEventCmd, SockStream), event_(event), scheduler_id_(scheduler_id) {
  origin = VN_XactResd;
  destination = VN_XactAPI;
  // The first attempt is no retry, so 3 tries leave 2 retries.
  retry_max = kMaxTries - 1;
  if (event_) event_->get_ref("RmEventDelivery");
}

RmEventDelivery::~RmEventDelivery() {
  if (event_) event_->rel_ref("RmEventDelivery");
}

void RmEventDelivery::set_thread_control() { fwork::loseControl(); }

void RmEventDelivery::do_command() {
  stream->encode();
  int type = event_->sub_type();
  status = stream->route(type) && event_->routeFastPath(*stream) && stream->endofrecord(1);
  if (!status) return;
  int ack = -1;
  // Delivery succeeds once an acknowledgement is read; its value is not examined.
  status = receive_ack(ack);
  if (status)
    dprintfx(D_FULLDEBUG, "%s delivered to scheduler %s.\n", vnr_event_name(event_->event_type),
             scheduler_id_.c_str());
}

int RmEventDelivery::reInit(int) {
  // Counting from 0, the first two failures give 1 and 2 and are retried; the third gives 3 and
  // ends the delivery.
  if (++retry_count <= retry_max) return RETRY;
  dprintfx(D_ALWAYS, "%s for scheduler %s is given up after %d attempts.\n",
           vnr_event_name(event_->event_type), scheduler_id_.c_str(), retry_count);
  return DEQUEUE;
}

}  // namespace resmgr
