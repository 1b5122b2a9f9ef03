// ModelFactories: the factories of the data model's routable classes, by
// type number, so that a stream can make the object its type names.
// Input:  none.
// Action: each register_* installs the factories of one family (they also
//         run once when a program starts, for the families it links);
//         register_model_factories installs them all, for a program that
//         must be able to read every class (the fuzz targets).
// Caveat: a daemon that makes its own subclasses (its steps, jobs,
//         machines) installs its factories after these.
#pragma once

void register_job_factories();
void register_machine_factories();
void register_fair_share_factory();
void register_switch_adapter_factory();
void register_limits();
void register_usage_records();
void register_job_summary();
void register_context_vector();

inline void register_model_factories() {
  register_context_vector();
  register_job_factories();
  register_machine_factories();
  register_fair_share_factory();
  register_switch_adapter_factory();
  register_job_summary();
}
