// AttributedSetX: members with attributes in the normal and fast forms,
// refresh modes, references, host-name keys and malformed input.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/AttributedSetX.h"
#include "lib/util/HostName.h"
#include "lib/model/FieldTable.h"
#include "lib/model/tests/Fixture.h"

namespace {

const char* kFixtures = "lib/model/tests/fixtures";
constexpr int kHostType = 9930, kStateType = 9931;
constexpr int HO_Name = 994001, HO_Load = 994002, ST_State = 995001, ST_Text = 995002;

// The member type of the sets under test. It counts its live objects so that a test can detect
// leaks, and its static table plays the part of a daemon's own objects.
class TestHost : public Context {
 public:
  string name;
  int load = 0;
  // Returned by enableRoute; a test sets it to 0 to keep this member out of the encoding.
  int routable = 1;
  using Fields = FieldTable<Field<HO_Name, &TestHost::name>, Field<HO_Load, &TestHost::load>>;
  VN_ROUTABLE(TestHost, Context, kHostType)
  static int live;
  // Plain pointers without a reference of their own; a test that adds a host must keep it alive
  // while the table is in use.
  static std::vector<TestHost*> table;
  TestHost(const char* n = "", int l = 0) : name(n), load(l) { ++live; }
  ~TestHost() override { --live; }
  Element* key() override { return Element::allocate_string(name); }
  // Short and full host names match: "N2.example.com" is the same key as "n2". The tests of
  // duplicates and updates depend on this.
  int matches(Element* k) override {
    string t;
    k->to_string(t);
    return machineNameCompare(t, name) == 0;
  }
  int enableRoute() override { return routable; }
  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }
  // Answers the table's object with a reference added for the caller, who must release it. Null
  // for an unknown key makes the decoding of a set with locate on fail.
  static Context* locate(Element& k) {
    for (TestHost* h : table)
      if (h->matches(&k)) {
        h->get_ref("locate");
        return h;
      }
    return nullptr;
  }
  // Used when locate is off: the host starts with the key as its name and load 0, and its decoded
  // fields follow.
  static Context* allocate(Element& k) {
    string t;
    k.to_string(t);
    return new TestHost(t.rep);
  }
};
int TestHost::live = 0;
std::vector<TestHost*> TestHost::table;

// The attribute type. Its default state is 0, which is how the tests recognise an attribute that
// the set made by itself.
class TestState : public Context {
 public:
  int state = 0;
  string text;
  using Fields = FieldTable<Field<ST_State, &TestState::state>, Field<ST_Text, &TestState::text>>;
  VN_ROUTABLE(TestState, Context, kStateType)
  static int live;
  TestState(int s = 0, const char* t = "") : state(s), text(t) { ++live; }
  ~TestState() override { --live; }
  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }
};
int TestState::live = 0;

Context* makeHost() { return new TestHost(); }
Context* makeState() { return new TestState(); }

using Set = AttributedSetX<TestHost, TestState>;
using Contents = std::vector<std::tuple<std::string, int, int>>;  // name, load, state

// Created first in a test: it notes the live counts, installs both factories and empties the
// table. Sets and hosts usually sit in an inner block, so that they are gone before clean()
// compares the counts.
struct Env {
  int hosts, states;
  Env() : hosts(TestHost::live), states(TestState::live) {
    context_factory()->add_context_allocator(kHostType, makeHost);
    context_factory()->add_context_allocator(kStateType, makeState);
    // Drops pointers left by an earlier test, which may refer to a host on that test's finished
    // stack.
    TestHost::table.clear();
  }
  bool clean() const { return hosts == TestHost::live && states == TestState::live; }
};

// The set takes over both new objects. When it refuses a duplicate host it releases them too, so a
// refused add leaks nothing.
void add(Set& s, const char* name, int load, int state) {
  UiLink<TestHost>* c = nullptr;
  s.insert_last(*new TestHost(name, load), new TestState(state, "s"), c);
}

