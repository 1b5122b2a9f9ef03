// VnLimit: one resource limit of a step (hard and soft value of one kind),
// and ProcessLimit, the form the kernel enforces per process.
// Input:  the kind at construction; values from the submitted job, a
//         stream or a command.
// Action: starts unset (hard and soft -1); its labels (the resource's name
//         and its unit) follow its kind; routed by specification numbers.
// Caveat: -1 means "not set", not "unlimited by the kernel"; the kinds 7 to
//         9 and 14 to 16 name no resource and get the label "unknown".
#pragma once

#include <cstring>

#include "lib/model/FieldTable.h"

// The name or unit of a limit's kind: one of the fixed texts of the kinds
// (a limit keeps no text of its own: a step holds fifteen).
class LimitLabel {
 public:
  explicit LimitLabel(const char* text) : text_(text ? text : "") {}
  const char* c_str() const { return text_; }
  bool empty() const { return *text_ == 0; }
  int length() const { return static_cast<int>(std::strlen(text_)); }
  friend bool operator==(const LimitLabel& a, const char* b) { return b && std::strcmp(a.text_, b) == 0; }
  friend bool operator==(const LimitLabel& a, const string& b) { return std::strcmp(a.text_, b.c_str()) == 0; }

 private:
  const char* text_ = "";
};

class VnLimit : public Context {
 public:
  // An int underneath, so that any decoded number can be held and checked.
  enum resource : int {
    LIMIT_CPU = 0,
    LIMIT_FILE = 1,
    LIMIT_DATA = 2,
    LIMIT_STACK = 3,
    LIMIT_CORE = 4,
    LIMIT_RSS = 5,
    LIMIT_AS = 6,
    LIMIT_NPROC = 10,
    LIMIT_MEMLOCK = 11,
    LIMIT_LOCKS = 12,
    LIMIT_NOFILE = 13,
    LIMIT_TASK_CPU = 17,
    LIMIT_WALL_CLOCK = 18,
    LIMIT_CKPT_TIME = 19,
  };
  VN_ENUM_RANGE(resource, LIMIT_CPU, LIMIT_CKPT_TIME)

  VnLimit() : VnLimit(LIMIT_CPU) {}
  explicit VnLimit(resource kind);
  ~VnLimit() override = default;

  // The labels of the kind: the resource's name ("cpu", "wall_clock", ...)
  // and the unit its values count ("seconds", "bytes", "processes",
  // "locks", "files").
  LimitLabel nameLabel() const;
  LimitLabel unitLabel() const;
  bool isSet() const { return hard_limit != -1 || soft_limit != -1; }

  resource kind;
  long hard_limit = -1;
  long soft_limit = -1;

  using Fields = FieldTable<Field<VN_VarVnLimitResource, &VnLimit::kind>,
                            Field<VN_VarVnLimitHard, &VnLimit::hard_limit>,
                            Field<VN_VarVnLimitSoft, &VnLimit::soft_limit>>;
  VN_ROUTABLE(VnLimit, Context, VN_VnLimitType)

  // Whether `k` is in the range of the kinds above (the numbers between
  // them included: they are read with the label "unknown").
  static bool knownKind(int k);
  // After decoding: a kind out of that range refuses the object.
  int verify_content() override { return knownKind(kind) ? 1 : 0; }
};

class ProcessLimit : public VnLimit {
 public:
  ProcessLimit() = default;
  explicit ProcessLimit(resource kind) : VnLimit(kind) {}
  ~ProcessLimit() override = default;

  int limit_flags = 0;
  int limit_source = 0;

  using Fields = FieldTable<Field<VN_VarProcessLimitFlags, &ProcessLimit::limit_flags>,
                            Field<VN_VarProcessLimitSource, &ProcessLimit::limit_source>>;
  VN_ROUTABLE(ProcessLimit, VnLimit, VN_ProcessLimitType)
};
