// Routing of data-model objects: the field tables, the wire form of objects
// and elements, factories, references, and malformed input.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/model/VnLimit.h"

#include "lib/model/tests/Fixture.h"
#include "lib/model/tests/TestThing.h"

namespace {

const char* kFixtures = "lib/model/tests/fixtures";

// The allocator returns the object with no reference taken; whoever receives it takes the first
// one or discards it.
Context* makeTestThing() { return new TestThing(); }
Context* makeTestInner() { return new TestInner(); }

// Must be constructed before a test decodes an object that does not exist yet: a pointer member,
// an element read into a null pointer, or an unknown value to be skipped. TestThingV2 shares
// number 9900, so its bytes produce a plain TestThing here.
struct Factories {
  Factories() {
    context_factory()->add_context_allocator(kTestThingType, makeTestThing);
    context_factory()->add_context_allocator(kTestInnerType, makeTestInner);
  }
};

// Writes the object as type number, fields and end marker. A peer_version of 199 drops the field
// `big`; the default of -1 must keep it, since the round trips compare that field too.
datum encode(Context& c, int peer_version = -1) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.peerVersion(peer_version);
  EXPECT_TRUE(routeElement(out, static_cast<Element*>(&c)));
  // The return value is formed before `out` is destroyed, so bytes still held by the stream have
  // to reach `buf` now.
  out.xdrbuf_flush();
  return buf;
}

int decode_into(const std::string& bytes, Context& c) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  // The cast yields a temporary pointer, which cannot bind to an `Element*&`. This keeps the call
  // on the form that fills the existing object `c` and does not replace it with a new one.
  return routeElement(in, static_cast<Element*>(&c));
}

// Builds one wire word, high byte first: 9910 is 0x26b6 and becomes 00 00 26 b6, and -3 becomes ff
// ff ff fd.
std::string be32(int v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>((v >> 24) & 0xff);
  s[1] = static_cast<char>((v >> 16) & 0xff);
  s[2] = static_cast<char>((v >> 8) & 0xff);
  s[3] = static_cast<char>(v & 0xff);
  return s;
}

TEST(RoutingTest, EveryKindOfFieldRoundTrips) {
  Factories f;
  TestThing a;
  fill(a);
  a.link = new TestInner();
  // The TestThing destructor releases `link`, so the pointer needs a reference of its own;
  // releasing at a count of zero ends the program.
  a.link->get_ref("test");
  a.link->id = 3;
  datum buf = encode(a);
  TestThing b;
  ASSERT_TRUE(decode_into(fixture::bytes(buf), b));
  EXPECT_TRUE(a.fieldsEqual(b));
  ASSERT_NE(nullptr, b.link);
  EXPECT_EQ(3, b.link->id);
  EXPECT_EQ(1, b.link->display_ref());
  // The decoded array has room for exactly the two values sent, although a fresh TestThing starts
  // with a different growth setting.
  EXPECT_EQ(2, b.values.max);
  EXPECT_EQ(TestMode::Drained, b.mode);
  // An unfilled object must differ, or the equality checks above would prove nothing.
  TestThing c;
  EXPECT_FALSE(a.fieldsEqual(c));
}

TEST(RoutingTest, EncodingMatchesTheFixture) {
  TestThing a;
  fill(a);
  std::string actual = fixture::bytes(encode(a));
  std::string expect =
      fixture::expect(kFixtures, "test_thing", actual,
                      "TestThing filled by fill(): type 9900, then (number, element) pairs, end 0");
  EXPECT_EQ(fixture::to_hex(expect), fixture::to_hex(actual));
  TestThing b;
  // Decodes the stored bytes, not the fresh ones, so data written earlier must stay readable. No
  // factory is needed because fill() leaves `link` null.
  ASSERT_TRUE(decode_into(expect, b));
  EXPECT_TRUE(a.fieldsEqual(b));
}

TEST(RoutingTest, ObjectLayoutIsTypeValuesAndEnd) {
  TestInner t;
  t.id = 7;
  t.host = "h";
  std::string bytes = fixture::bytes(encode(t));
  // The whole object takes 36 bytes: 4 for the type, 12 for the id, 16 for the host and 4 for the
  // end. The one-letter text is padded to a full word, and the explicit length 4 keeps the zero
  // bytes that a plain literal would lose.
  std::string expect = be32(kTestInnerType) + be32(TI_Id) + be32(VN_IntegerType) + be32(7) +
                       be32(TI_Host) + be32(VN_StringType) + be32(1) + std::string("h\0\0\0", 4) +
                       be32(VN_VarEndOfContext);
  EXPECT_EQ(fixture::to_hex(expect), fixture::to_hex(bytes));
}