// Lists the members in list order. A missing attribute shows as -1, which keeps it apart from a
// default attribute with state 0.
Contents contents(Set& s) {
  Contents out;
  UiLink<TestHost>* c = nullptr;
  for (TestHost* h = s.next(c); h; h = s.next(c)) {
    TestState* a = s.attribute(c);
    out.emplace_back(h->name.rep, h->load, a ? a->state : -1);
  }
  return out;
}

// The refresh mode and the locate setting are put on the stream, not on the set, so one set can be
// encoded in several modes. The inner block ends the stream before the buffer is read.
std::string encode(Set& s, refresh_values mode, bool fast, int locate_setting = 2) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.refreshRoute(mode);
    out.routeListLocate(locate_setting);
    EXPECT_TRUE(fast ? s.routeFastPath(out) : s.route(out));
  }
  return fixture::bytes(buf);
}

// Returns the route's own result, so that callers can also expect failure. `after` receives the
// refresh mode that the stream holds once the set has been read.
int decode(Set& s, const std::string& bytes, bool fast, refresh_values* after = nullptr) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  int rc = fast ? s.routeFastPath(in) : s.route(in);
  if (after) *after = in.refreshRoute();
  return rc;
}

// Builds the big-endian four-byte form of XDR by hand, independent of the encoder under test: 2003
// is 0x7d3 and gives 00 00 07 d3.
std::string be32(int v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}

// Pins the bytes of each form against stored samples, then decodes the samples and not the fresh
// bytes, so that encoder and decoder are each held to the stored layout.
TEST(AttributedSetXTest, FixturesOfBothForms) {
  Env env;
  for (bool fast : {false, true}) {
    {
      Set sender;
      sender.locate = 0;  // the receiver makes hosts from their keys
      add(sender, "n1", 10, 1);
      add(sender, "n2", 20, 2);
      std::string bytes = encode(sender, CLEAR_LIST, fast);
      std::string expect = fixture::expect(
          kFixtures, fast ? "attributed_set_fast" : "attributed_set_normal", bytes,
          "AttributedSetX of hosts n1 (load 10, state 1) and n2 (load 20, state 2), CLEAR_LIST");
      EXPECT_EQ(fixture::to_hex(expect), fixture::to_hex(bytes));
      Set receiver;
      // This member must disappear, because the CLEAR_LIST mode travels with the set and empties
      // the receiver first.
      add(receiver, "old", 1, 1);
      ASSERT_TRUE(decode(receiver, expect, fast)) << fast;
      EXPECT_EQ(0, receiver.locate);  // the sender's flag
      EXPECT_EQ((Contents{{"n1", 10, 1}, {"n2", 20, 2}}), contents(receiver));
    }
    EXPECT_TRUE(env.clean());
  }
}

TEST(AttributedSetXTest, NormalFormLayoutAndRoundTrip) {
  Env env;
  {
    Set sender;
    sender.locate = 0;
    add(sender, "n1", 10, 1);
    std::string bytes = encode(sender, UPDATE_OR_APPEND, false);
    // The expected start is eleven words, 44 bytes: 2003 carries the locate flag (0), 2002 the
    // mode (1 for UPDATE_OR_APPEND), and 2001 opens the members. The first member is its key,
    // length 2 and "n1" padded with two zeros to a full word, followed by the type number of the
    // host.
    std::string head = be32(2003) + be32(29) + be32(0) + be32(2002) + be32(29) + be32(1) +
                       be32(2001) + be32(55) + be32(2) + std::string("n1\0\0", 4) + be32(kHostType);
    EXPECT_EQ(fixture::to_hex(head), fixture::to_hex(bytes.substr(0, head.size())));
    Set receiver;
    ASSERT_TRUE(decode(receiver, bytes, false));
    EXPECT_EQ(0, receiver.locate);
    EXPECT_EQ((Contents{{"n1", 10, 1}}), contents(receiver));
  }
  EXPECT_TRUE(env.clean());
}

