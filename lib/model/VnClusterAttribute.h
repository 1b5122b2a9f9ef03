// VnClusterAttribute: what a step knows about one of its clusters: the
// machines that cluster gave the step, each with its status; the attribute
// of a step's cluster set.
// Input:  filled by the daemon that keeps the step, or decoded.
// Action: routes its machine set (an AttributedSetX<VnMachine, Status>)
//         under VN_VarVxClusterAttributeMachines: fetch gives the set
//         itself, decode reads it into the set.  Its key is the cluster's
//         name.
// Caveat: no encoding of its own: a subclass decides what travels where.
#pragma once

#include "lib/model/VnMachine.h"
#include "lib/model/Status.h"
#include "lib/model/AttributedSetX.h"

class VnClusterAttribute : public Context {
 public:
  AttributedSetX<VnMachine, Status> machine_set;
  string cluster_name;

  int sub_type() const override { return VN_VxClusterAttributeType; }
  int encode(VnStream&) override { return 1; }
  using Context::fetch;
  Element* fetch(VN_Specification spec) override {
    if (spec == VN_VarVxClusterAttributeMachines) return &machine_set;
    return Context::fetch(spec);
  }
  int decode(VN_Specification spec, VnStream& s) override {
    if (spec == VN_VarVxClusterAttributeMachines) {
      Element* e = &machine_set;
      return Element::route_decode(s, e);
    }
    return Context::decode(spec, s);
  }
  Element* key() override { return Element::allocate_string(cluster_name); }
};
