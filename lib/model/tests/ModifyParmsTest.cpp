// The modification request's codec and the two texts its operations read:
// a request travels whole; a value list past its bound, a value that is an
// object, and code and value lists of different lengths refuse it; the
// resource and shape texts are read or refused whole.
#include <gtest/gtest.h>

#include <string>

#include "lib/model/ModelFactories.h"
#include "lib/model/Shape5D.h"
#include "lib/model/VnModifyParms.h"
#include "lib/model/VnResourceReq.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"

namespace {

std::string encoded(VnModifyParms& p) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    EXPECT_TRUE(Element::route_encode(out, &p));
    out.xdrbuf_flush();
  }
  return std::string(buf.dptr ? buf.dptr : "", buf.dsize);
}

// The request decoded from `bytes`, or null when it is refused.
VnModifyParms* decoded(const std::string& bytes) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return nullptr;
  auto* p = dynamic_cast<VnModifyParms*>(e);
  if (!p) Element::discard(e);
  return p;
}

}  // namespace

TEST(ModifyParms, TravelsWholeAndRefusesWhatItCannotHold) {
  register_model_factories();
  {
    VnModifyParms p;
    p.get_ref("test");
    p.addOp(ACCOUNT_NO, Element::allocate_string("proj1"));
    p.addOp(WCLIMIT_ADD_MIN | VnModifyParms::MODIFY_EXTEND_HARD, Element::allocate_int64(10));
    p.addOp(SYSPRIO, Element::allocate_int(5));
    p.steplist.insert(string("h.1.0"));
    VnModifyParms* q = decoded(encoded(p));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->fieldsEqual(p));
    ASSERT_EQ(q->datalist.size(), 3);
    EXPECT_EQ(q->typelist[1], WCLIMIT_ADD_MIN | VnModifyParms::MODIFY_EXTEND_HARD);
    EXPECT_EQ(q->datalist[1]->sub_type(), VN_Integer64Type);
    EXPECT_STREQ(q->steplist[0].c_str(), "h.1.0");
    Element::discard(q);
  }
  struct Case {
    const char* what;
    int ops;      // operations with a value each
    int codes;    // codes in all
    bool object;  // the last value is an object
    bool read;
  } cases[] = {
      {"as many values as a list holds", ValueList::kMaxCount, ValueList::kMaxCount, false, true},
      {"one value too many", ValueList::kMaxCount + 1, ValueList::kMaxCount + 1, false, false},
      {"a code without its value", 2, 3, false, false},
      {"an object for a value", 2, 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VnModifyParms p;
    p.get_ref("test");
    for (int i = 0; i < c.ops; ++i) {
      bool last = i == c.ops - 1;
      p.addOp(STARTDATE, c.object && last ? static_cast<Element*>(new VnModifyParms()) : Element::allocate_int(i));
    }
    while (p.typelist.size() < c.codes) p.typelist.insert(STARTDATE);
    VnModifyParms* q = decoded(encoded(p));
    EXPECT_EQ(q != nullptr, c.read);
    Element::discard(q);
  }
}

TEST(ModifyParms, ResourceAndShapeTexts) {
  struct Res {
    const char* text;
    int ok;
    const char* got;  // name=amount:repeated:zero, blank separated
  } res[] = {
      {"", 1, ""},
      {"ConsumableCpus(2) ConsumableMemory( 1024 )", 1, "ConsumableCpus=2:0:0 ConsumableMemory=1024:0:0"},
      {"a(1)b(0)A(3)", 1, "a=1:0:0 b=0:0:1 A=3:1:0"},
      {"ConsumableCpus(", 0, ""},
      {"ConsumableCpus(-1)", 0, ""},
      {"(3)", 0, ""},
      {"x(99999999999999999999)", 0, ""},
  };
  for (const Res& r : res) {
    SCOPED_TRACE(r.text);
    Vector<string> names(0, 5);
    Vector<long> amounts(0, 5);
    Vector<int> repeated(0, 5), zero(0, 5);
    EXPECT_EQ(ParseConsumableResourceNameCount(string(r.text), names, amounts, repeated, zero), r.ok);
    std::string got;
    for (int i = 0; i < names.size(); ++i)
      got += std::string(i ? " " : "") + names[i].c_str() + "=" + std::to_string(amounts[i]) + ":" +
             std::to_string(repeated[i]) + ":" + std::to_string(zero[i]);
    EXPECT_EQ(got, r.got);
  }
  int dims[4] = {9, 9, 9, 9};
  EXPECT_EQ(parseDimension("1x2X3x4", dims), 1);
  EXPECT_EQ(dims[0] * 1000 + dims[1] * 100 + dims[2] * 10 + dims[3], 1234);
  for (const char* bad : {"1x2x3", "1x2x3x4x5", "1x2x3xa", "", "4097x1x1x1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseDimension(bad, dims), 0);
  }
}