TEST(RoutingTest, RoundTripOverASocketMakesObjectsThroughTheFactory) {
  Factories f;
  int fd[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
  VnStream out(fd[0]);
  VnStream in(fd[1]);
  TestThing a;
  fill(a);
  out.encode();
  // Writer and reader share one thread, so the record must be sent completely before reading
  // starts; otherwise the read below would wait forever.
  ASSERT_TRUE(routeElement(out, static_cast<Element*>(&a)) && out.endofrecord(1));
  in.decode();
  // A null pointer leaves nothing to decode into, so the type number 9900 at the front selects the
  // allocator that makes the object.
  Element* e = nullptr;
  ASSERT_TRUE(routeElement(in, e));
  auto* b = dynamic_cast<TestThing*>(e);
  ASSERT_NE(nullptr, b);
  EXPECT_TRUE(a.fieldsEqual(*b));
  Element::discard(b);
}

TEST(RoutingTest, UnknownValuesWithTypesAreSkipped) {
  Factories f;
  int before = TestInner::live;
  TestThingV2 newer;
  fill(newer);
  newer.extra = 12;
  std::string bytes = fixture::bytes(encode(newer));
  // An older reader skips the value it does not know.
  TestThing older;
  ASSERT_TRUE(decode_into(bytes, older));
  EXPECT_TRUE(static_cast<TestThing&>(newer).fieldsEqual(older));
  // An unknown value that is an object of a known type is read and dropped.
  TestInner obj;
  obj.id = 5;
  std::string inner = fixture::bytes(encode(obj));
  TestThing plain;
  std::string body = fixture::bytes(encode(plain));
  // Cuts off the last word, the end marker 0, so that more (number, element) pairs can follow.
  body.resize(body.size() - 4);  // open the end again
  // `inner` already begins with its own type number 9910, so it fits directly behind the unknown
  // number as a complete element. Skipping it works only because that type is registered; the next
  // test shows an unregistered type failing.
  std::string spliced = body + be32(777777) + inner + be32(VN_VarEndOfContext);
  TestThing target;
  ASSERT_TRUE(decode_into(spliced, target));
  // The dropped object is gone: what lives is `obj` and the inner member of
  // each of the four TestThings.
  EXPECT_EQ(before + 5, TestInner::live);
}

TEST(RoutingTest, MalformedInputFailsCleanly) {
  TestThing plain;
  std::string body = fixture::bytes(encode(plain));
  body.resize(body.size() - 4);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string deep;
  // Each pair opens another object inside the previous one and none is closed, giving 200 levels
  // that the reader must give up on without crashing.
  for (int i = 0; i < 200; ++i) deep += be32(777777) + be32(kTestThingType);
  // Most rows append one bad pair to a valid open body, so the failure comes from that pair and
  // not from the fields before it. The huge array claims 2147483647 integers, about 8 GB, but
  // supplies one; the count must not be believed before the data is there.
  const Case cases[] = {
      {"unknown number with an unknown type", body + be32(777777) + be32(55555) + be32(1) + be32(0)},
      {"unknown number with no element behind it", body + be32(777777) + be32(-3)},
      {"text where a number belongs", body + be32(TS_Number) + be32(VN_StringType) + be32(1) +
                                          std::string("a\0\0\0", 4) + be32(0)},
      {"object of the wrong type in a member", body + be32(TS_Inner) + be32(kTestThingType) + be32(0)},
      {"huge array count", body + be32(TS_Values) + be32(VN_IntArrayType) + be32(0x7fffffff) + be32(5)},
      {"huge text length", body + be32(TS_Name) + be32(VN_StringType) + be32(0x7ffffff0)},
      {"objects nested without end", body + deep},
      {"missing end", body},
      {"wrong object type", be32(kTestInnerType) + be32(0)},
  };
  Factories f;
  // Taken after `plain` exists, so its inner member is part of the baseline and a difference at
  // the end can only come from decoding.
  int before = TestInner::live;
  for (const auto& c : cases) {
    TestThing t;
    EXPECT_FALSE(decode_into(c.bytes, t)) << c.name;
  }
  EXPECT_EQ(before, TestInner::live);
}

TEST(RoutingTest, EveryTruncationOfTheFixtureFails) {
  TestThing a;
  fill(a);
  // With `link` set, the cuts also fall inside an object that the factory has just made, which
  // must be freed when decoding fails.
  a.link = new TestInner();
  a.link->get_ref("test");
  std::string bytes = fixture::bytes(encode(a));
  Factories f;
  int before = TestInner::live;
  // Starts with empty input and stops one byte short of the full message, the one length that
  // would succeed.
  for (size_t n = 0; n < bytes.size(); ++n) {
    TestThing t;
    EXPECT_FALSE(decode_into(bytes.substr(0, n), t)) << n;
  }
  EXPECT_EQ(before, TestInner::live);
}

TEST(RoutingTest, NumbersConvertBetweenIntegerKinds) {
  TestThing plain;
  std::string body = fixture::bytes(encode(plain));
  body.resize(body.size() - 4);
  // The body already carries both fields as 0, so the appended pairs also show that a later value
  // for the same number wins. The integer -2 must keep its sign when widened to long, and 3
  // becomes 3.0.
  std::string bytes = body + be32(TS_Big) + be32(VN_IntegerType) + be32(-2) + be32(TS_Ratio) +
                      be32(VN_IntegerType) + be32(3) + be32(0);
  TestThing t;
  ASSERT_TRUE(decode_into(bytes, t));
  EXPECT_EQ(-2, t.big);
  EXPECT_EQ(3.0, t.ratio);
}

TEST(RoutingTest, FieldsLeftOutForOlderPeers) {
  TestThing a;
  a.big = 9;
  std::string now = fixture::bytes(encode(a));
  // 199 is the highest version that TestThing::routeField() still treats as too old for `big`.
  std::string old = fixture::bytes(encode(a, 199));
  EXPECT_EQ(now.size(), old.size() + 16);  // number, type and 8 bytes
  TestThing b;
  ASSERT_TRUE(decode_into(old, b));
  // A field that was not sent keeps the receiver's default; the sender's 9 makes the loss visible.
  EXPECT_EQ(0, b.big);
}

TEST(RoutingTest, FetchInsertAndRouteVariable) {
  TestThing t;
  fill(t);
  Element* e = t.fetch(static_cast<VN_Specification>(TS_Number));
  ASSERT_NE(nullptr, e);
  int v = 0;
  EXPECT_TRUE(e->to_int(v));
  EXPECT_EQ(-5, v);
  // The caller has to deallocate what fetch() returns; a number without a field gives null
  // instead.
  e->deallocate();
  EXPECT_EQ(nullptr, t.fetch(static_cast<VN_Specification>(123)));

  EXPECT_EQ(1, t.insert(static_cast<VN_Specification>(TS_Name), Element::allocate_string("new")));
  EXPECT_STREQ("new", t.name.rep);
  // An integer does not fit a list field, so the answer is 0. The unknown number below answers 1,
  // so a result of 1 does not prove that a value was stored.
  EXPECT_EQ(0, t.insert(static_cast<VN_Specification>(TS_Values), Element::allocate_int(1)));
  EXPECT_EQ(1, t.insert(static_cast<VN_Specification>(424242), Element::allocate_int(1)));

  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    // Writes a bare pair of 12 bytes, without the object's type in front or an end marker behind.
    // The enclosing block destroys the stream before `buf` is read.
    ASSERT_TRUE(t.route_variable(out, static_cast<VN_Specification>(TS_Number)));
  }
  EXPECT_EQ(be32(TS_Number) + be32(VN_IntegerType) + be32(-5), fixture::bytes(buf));

  string text;
  TestInner in;
  in.id = 4;
  in.host = "n";
  in.dumpFields(text);
  // The test numbers are missing from the name table, so both fields print the fallback name; text
  // is quoted and entries are joined by "; ".
  EXPECT_STREQ("UNKNOWN SPECIFICATION = 4; UNKNOWN SPECIFICATION = \"n\"", text.rep);
}

