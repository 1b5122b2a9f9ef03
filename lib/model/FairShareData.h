// FairShareData: what one user or one group has used, for fair-share
// scheduling: CPU seconds of its ended steps and when they were last added.
// Input:  a finished (or vacated) step's usage (Step::getFairShareData), an
//         entry decoded from the central manager or read from the spool.
// Action: routable by its field table (spool rows, 153 and 155 records);
//         add() sums another entry of the same name into this one;
//         tableKey() is the entry's name in a FairShareHashtable
//         ("USER:<name>" or "GROUP:<name>").
// Caveat: a table holds one reference on each entry it keeps; entries are
//         never shared between tables (a merge copies).
#pragma once

#include "lib/model/FieldTable.h"

class FairShareData : public Context {
 public:
  enum fs_kind { FS_USER = 0, FS_GROUP = 1 };

  string fs_name;          // the user's or the group's name
  int fs_type = FS_USER;   // fs_kind
  double fs_cpu = 0;       // CPU seconds used (user and system time)
  int fs_time_stamp = 0;   // when usage was last added (seconds since 1970)

  FairShareData() = default;
  FairShareData(const char* name, fs_kind type, double cpu, int stamp);

  // "USER:<name>" or "GROUP:<name>".
  string tableKey() const;
  static string tableKey(const string& name, int type);
  static const char* typeName(int type) { return type == FS_GROUP ? "GROUP" : "USER"; }

  // Adds other's usage to this entry; the newer time stamp is kept.
  void add(const FairShareData& other);
  // A new entry with the same values (no references shared).
  FairShareData* clone() const;

  // Decoded entries must be usable: a name, a known type, a usage that is a
  // finite number of at least 0.
  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarFairShareDataName, &FairShareData::fs_name>,
                            Field<VN_VarFairShareDataType, &FairShareData::fs_type>,
                            Field<VN_VarFairShareDataCpu, &FairShareData::fs_cpu>,
                            Field<VN_VarFairShareDataTimeStamp, &FairShareData::fs_time_stamp>>;
  VN_ROUTABLE(FairShareData, Context, VN_FairShareDataType)
};
