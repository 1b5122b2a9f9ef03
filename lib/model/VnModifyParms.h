// VnModifyParms: a request to change queued or running steps: one
// operation code per change (VN_modify_op, with flag bits), the value of
// each change at the same index, and the steps (and jobs) meant.
// ValueList: the values, an ordered list of plain values of mixed types.
// Input:  filled by the central manager from a user's request.
// Action: routed by specification numbers after the command parameters;
//         the values travel as one ValueList element: a count, then each
//         value as its type number and value.
// Caveat: decoding refuses a list longer than kMaxOps, a value that is not
//         an integer, a 64-bit integer, a float or a text, and a request
//         whose code and value lists differ in length; the ranges of the
//         values themselves are each operation's to check.
#pragma once

#include <vector>

#include "lib/model/CmdParms.h"

enum VN_modify_op {
  UNUSED_EXECUTION_FACTOR = 0, CONSUMABLE_CPUS = 1, CONSUMABLE_MEMORY = 2, WCLIMIT_ADD_MIN = 3,
  JOB_CLASS = 4, ACCOUNT_NO = 5, STEP_PREEMPTABLE = 6, SYSPRIO = 7, KQ_SIZE = 8, KQ_SHAPE = 9,
  KQ_CONNECTIVITY = 10, KQ_BLOCK = 11, KQ_ROTATE = 12, KQ_REQUIREMENTS = 13, KQ_NODE_CONFIGURATION = 14,
  RESOURCES = 15, NODE_RESOURCES = 16, CLUSTER_OPTION = 17, DSTG_RESOURCES = 18, KQ_PARTITION_TYPE = 19,
  KQ_USER_LIST = 20, STARTDATE = 21, WALL_CLOCK_LIMIT = 22, JOB_TRACE = 23, DYNAMIC_TRACE = 24,
  MAX_MODIFY_OP = 25,
};

class ValueList : public Element {
 public:
  static constexpr int kMaxCount = 256;

  ValueList() = default;
  ValueList(const ValueList& other);
  ValueList& operator=(const ValueList&) = delete;
  ~ValueList() override { clear(); }

  int type() const override { return VN_ValueListType; }
  // The count, then each value with its type number.
  int route(VnStream& s) override;
  void clear() override;

  int size() const { return static_cast<int>(items.size()); }
  Element* operator[](int i) const { return i >= 0 && i < size() ? items[i] : nullptr; }
  // Takes over `e` (an integer, 64-bit integer, float or text element).
  void add(Element* e) { items.push_back(e); }

  std::vector<Element*> items;
};

template <>
struct FieldCodec<ValueList> {
  static int wire_type(const ValueList&) { return VN_ValueListType; }
  static bool present(const ValueList&) { return true; }
  static int put(VnStream& s, ValueList& v) {
    int type = VN_ValueListType;
    return s.route(type) && v.route(s);
  }
  static int get(VnStream& s, ValueList& v, int wire) {
    if (wire != VN_ValueListType) {
      dprintfx(D_ALWAYS, "%s: received a %s (%d) where a value list belongs; record refused.\n", "FieldTable",
               type_to_string(wire), wire);
      return 0;
    }
    return v.route(s);
  }
  static Element* to_element(ValueList& v) { return new ValueList(v); }
  static int from_element(ValueList&, Element*) { return 0; }
  static bool equal(const ValueList& a, const ValueList& b);
  static void dump(string& out, const ValueList& v);
  static int fast(VnStream& s, ValueList& v) { return v.route(s); }
};

class VnModifyParms : public CmdParms {
 public:
  // Flag bits of an operation code.
  static constexpr int MODIFY_GANG_OR_API = 0x1000;
  static constexpr int MODIFY_EXTEND_HARD = 0x10000;
  static constexpr int MODIFY_EXTEND_SOFT = 0x100000;
  static constexpr int kFlagBits = MODIFY_GANG_OR_API | MODIFY_EXTEND_HARD | MODIFY_EXTEND_SOFT;
  static constexpr int kMaxOps = ValueList::kMaxCount;
  static constexpr int kMaxIds = 1024;

  explicit VnModifyParms(CmdType origin = CMD_FROM_CM) : CmdParms(origin) {}
  ~VnModifyParms() override = default;

  Vector<int> typelist{0, 5};
  ValueList datalist;
  Vector<string> steplist{0, 5};
  Vector<string> joblist{0, 5};
  string messages;

  // Appends one operation and its value (taken over).
  void addOp(int code, Element* value) {
    typelist.insert(code);
    datalist.add(value);
  }
  // After decoding: the lists within their bounds and of one length.
  int verify_content() override;

  using Fields = FieldTable<Field<VN_VarModifyParmsTypeList, &VnModifyParms::typelist>,
                            Field<VN_VarModifyParmsDataList, &VnModifyParms::datalist>,
                            Field<VN_VarModifyParmsStepList, &VnModifyParms::steplist>,
                            Field<VN_VarModifyParmsJobList, &VnModifyParms::joblist>,
                            Field<VN_VarModifyParmsMessages, &VnModifyParms::messages>>;
  VN_ROUTABLE(VnModifyParms, CmdParms, VN_ModifyParmsType)
};
