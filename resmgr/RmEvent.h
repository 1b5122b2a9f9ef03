// RmEvent: the events that registered external schedulers receive, and
// their delivery.
// Input:  made by the resource manager's Parts that raise machine and daemon
//         events, or by the factories when command 203 decodes one.
// Action: an event is its event type, the text naming the scheduler it is
//         meant for (empty: every registered scheduler) and what its kind
//         carries.  Fixed-order form: int event type, string text, then the
//         kind's payload (payload()); on the wire of command 203 the
//         routable type goes first as one int.  RmEventDelivery sends one
//         event to one scheduler's host and port (command 203) and reads its
//         int acknowledgement, with at most kMaxTries attempts.
// Caveat: reference counted like every Context; a delivery holds one
//         reference on its event.
#pragma once

#include "lib/trans/OutboundTransAction.h"
#include "lib/util/String.h"
#include "lib/model/Vector.h"
#include "lib/model/Context.h"
#include "lib/model/VN_Type.h"

namespace resmgr {

// vnr_event_type: the events of the external scheduler interface.
enum vnr_event_type {
  VNR_JOB_ADD_EVENT = 0,
  VNR_JOB_DELETE_EVENT = 1,
  VNR_JOB_STEP_STATE_CHANGE_EVENT = 2,
  VNR_MACHINE_CONFIG_EVENT = 3,
  VNR_MACHINE_UPDATE_EVENT = 4,
  VNR_MACHINE_DOWN_EVENT = 5,
  VNR_RESOURCE_MGR_UP_EVENT = 6,
  VNR_RESOURCE_MGR_DOWN_EVENT = 7,
  VNR_JOB_MGR_UP_EVENT = 8,
  VNR_JOB_MGR_DOWN_EVENT = 9,
  VNR_ALL_JOBS_EVENT = 10,
  VNR_ALL_MACHINES_EVENT = 11,
  VNR_JOB_STEP_UPDATE_EVENT = 12,
  VNR_JOB_ID_CHANGE_EVENT = 13,
  VNR_MACHINE_UPDATE_ADAPTER_EVENT = 14,
};

const char* vnr_event_name(int event_type);

class RmEvent : public Context {
 public:
  static constexpr int kMaxText = 4096;

  RmEvent(int routable_type, vnr_event_type event) : event_type(event), routable_type_(routable_type) {}

  int sub_type() const override { return routable_type_; }
  const char* type_name() const override { return vnr_event_name(event_type); }
  int encode(VnStream&) override { return 0; }
  int routeFastPath(VnStream& s) override;
  // What the kind carries, in the stream's direction.
  virtual int payload(VnStream&) { return 1; }

  vnr_event_type event_type;
  string text;

 private:
  int routable_type_;
};

// Events whose payload is one name: a machine or a job-queue daemon's
// machine (machine down, job manager up and down) or a job id (delete job).
class NamedRmEvent : public RmEvent {
 public:
  NamedRmEvent(int routable_type, vnr_event_type event, const string& n = string())
      : RmEvent(routable_type, event), name(n) {}
  int payload(VnStream& s) override;
  string name;
};

#define VN_SIMPLE_RM_EVENT(Class, Base, Type, Event)                     \
  class Class : public Base {                                           \
   public:                                                              \
    Class() : Base(Type, Event) {}                                      \
    static Context* createNew() { return new Class(); }                 \
  };

VN_SIMPLE_RM_EVENT(ResourceManagerUpRmEvent, RmEvent, VN_ResourceManagerUpEventType, VNR_RESOURCE_MGR_UP_EVENT)
VN_SIMPLE_RM_EVENT(ResourceManagerDownRmEvent, RmEvent, VN_ResourceManagerDownEventType,
                   VNR_RESOURCE_MGR_DOWN_EVENT)
VN_SIMPLE_RM_EVENT(MachineDownRmEvent, NamedRmEvent, VN_ResourceManagerMachineDownEventType,
                   VNR_MACHINE_DOWN_EVENT)
VN_SIMPLE_RM_EVENT(JobMgrUpRmEvent, NamedRmEvent, VN_ResourceManagerJobMgrUpEventType, VNR_JOB_MGR_UP_EVENT)
VN_SIMPLE_RM_EVENT(JobMgrDownRmEvent, NamedRmEvent, VN_ResourceManagerJobMgrDownEventType,
                   VNR_JOB_MGR_DOWN_EVENT)
VN_SIMPLE_RM_EVENT(DeleteJobRmEvent, NamedRmEvent, VN_ResourceManagerDeleteJobEventType, VNR_JOB_DELETE_EVENT)

// Machine events carry the names of their machines.
class MachinesRmEvent : public RmEvent {
 public:
  static constexpr int kMaxMachines = 1 << 16;
  MachinesRmEvent(int routable_type, vnr_event_type event) : RmEvent(routable_type, event) {}
  int payload(VnStream& s) override;
  Vector<string> machines{0, 5};
};

VN_SIMPLE_RM_EVENT(MachineConfigRmEvent, MachinesRmEvent, VN_ResourceManagerMachineConfigEventType,
                   VNR_MACHINE_CONFIG_EVENT)
VN_SIMPLE_RM_EVENT(MachineUpdateRmEvent, MachinesRmEvent, VN_ResourceManagerMachineUpdateEventType,
                   VNR_MACHINE_UPDATE_EVENT)
VN_SIMPLE_RM_EVENT(AllMachinesRmEvent, MachinesRmEvent, VN_ResourceManagerAllMachinesEventType,
                   VNR_ALL_MACHINES_EVENT)
VN_SIMPLE_RM_EVENT(MachineUpdateAdapterRmEvent, MachinesRmEvent, VN_ResourceManagerUpdateAdapterEventType,
                   VNR_MACHINE_UPDATE_ADAPTER_EVENT)

// Sends one event to one registered scheduler (command 203).
class RmEventDelivery : public OutboundTransAction {
 public:
  static constexpr int kMaxTries = 3;
  RmEventDelivery(RmEvent* event, const string& scheduler_id);
  void set_thread_control() override;
  void do_command() override;
  int reInit(int attempt) override;

 protected:
  ~RmEventDelivery() override;

 private:
  RmEvent* event_;
  string scheduler_id_;
};

}  // namespace resmgr
