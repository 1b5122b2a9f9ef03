// EventUsage, DispatchUsage: the resource usage of one dispatch of a step on
// a machine, with the usage recorded at each event of that dispatch.
// Input:  filled when a step's usage is saved or a machine's status is
//         appended to a hierarchical status message; decoded from streams.
// Action: start at zero (both usage records zero, no events, no usage
//         file); routed by specification numbers.
// Caveat: the dispatch owns its event records (one reference each).
#pragma once

#include "lib/model/Rusage.h"
#include "lib/model/ContextVector.h"

class EventUsage : public Context {
 public:
  EventUsage() = default;
  ~EventUsage() override = default;

  int event = 0;            // the event's number
  string event_name;        // its name, as the accounting records show it
  long event_time = 0;      // when it happened (seconds since the epoch)
  Rusage starter_rusage;    // the starter's usage up to the event
  Rusage step_rusage;       // the step's usage up to the event

  using Fields = FieldTable<Field<VN_VarEventUsageEvent, &EventUsage::event>,
                            Field<VN_VarEventUsageName, &EventUsage::event_name>,
                            Field<VN_VarEventUsageTime, &EventUsage::event_time>,
                            Field<VN_VarEventUsageStarterRusage, &EventUsage::starter_rusage>,
                            Field<VN_VarEventUsageStepRusage, &EventUsage::step_rusage>>;
  VN_ROUTABLE(EventUsage, Context, VN_EventUsageType)
};

class DispatchUsage : public Context {
 public:
  DispatchUsage() = default;
  ~DispatchUsage() override = default;

  Rusage starter_rusage;                    // the starter's usage in this dispatch
  Rusage step_rusage;                       // the step's usage in this dispatch
  ContextVector<EventUsage> event_usages;   // per-event usages, in order
  string usage_file;                        // the dispatch's usage file; empty: none

  bool hasUsageFile() const { return !usage_file.empty(); }

  using Fields = FieldTable<Field<VN_VarDispatchUsageStarterRusage, &DispatchUsage::starter_rusage>,
                            Field<VN_VarDispatchUsageStepRusage, &DispatchUsage::step_rusage>,
                            Field<VN_VarDispatchUsageEvents, &DispatchUsage::event_usages>,
                            Field<VN_VarDispatchUsageFile, &DispatchUsage::usage_file>>;
  VN_ROUTABLE(DispatchUsage, Context, VN_DispatchUsageType)
};