// The receiver holds n1 and n2, the sender n2 and n9. CLEAR_LIST leaves only what was sent,
// UPDATE_OR_APPEND keeps n1 and adds n9, and UPDATE_ONLY keeps n1 and ignores n9. In each mode n2
// ends with load 22 and state 5.
TEST(AttributedSetXTest, RefreshModesInBothForms) {
  Env env;
  struct Case {
    refresh_values mode;
    Contents expect;
  };
  const Case cases[] = {
      {CLEAR_LIST, {{"n2", 22, 5}, {"n9", 99, 9}}},
      {UPDATE_OR_APPEND, {{"n1", 1, 1}, {"n2", 22, 5}, {"n9", 99, 9}}},
      {UPDATE_ONLY, {{"n1", 1, 1}, {"n2", 22, 5}}},
  };
  for (bool fast : {false, true}) {
    for (const auto& c : cases) {
      {
        Set sender;
        sender.locate = 0;
        add(sender, "N2.example.com", 22, 5);  // the same host as "n2"
        add(sender, "n9", 99, 9);
        std::string bytes = encode(sender, c.mode, fast);
        Set receiver;
        add(receiver, "n1", 1, 1);
        add(receiver, "n2", 2, 2);
        // Remembers the addresses of n2 and its attribute before decoding, to prove later that
        // they were updated and not replaced.
        UiLink<TestHost>* cur = nullptr;
        receiver.next(cur);
        TestHost* n2 = receiver.next(cur);
        TestState* n2state = receiver.attribute(cur);
        refresh_values after = CLEAR_LIST;
        ASSERT_TRUE(decode(receiver, bytes, fast, &after)) << fast << c.mode;
        Contents got = contents(receiver);
        // The name is a routed field, so n2 may now carry the sender's spelling. Putting the short
        // name back lets one table of expectations serve each mode.
        for (auto& [name, load, state] : got)
          if (name == "N2.example.com") name = "n2";
        EXPECT_EQ(c.expect, got) << fast << " mode " << c.mode;
        // After CLEAR_LIST the old objects are no longer members, so the remembered addresses are
        // compared only in the two updating modes.
        if (c.mode != CLEAR_LIST) {
          cur = nullptr;
          receiver.next(cur);
          EXPECT_EQ(n2, receiver.next(cur));  // updated in place, same position
          EXPECT_EQ(n2state, receiver.attribute(cur));
        }
        // The fast form leaves the received mode in the stream; the normal
        // form puts the outer one (a new stream's) back.
        EXPECT_EQ(fast ? c.mode : UPDATE_OR_APPEND, after);
      }
      EXPECT_TRUE(env.clean()) << fast << c.mode;
    }
  }
}

TEST(AttributedSetXTest, MembersAndReferences) {
  Env env;
  {
    Set s;
    UiLink<TestHost>* c = nullptr;
    auto* h = new TestHost("a");
    EXPECT_EQ(1, s.insert_last(*h, new TestState(1), c));
    UiLink<TestHost>* first = c;
    // The set holds the one reference to its member.
    EXPECT_EQ(1, h->display_ref());
    auto* dup = new TestHost("A.domain");
    // The test's own reference keeps the refused host alive, since it still serves as the key for
    // find below; rel_ref then deletes it.
    dup->get_ref("test");
    int states = TestState::live;
    EXPECT_EQ(0, s.insert_last(*dup, new TestState(2), c));  // same host: refused
    // A refusal leaves the cursor on the member that already has the key.
    EXPECT_EQ(first, c);
    EXPECT_EQ(states, TestState::live);  // the refused attribute is gone
    EXPECT_EQ(1, s.size());
    // Looking up "A.domain" finds the attribute given with "a", state 1, and not the refused one
    // with state 2.
    EXPECT_EQ(1, s.find(*dup)->state);
    dup->rel_ref("test");
    auto* b = new TestHost("b");
    EXPECT_EQ(1, s.insert_last(*b, c));  // default attribute
    EXPECT_EQ(0, s.lastAttribute()->state);
    // From null, next moves to "a". Deleting there moves the cursor back to the element before it,
    // and as "a" was first, that is null again.
    c = nullptr;
    s.next(c);
    s.delete_next(c);  // removes "a": its references go, so it is deleted
    EXPECT_EQ(1, s.size());
    EXPECT_EQ(nullptr, c);
    Set empty;
    EXPECT_EQ(nullptr, empty.lastAttribute());
    UiLink<TestHost>* none = nullptr;
    EXPECT_EQ(nullptr, empty.attribute(none));
  }
  EXPECT_TRUE(env.clean());
}

