// VnRunpolicy and VnRunclass: how many starters a machine runs and how many
// steps of each class it takes.
// Input:  the machine stanza's max_starters, prestarted_starters,
//         dstg_max_starters and class keywords.
// Action: holds the limits and the run classes; routed inside the machine.
// Caveat: the machine holds one reference on its run policy; the policy
//         owns its run classes.
#pragma once

#include "lib/config/ChangeBits.h"
#include "lib/config/ConfigContext.h"
#include "lib/util/Vector.h"
#include "platform/vnrapi/model/ContextVector.h"

class VnRunclass : public ConfigContext {
 public:
  string class_name;
  int max_jobs_per_class = -1;
  int starters_inuse = 0;
  int flags = 0;

  using Fields = FieldTable<Field<VN_VarRunclassName, &VnRunclass::class_name>,
                            Field<VN_VarMaxJobsPerClass, &VnRunclass::max_jobs_per_class>,
                            Field<VN_VarRunclassStartersInuse, &VnRunclass::starters_inuse>,
                            Field<VN_VarRunclassFlags, &VnRunclass::flags>>;
  VN_ROUTABLE(VnRunclass, ConfigContext, VN_RunclassType)
};

class VnRunpolicy : public ConfigContext {
 public:
  VnRunpolicy() = default;
  ~VnRunpolicy() override = default;

  int prestarted_starters = 1;
  int max_starters = 1;
  int dstg_max_starters = 0;
  int starters_inuse = 0;
  ContextVector<VnRunclass> runclass_list;

  ChangeBits change_bits{VN_VarRunpolicyORIGIN, VN_VarRunpolicyMAX - VN_VarRunpolicyORIGIN - 1};
  void setChangeBits() { change_bits.setAll(); }
  void resetChangeBits() { change_bits.reset(); }

  // The run class of that class name, or null.
  VnRunclass* get_runclass(const string& class_name);
  // Adds a run class (the policy takes a reference).
  void add_runclass(VnRunclass* rc);

  using Fields = FieldTable<Field<VN_VarPreStartedStartersPerMachine, &VnRunpolicy::prestarted_starters>,
                            Field<VN_VarRunpolicyMaxStarters, &VnRunpolicy::max_starters>,
                            Field<VN_VarRunpolicyDstgMaxStarters, &VnRunpolicy::dstg_max_starters>,
                            Field<VN_VarRunpolicyRunclassList, &VnRunpolicy::runclass_list>,
                            Field<VN_VarRunpolicyStartersInuse, &VnRunpolicy::starters_inuse>>;
  VN_ROUTABLE(VnRunpolicy, ConfigContext, VN_RunpolicyType)
};
