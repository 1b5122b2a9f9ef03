// VnRunpolicy and VnRunclass: how many starters a machine runs and how many
// steps of each class it takes.
// Input:  the machine stanza's max_starters, prestarted_starters,
//         dstg_max_starters and class keywords; the cluster's START
//         expression; the step code's starter counts.
// Action: holds the limits, the START expression and the run classes with
//         their counts, drain flags and step lists; routed inside the
//         machine.  Each object keeps change bits: a setter marks a value
//         only when it changes, and on a machine report stream (command 20)
//         only the marked values go (a class always names itself), so an
//         unchanged policy costs nothing in a report.
// Caveat: the machine holds one reference on its run policy; the policy
//         owns its run classes (one reference each) and one reference on the
//         policy it replaced at a reconfiguration (previous_runpolicy) until
//         the node daemon has merged it.  No lock of its own: the machine's
//         lock serialises changes.
#pragma once

#include "lib/model/ChangeBits.h"
#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"
#include "lib/model/ContextVector.h"

class VnRunpolicy;

class VnRunclass : public ConfigContext {
 public:
  enum VnRunclassFlags {
    RunclassHasDeferred = 1,
    RunclassDrain = 2,
    RunclassDefunct = 4,         // no longer configured; kept while steps run in it
    RunclassDrainPartially = 8,  // more starters in use than the class's maximum
  };

  string class_name;
  int max_jobs_per_class = -1;  // the class's maximum of starters
  int used_starters = 0;
  int flags = 0;
  Vector<string> step_list{0, 5};  // ids of the steps that run in the class
  VnRunpolicy* runpolicy = nullptr;  // the policy that holds the class (not referenced)

  ChangeBits change_bits{VN_VarRunclassORIGIN, VN_VarRunclassMAX - VN_VarRunclassORIGIN - 1};
  // Marks one attribute, and the policy's class list so that it goes too.
  void setChangeBit(int spec);
  void setChangeBits();
  void resetChangeBits() { change_bits.reset(); }
  bool anyChanged() const { return change_bits.any(); }

  // Setters that mark the attribute when the value changes.
  void set_max_jobs_per_class(int v);
  void set_used_starters(int v);
  void set_flags(int v);
  void add_flag(int bit) { set_flags(flags | bit); }
  void append_step(const string& step_id);

  // On a machine report only the marked values go; the name always.
  bool routeField(int spec, VnStream& s);

  using Fields = FieldTable<Field<VN_VarRunclassName, &VnRunclass::class_name>,
                            Field<VN_VarMaxJobsPerClass, &VnRunclass::max_jobs_per_class>,
                            Field<VN_VarRunclassStartersInuse, &VnRunclass::used_starters>,
                            Field<VN_VarRunclassFlags, &VnRunclass::flags>,
                            Field<VN_VarRunclassStepListNew, &VnRunclass::step_list>>;
  VN_ROUTABLE(VnRunclass, ConfigContext, VN_RunclassType)
};

class VnRunpolicy : public ConfigContext {
 public:
  VnRunpolicy() = default;
  ~VnRunpolicy() override;

  int prestarted_starters = 1;
  int max_starters = 1;
  int dstg_max_starters = 0;
  int starters_in_use = 0;
  int dstg_starters_in_use = 0;
  ContextVector<VnRunclass> runclass_list;
  // The START expression's text; empty means no restriction.  Not routed:
  // every daemon reads it from the configuration.
  string start_expression;
  // SUSPEND, CONTINUE, VACATE and KILL, likewise (empty: never true).
  string suspend_expr, continue_expr, vacate_expr, kill_expr;
  // The policy this one replaced at a reconfiguration (one reference),
  // until the node daemon has carried its counts over; null otherwise.
  VnRunpolicy* previous_runpolicy = nullptr;

  ChangeBits change_bits{VN_VarRunpolicyORIGIN, VN_VarRunpolicyMAX - VN_VarRunpolicyORIGIN - 1};
  void setChangeBit(int spec) { change_bits.set(spec); }
  // All attributes of the policy and of every class.
  void setChangeBits();
  // Clears the policy's bits and every class's.
  void resetChangeBits();
  // Whether the policy or one of its classes has a marked value.
  bool anyChanged() const;

  void set_max_starters(int v);
  void set_dstg_max_starters(int v);
  void set_starters_in_use(int v);
  void set_dstg_starters_in_use(int v);

  // The run class of that class name, or null.
  VnRunclass* get_runclass(const string& class_name);
  // Adds a run class (the policy takes a reference and becomes its policy).
  void add_runclass(VnRunclass* rc);
  // The same, marking the class list changed.
  void append_runclass_list(VnRunclass* rc);
  // Takes the class of that name out of the list (its reference released).
  void remove_runclass(const string& class_name);
  // Empties the class list, releasing every class.
  void cleanRunclassList();
  // Lets go of the previous policy (its reference), when there is one.
  void dropPreviousRunpolicy();

  bool routeField(int spec, VnStream& s);

  using Fields = FieldTable<Field<VN_VarPreStartedStartersPerMachine, &VnRunpolicy::prestarted_starters>,
                            Field<VN_VarRunpolicyMaxStarters, &VnRunpolicy::max_starters>,
                            Field<VN_VarRunpolicyDstgMaxStarters, &VnRunpolicy::dstg_max_starters>,
                            Field<VN_VarRunpolicyRunclassList, &VnRunpolicy::runclass_list>,
                            Field<VN_VarRunpolicyStartersInuse, &VnRunpolicy::starters_in_use>>;
  VN_ROUTABLE(VnRunpolicy, ConfigContext, VN_RunpolicyType)
};