TEST(RoutingTest, PointerFieldsHoldOneReference) {
  Factories f;
  int before = TestInner::live;
  {
    TestThing a;
    a.link = new TestInner();
    a.link->get_ref("test");
    a.link->id = 8;
    std::string bytes = fixture::bytes(encode(a));
    TestThing b;
    b.link = new TestInner();
    b.link->get_ref("test");
    TestInner* old = b.link;
    ASSERT_TRUE(decode_into(bytes, b));
    // Code that holds the old pointer stays valid, because an existing target is refilled and not
    // replaced.
    EXPECT_EQ(old, b.link);  // decoded in place
    EXPECT_EQ(8, b.link->id);
  }
  // Four TestInner objects lived in the block, two members and two linked ones; one reference too
  // many would leave one behind.
  EXPECT_EQ(before, TestInner::live);
}

TEST(RoutingTest, LastReleaseDeletes) {
  int before = TestInner::live;
  auto* t = new TestInner();
  EXPECT_EQ(1, t->get_ref("a"));
  EXPECT_EQ(2, t->get_ref("b"));
  EXPECT_EQ(1, t->rel_ref("b"));
  EXPECT_EQ(before + 1, TestInner::live);
  EXPECT_EQ(0, t->rel_ref("a"));
  EXPECT_EQ(before, TestInner::live);
}