// A set keeps no member storage while it is empty: one never filled, one
// emptied by clearList and one emptied member by member answer and route
// alike, and each takes members again.
TEST(AttributedSetXTest, AnEmptiedSetIsANeverFilledOneAndFillsAgain) {
  Env env;
  {
    Set never, cleared, removed;
    add(cleared, "a", 1, 1);
    add(cleared, "b", 2, 2);
    cleared.clearList();
    add(removed, "a", 1, 1);
    UiLink<TestHost>* c = nullptr;
    removed.next(c);
    removed.delete_next(c);
    // Serves only as a key for find and delete_elem; no set takes this stack object.
    TestHost probe("a");
    for (Set* s : {&never, &cleared, &removed}) {
      EXPECT_EQ(0, s->size());
      EXPECT_EQ(nullptr, s->find(probe));
      EXPECT_EQ(nullptr, s->lastAttribute());
      UiLink<TestHost>* cur = nullptr;
      EXPECT_EQ(nullptr, s->next(cur));
      s->delete_elem(probe, cur);  // nothing there: nothing happens
      s->dump("empty");
      for (bool fast : {false, true})
        EXPECT_EQ(fixture::to_hex(encode(never, UPDATE_OR_APPEND, fast)),
                  fixture::to_hex(encode(*s, UPDATE_OR_APPEND, fast)));
    }
    cleared.clearList();  // twice: still empty
    add(cleared, "c", 3, 3);
    add(cleared, "C.domain", 4, 4);  // the same host: refused
    EXPECT_EQ((Contents{{"c", 3, 3}}), contents(cleared));
    cleared.locate = 0;  // the receiver makes its members
    Set copy;
    ASSERT_TRUE(decode(copy, encode(cleared, UPDATE_OR_APPEND, true), true));
    EXPECT_EQ((Contents{{"c", 3, 3}}), contents(copy));
  }
  EXPECT_TRUE(env.clean());
}

TEST(AttributedSetXTest, InsertFirstWithDefaultAttributeAndDump) {
  Env env;
  // The debug flags belong to the whole process, so they are saved here and put back at the end
  // for the tests that follow.
  unsigned long long saved = dprintf_debug_flags();
  {
    Set s;
    UiLink<TestHost>* c = nullptr;
    auto* a = new TestHost("a");
    auto* b = new TestHost("b");
    EXPECT_EQ(1, s.insert_last(*a, new TestState(7), c));
    EXPECT_EQ(1, s.insert_first(*b, c));
    UiLink<TestHost>* front = c;
    EXPECT_EQ(b, front->elem);
    EXPECT_EQ(0, s.find(*b)->state);  // a new default attribute
    auto* dup = new TestHost("A.domain");
    dup->get_ref("test");
    int states = TestState::live;
    EXPECT_EQ(0, s.insert_first(*dup, c));  // key present: refused
    EXPECT_EQ(a, c->elem);                  // cursor on the present member
    EXPECT_EQ(2, s.size());
    EXPECT_EQ(states, TestState::live);  // the new attribute is released again
    dup->rel_ref("test");
    UiLink<TestHost>* walk = nullptr;
    EXPECT_EQ(b, s.next(walk));  // b is first in list order

    dprintf_set_debug_flags(saved & ~D_FULLDEBUG);
    dprintf_capture_begin();
    s.dump("caller");
    EXPECT_EQ(dprintf_capture_end(), "");  // category off: nothing
    dprintf_set_debug_flags(saved | D_FULLDEBUG);
    dprintf_capture_begin();
    s.dump("caller");
    std::string out = dprintf_capture_end();
    // The set keeps its members in a hash table and in a list; after the refused insert both must
    // still count 2.
    EXPECT_NE(out.find("caller: AttributedSetX: Hashtable size=2; UiListSize=2\n"), std::string::npos) << out;
    size_t kb = out.find("\t\tKey(b) Object(");
    size_t ka = out.find("\t\tKey(a) Object(");
    ASSERT_NE(kb, std::string::npos) << out;
    ASSERT_NE(ka, std::string::npos) << out;
    // The dump follows list order: b was inserted at the front, so it comes before a.
    EXPECT_LT(kb, ka);
    EXPECT_NE(out.find("caller: AttributedSetX: Done\n"), std::string::npos);
  }
  dprintf_set_debug_flags(saved);
  EXPECT_TRUE(env.clean());
}

