// VnClass: a job class (a class stanza): its priority, limits and users.
// Input:  the class stanza's keywords ("default" gives the others'
//         defaults).
// Action: holds the values; routed for class queries.
// Caveat: one object per configuration read.
#pragma once

#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"

class VnClass : public ConfigContext {
 public:
  int priority = 0;
  int max_jobs = -1;
  int max_node = -1;
  string wall_clock_limit;
  Vector<string> include_users{0, 5};
  Vector<string> exclude_users{0, 5};
  string class_comment;
  string ckpt_dir;
  int nice = 0;

  // The "default" stanza of the type gives the others' defaults.
  void init_default() override { markDefault(); }

  using Fields = FieldTable<Field<VN_VarClassName, &VnClass::_name>,
                            Field<VN_VarClassPriority, &VnClass::priority>,
                            Field<VN_VarClassMaxJobs, &VnClass::max_jobs>,
                            Field<VN_VarClassMaxNode, &VnClass::max_node>,
                            Field<VN_VarClassWallClockLimit, &VnClass::wall_clock_limit>,
                            Field<VN_VarClassIncludeUsers, &VnClass::include_users>,
                            Field<VN_VarClassExcludeUsers, &VnClass::exclude_users>,
                            Field<VN_VarClassComment, &VnClass::class_comment>,
                            Field<VN_VarClassCkptDir, &VnClass::ckpt_dir>,
                            Field<VN_VarClassNice, &VnClass::nice>>;
  VN_ROUTABLE(VnClass, ConfigContext, VN_ClassType)
};