TEST(RoutingTest, ReleaseBelowZeroEndsTheProgram) {
  // A new object starts at count 0, so its first release is already one too many. The statement
  // runs in a child process and leaves this process's `live` count alone.
  EXPECT_DEATH(
      {
        TestInner* t = new TestInner();
        t->rel_ref("nobody");
      },
      "");
}

TEST(RoutingTest, NamesOfNumbers) {
  EXPECT_STREQ("Integer", type_to_string(VN_IntegerType));
  EXPECT_STREQ("String", type_to_string(VN_StringType));
  EXPECT_STREQ("Step", type_to_string(VN_StepType));
  EXPECT_STREQ("VN_VarContextListItems", specification_name(VN_VarContextListItems));
  EXPECT_STREQ("UNKNOWN SPECIFICATION", specification_name(-42));
  EXPECT_EQ(5004, specification_number("VN_VarContextListLocate"));
  EXPECT_EQ(-1, specification_number("nothing"));
  Context c;
  EXPECT_STREQ("Context", c.type_name());
}

TEST(RoutingTest, NullElementsAndBasicElements) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    Element* none = nullptr;
    Element* i = Element::allocate_int(9);
    Element* s = Element::allocate_string("end");
    ASSERT_TRUE(routeElement(out, none) && routeElement(out, i) && routeElement(out, s));
    i->deallocate();
    s->deallocate();
  }
  // Literal type numbers pin the wire values even if the enumeration is changed. A null element is
  // the single word 0, and reading it back succeeds with a null pointer.
  EXPECT_EQ(be32(0) + be32(29) + be32(9) + be32(55) + be32(3) + std::string("end\0", 4),
            fixture::bytes(buf));
  VnStream in(buf, XDR_DECODE);
  Element* a = nullptr;
  Element* b = nullptr;
  Element* c = nullptr;
  ASSERT_TRUE(routeElement(in, a) && routeElement(in, b) && routeElement(in, c));
  EXPECT_EQ(nullptr, a);
  int v = 0;
  ASSERT_TRUE(b->to_int(v));
  EXPECT_EQ(9, v);
  string t;
  EXPECT_STREQ("end", c->to_string(t).rep);
  b->deallocate();
  c->deallocate();
}

// Values and objects take no part in expressions unless their class says so:
// every expression hook answers "no result" and copy() is the element itself.
TEST(RoutingTest, ElementsTakeNoPartInExpressionsByDefault) {
  Element* n = Element::allocate_int(4);
  TestThing thing;
  Vector<Context*> contexts(0, 5);
  for (Element* e : {n, static_cast<Element*>(&thing)}) {
    EXPECT_EQ(nullptr, e->arithmetic(n, static_cast<Operator>(0)));
    EXPECT_EQ(nullptr, e->logical(n, static_cast<Operator>(0)));
    EXPECT_EQ(nullptr, e->unary_plus());
    EXPECT_EQ(nullptr, e->unary_minus());
    EXPECT_EQ(nullptr, e->unary_not());
    EXPECT_EQ(nullptr, e->eval(contexts));
    ELEM* out = nullptr;
    EXPECT_EQ(0, e->to_ELEM(out));
    // Since copy() hands back the same pointer, the result must not be deallocated separately; `n`
    // is freed once, after the loop.
    EXPECT_EQ(e, e->copy());
  }
  n->deallocate();
}

// A limit whose kind a peer sent out of range (32774) is refused when it is
// read: the number is held in the kind's own int and checked, never taken
// for one of the kinds; a known kind is read with its labels.
TEST(RoutingTest, LimitKindsOutOfRangeAreRefused) {
  struct Case {
    int kind;
    bool read;
    // Kind 7 lies within the range but has no name, so it is read and labelled "unknown"; 20 is
    // just past the last kind, 19. The label of a refused row is not checked.
    const char* label;
  } cases[] = {{VnLimit::LIMIT_WALL_CLOCK, true, "wall_clock"}, {7, true, "unknown"}, {32774, false, ""},
               {-1, false, ""}, {20, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    VnLimit sent;
    // The cast puts a number into the sender that no enumerator has. encode() still expects
    // success, so the range check belongs to reading alone.
    sent.kind = static_cast<VnLimit::resource>(c.kind);
    sent.hard_limit = 60;
    std::string bytes = fixture::bytes(encode(sent));
    VnLimit got;
    EXPECT_EQ(decode_into(bytes, got) != 0, c.read);
    if (c.read) {
      EXPECT_EQ(std::string(got.nameLabel().c_str()), c.label);
    }
  }
}

}  // namespace