TEST(AttributedSetXTest, HiddenMembersAreNotSent) {
  Env env;
  Set s;
  s.locate = 0;
  add(s, "shown", 1, 1);
  add(s, "hidden", 2, 2);
  UiLink<TestHost>* c = nullptr;
  // The first next steps onto "shown"; the second answers "hidden", whose routing is then switched
  // off.
  s.next(c);
  s.next(c)->routable = 0;
  for (bool fast : {false, true}) {
    std::string bytes = encode(s, CLEAR_LIST, fast);
    // Searching the raw bytes shows that neither the key nor the object of the hidden member was
    // written.
    EXPECT_EQ(std::string::npos, bytes.find("hidden"));
    Set r;
    ASSERT_TRUE(decode(r, bytes, fast));
    EXPECT_EQ((Contents{{"shown", 1, 1}}), contents(r));
  }
}

TEST(AttributedSetXTest, LocateUsesTheDaemonsObjects) {
  Env env;
  TestHost own("n1", 0);
  // Stands for the table's reference. Without it, the release by a receiving set would be the last
  // one and would delete an object on the stack.
  own.get_ref("table");
  TestHost::table.push_back(&own);
  Set sender;  // locate 1 travels
  add(sender, "n1", 5, 3);
  for (bool fast : {false, true}) {
    std::string bytes = encode(sender, CLEAR_LIST, fast);
    {
      Set r;
      ASSERT_TRUE(decode(r, bytes, fast));
      UiLink<TestHost>* c = nullptr;
      // The member is the table's own object: the received load 5 is written into it, and its
      // count is 2, one for the table and one for the set. When the set is destroyed the count
      // falls back to 1.
      EXPECT_EQ(&own, r.next(c));
      EXPECT_EQ(5, own.load);
      EXPECT_EQ(2, own.display_ref());
    }
    EXPECT_EQ(1, own.display_ref());
    // A key that the table does not know fails the set.
    Set other;
    add(other, "unknown", 1, 1);
    std::string bad = encode(other, CLEAR_LIST, fast);
    Set r;
    EXPECT_FALSE(decode(r, bad, fast));
  }
}

// Rejected input must fail and also release whatever was built before the error, which the final
// count of live objects checks.
TEST(AttributedSetXTest, MalformedInputFailsCleanly) {
  Env env;
  {
    Set sender;
    // With locate off the hosts could be made from their keys, so a failure below comes from the
    // cut input and not from an unknown host.
    sender.locate = 0;
    add(sender, "n1", 10, 1);
    add(sender, "n2", 20, 2);
    for (bool fast : {false, true}) {
      std::string bytes = encode(sender, UPDATE_OR_APPEND, fast);
      // Tries each proper prefix, from no bytes to all but the last; none may pass as a complete
      // set.
      for (size_t n = 0; n < bytes.size(); ++n) {
        Set r;
        EXPECT_FALSE(decode(r, bytes.substr(0, n), fast)) << fast << " " << n;
      }
    }
    const std::string cases[] = {
        be32(2002) + be32(29) + be32(5) + be32(0),                             // bad mode
        be32(2003) + be32(29) + be32(0) + be32(2001) + be32(55) + be32(1) +   // object of the
            std::string("x\0\0\0", 4) + be32(kStateType) + be32(0),            // wrong type
    };
    for (const auto& c : cases) {
      Set r;
      EXPECT_FALSE(decode(r, c, false));
    }
  }
  EXPECT_TRUE(env.clean());
}

