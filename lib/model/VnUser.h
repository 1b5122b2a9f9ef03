// VnUser and VnGroup: the user and group stanzas (default class and group,
// priorities, limits).
// Input:  the stanza keywords ("default" gives the others' defaults).
// Action: holds the values.
// Caveat: one object per configuration read.
#pragma once

#include "lib/model/ConfigContext.h"
#include "lib/model/Vector.h"

class VnUser : public ConfigContext {
 public:
  string default_class = "No_Class";
  string default_group = "No_Group";
  int priority = 0;
  int max_jobs = -1;

  // The "default" stanza of the type gives the others' defaults.
  void init_default() override { markDefault(); }

  using Fields = FieldTable<Field<VN_VarUserName, &VnUser::_name>,
                            Field<VN_VarUserDefaultClass, &VnUser::default_class>,
                            Field<VN_VarUserDefaultGroup, &VnUser::default_group>,
                            Field<VN_VarUserPriority, &VnUser::priority>,
                            Field<VN_VarUserMaxJobs, &VnUser::max_jobs>>;
  VN_ROUTABLE(VnUser, ConfigContext, VN_UserType)
};

class VnGroup : public ConfigContext {
 public:
  int priority = 0;
  int max_jobs = -1;
  Vector<string> include_users{0, 5};
  Vector<string> admin{0, 5};

  // The "default" stanza of the type gives the others' defaults.
  void init_default() override { markDefault(); }

  using Fields = FieldTable<Field<VN_VarGroupName, &VnGroup::_name>,
                            Field<VN_VarGroupPriority, &VnGroup::priority>,
                            Field<VN_VarGroupMaxJobs, &VnGroup::max_jobs>,
                            Field<VN_VarGroupIncludeUsers, &VnGroup::include_users>,
                            Field<VN_VarGroupAdmin, &VnGroup::admin>>;
  VN_ROUTABLE(VnGroup, ConfigContext, VN_GroupType)
};