TEST(AttributedSetXTest, RepeatedKeyDecodesIntoTheOneMember) {
  Env env;
  {
    // Writes a text as XDR does: length, bytes, then zeros up to a multiple of four. "n1" gives 00
    // 00 00 02, the two letters and two zeros, 8 bytes in all.
    auto text = [](const char* t) {
      std::string s = be32(static_cast<int>(std::strlen(t))) + t;
      while (s.size() % 4) s += '\0';
      return s;
    };
    // One member in the fast form: the key and the host's type number, then the host's name and
    // load and the attribute's state and text, in fixed order and without field numbers.
    auto member = [&](int load, int state) {
      return be32(55) + text("n1") + be32(kHostType) + text("n1") + be32(load) + be32(state) +
             text("s");
    };
    // Built by hand because a set refuses a second "n1" and so could not encode this input. Locate
    // (0) and the mode come first; there is no member count, so a reserved key text marks the end.
    std::string fast = be32(0) + be32(CLEAR_LIST) + member(1, 1) + member(2, 2) + be32(55) +
                       text(".end of attributed list.");
    Set r;
    ASSERT_TRUE(decode(r, fast, true));
    // The second "n1" is read into the member made by the first: one member remains, with the
    // later values.
    EXPECT_EQ((Contents{{"n1", 2, 2}}), contents(r));
  }
  EXPECT_TRUE(env.clean());
}

// An object that carries a set under a number its older reader does not
// know: the reader skips the set.
constexpr int kCarrierType = 9932;
class Carrier : public Context {
 public:
  int n = 0;
  Set hosts;
  using Fields = FieldTable<Field<998001, &Carrier::n>, Field<998002, &Carrier::hosts>>;
  VN_ROUTABLE(Carrier, Context, kCarrierType)
};
// Has the same type number as Carrier but no field 998002, like a reader built before the set was
// added.
class OldCarrier : public Context {
 public:
  int n = 0;
  using Fields = FieldTable<Field<998001, &OldCarrier::n>>;
  VN_ROUTABLE(OldCarrier, Context, kCarrierType)
};

TEST(AttributedSetXTest, SetInsideAnObjectRoundTripsAndIsSkippedByOlderReaders) {
  Env env;
  {
    Carrier c;
    c.n = 6;
    c.hosts.locate = 0;
    add(c.hosts, "n1", 1, 2);
    // Declared outside the encoding block because two streams read it later, one for each kind of
    // reader.
    datum buf;
    {
      VnStream out(buf, XDR_ENCODE);
      ASSERT_TRUE(routeElement(out, static_cast<Element*>(&c)));
    }
    Carrier back;
    {
      VnStream in(buf, XDR_DECODE);
      ASSERT_TRUE(routeElement(in, static_cast<Element*>(&back)));
    }
    EXPECT_EQ((Contents{{"n1", 1, 2}}), contents(back.hosts));
    OldCarrier old;
    // Reads the same bytes again from the start. The route must succeed although nothing here
    // takes field 998002, so the decoder has to find the end of the set without knowing its class.
    VnStream in(buf, XDR_DECODE);
    ASSERT_TRUE(routeElement(in, static_cast<Element*>(&old)));
    EXPECT_EQ(6, old.n);
  }
  EXPECT_TRUE(env.clean());
}

}  // namespace
