// ContextList: the normal and fast forms under each refresh mode, the rules
// for older peers, ownership and references, and malformed input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/model/ContextList.h"
#include "lib/model/FieldTable.h"
#include "lib/model/tests/Fixture.h"

namespace {

const char* kFixtures = "lib/model/tests/fixtures";
constexpr int kItemType = 9920;
constexpr int IT_Id = 992001, IT_Name = 992002;

// Member type for the lists under test. The constructor and destructor keep `live` equal to the
// number of existing items, so a test that compares it before and after catches both a leak and a
// double delete.
class ListItem : public Context {
 public:
  int id = 0;
  string name;
  // Answered by enableRoute(); an item with 0 here is left out when its list is encoded.
  int routable = 1;
  using Fields = FieldTable<Field<IT_Id, &ListItem::id>, Field<IT_Name, &ListItem::name>>;
  VN_ROUTABLE(ListItem, Context, kItemType)

  static int live;
  static std::vector<ListItem*> table;  // the "daemon's own" objects
  static int allocations;
  ListItem(int i = 0, const char* n = "") : id(i), name(n) { ++live; }
  ~ListItem() override { --live; }

  Element* key() override { return Element::allocate_int(id); }
  int matches(Element* k) override {
    int v = 0;
    return k->to_int(v) && v == id;
  }
  int enableRoute() override { return routable; }
  int routeFastPath(VnStream& s) override { return Fields::routeFast(*this, s); }
  // Scans the table for an item whose id equals the key and takes a reference for the caller, so a
  // list that later releases the item gives back only its own count.
  static Context* locate(Element& k) {
    for (ListItem* t : table)
      if (t->matches(&k)) {
        t->get_ref("locate");
        return t;
      }
    return nullptr;
  }
  // Counts its calls, which lets a test tell items made here from items made by makeItem. The name
  // "allocated" shows up in the contents only if decoding fails to overwrite it.
  static Context* allocate(Element& k) {
    ++allocations;
    int v = 0;
    k.to_int(v);
    return new ListItem(v, "allocated");
  }
};
int ListItem::live = 0;
std::vector<ListItem*> ListItem::table;
int ListItem::allocations = 0;

Context* makeItem() { return new ListItem(); }

// Each test builds one first. `live` is not reset here, so tests compare it with a value they took
// themselves.
struct Env {
  Env() {
    context_factory()->add_context_allocator(kItemType, makeItem);
    // A test may leave pointers to its own stack objects in the table; they dangle once that test
    // returns, so they have to go before the next locate.
    ListItem::table.clear();
    ListItem::allocations = 0;
  }
};

using List = ContextList<ListItem>;

// The items carry no reference of the test's own: the list owns them and deletes them when it lets
// go.
void fill(List& l, std::initializer_list<std::pair<int, const char*>> items) {
  for (auto& [i, n] : items) l.insert_last(new ListItem(i, n));
}

// A null cursor starts next() at the first member; each call moves the cursor on until null ends
// the walk.
std::vector<std::pair<int, std::string>> contents(List& l) {
  std::vector<std::pair<int, std::string>> out;
  UiLink<ListItem>* c = nullptr;
  for (ListItem* m = l.next(c); m; m = l.next(c)) out.emplace_back(m->id, m->name.rep);
  return out;
}

// With the default peer of -1 the list is written as for the newest peers. The flush comes before
// the return because callers read the buffer directly.
datum encode(List& l, refresh_values mode, int peer = -1, bool fast = false) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.refreshRoute(mode);
  out.peerVersion(peer);
  EXPECT_TRUE(fast ? l.routeFastPath(out) : l.route(out));
  out.xdrbuf_flush();
  return buf;
}

// Returns the route's own answer, 0 on failure. `after` receives the refresh mode left in the
// stream, which differs between the two forms.
int decode(List& l, const std::string& bytes, int peer = -1, bool fast = false,
           refresh_values* after = nullptr) {
  datum buf(bytes.data(), static_cast<int>(bytes.size()));
  VnStream in(buf, XDR_DECODE);
  in.peerVersion(peer);
  int rc = fast ? l.routeFastPath(in) : l.route(in);
  if (after) *after = in.refreshRoute();
  return rc;
}

// Most significant byte first: 5004 is 0x138c and becomes 00 00 13 8c.
std::string be32(int v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}
std::string int_el(int v) { return be32(29) + be32(v); }
// The text has 21 characters and is padded with three NULs to 24, a multiple of four. The explicit
// length is needed because a plain C string would stop at the first NUL.
std::string end_el() { return be32(55) + be32(21) + std::string(".end of context list.\0\0\0", 24); }

using Contents = std::vector<std::pair<int, std::string>>;

TEST(ContextListTest, NormalFormUnderEachRefreshMode) {
  Env env;
  struct Case {
    refresh_values mode;
    const char* fixture;
    Contents expect;
  };
  // The receiver starts with 1 and 3, the sender has 1 and 2. Clearing leaves just the sender's
  // items; update-or-append renames 1, keeps 3 and puts 2 at the end; update-only renames 1, keeps
  // 3 and drops 2.
  const Case cases[] = {
      {CLEAR_LIST, "context_list_clear", {{1, "one"}, {2, "two"}}},
      {UPDATE_OR_APPEND, "context_list_update_or_append", {{1, "one"}, {3, "old3"}, {2, "two"}}},
      {UPDATE_ONLY, "context_list_update_only", {{1, "one"}, {3, "old3"}}},
  };
  for (const auto& c : cases) {
    int before = ListItem::live;
    {
      // Both lists live in this inner block, so their items are gone before the live count is
      // compared.
      List sender;
      fill(sender, {{1, "one"}, {2, "two"}});
      std::string bytes = fixture::bytes(encode(sender, c.mode));
      std::string expect = fixture::expect(kFixtures, c.fixture, bytes,
                                           "ContextList of items 1 \"one\", 2 \"two\" (normal form)");
      EXPECT_EQ(fixture::to_hex(expect), fixture::to_hex(bytes)) << c.fixture;

      List receiver;
      fill(receiver, {{1, "old1"}, {3, "old3"}});
      ListItem* first = receiver.first();
      // Reads the bytes fixture::expect returned, not the ones just encoded, so the reader is held
      // to the recorded form too.
      ASSERT_TRUE(decode(receiver, expect)) << c.fixture;
      EXPECT_EQ(c.expect, contents(receiver)) << c.fixture;
      if (c.mode != CLEAR_LIST) {
        EXPECT_EQ(first, receiver.first());  // updated in place
      }
    }
    EXPECT_EQ(before, ListItem::live) << c.fixture;  // nothing leaked, nothing dropped twice
  }
}

TEST(ContextListTest, NormalFormLayout) {
  Env env;
  List l;
  fill(l, {{4, "x"}});
  l.donotLocate();
  std::string bytes = fixture::bytes(encode(l, UPDATE_OR_APPEND));
  // One member: its type, the id as an integer element, the name as a string element of length 1
  // padded to four bytes, and a 0 that ends the object.
  std::string member = be32(kItemType) + be32(IT_Id) + int_el(4) + be32(IT_Name) + be32(55) +
                       be32(1) + std::string("x\0\0\0", 4) + be32(0);
  // Specification numbers run downwards: 5004 with the locate flag (0 after donotLocate), 5003,
  // 5002 with the refresh mode, then 5001 with the members. Each member is preceded by its key,
  // here 4; the end string closes the members and a last 0 closes the list.
  std::string expect = be32(5004) + int_el(0) + be32(5003) + int_el(1) + be32(5002) +
                       int_el(1) + be32(5001) + int_el(4) + member + end_el() + be32(0);
  EXPECT_EQ(fixture::to_hex(expect), fixture::to_hex(bytes));
}

TEST(ContextListTest, EmptyListClearsTheReceiver) {
  Env env;
  int before = ListItem::live;
  List empty;
  // The mode travels even when there are no members, which is what lets an empty list empty the
  // other side.
  std::string bytes = fixture::bytes(encode(empty, CLEAR_LIST));
  List receiver;
  fill(receiver, {{1, "a"}, {2, "b"}});
  ASSERT_TRUE(decode(receiver, bytes));
  EXPECT_EQ(0, receiver.size());
  EXPECT_EQ(before, ListItem::live);
}

TEST(ContextListTest, PeerVersionsChooseTheForm) {
  Env env;
  struct Case {
    int peer;
    bool fast;
    std::string head;  // what the encoding starts with
    bool end_string;
  };
  // Two version limits are tried from both sides. Below 100 the locate flag is not sent: the
  // normal form then starts at 5003 and the fast form is one word shorter. Below 200 the fast form
  // sends a member count in place of the end string. That count is 2 although the list holds three
  // items, since the hidden one is not routed.
  const Case cases[] = {
      {-1, false, be32(5004), true},
      {231, false, be32(5004), true},
      {100, false, be32(5004), true},
      {99, false, be32(5003), true},
      {-1, true, be32(1) + be32(1) + be32(1) + int_el(1), true},
      {200, true, be32(1) + be32(1) + be32(1) + int_el(1), true},
      {199, true, be32(1) + be32(1) + be32(1) + be32(2) + int_el(1), false},
      {100, true, be32(1) + be32(1) + be32(1) + be32(2) + int_el(1), false},
      {99, true, be32(1) + be32(1) + be32(2) + int_el(1), false},
  };
  for (const auto& c : cases) {
    List l;
    fill(l, {{1, "one"}, {2, "two"}});
    ListItem hidden(5, "hidden");
    hidden.routable = 0;
    hidden.get_ref("stack");  // the list's release never deletes it
    l.insert_last(&hidden);
    std::string bytes = fixture::bytes(encode(l, UPDATE_OR_APPEND, c.peer, c.fast));
    EXPECT_EQ(fixture::to_hex(c.head), fixture::to_hex(bytes.substr(0, c.head.size())))
        << c.peer << (c.fast ? " fast" : " normal");
    bool has_end = bytes.find(".end of context list.") != std::string::npos;
    EXPECT_EQ(c.end_string, has_end) << c.peer;
    List back;
    // 7 is neither 0 nor 1, so it survives only if nothing was decoded into the flag.
    back.locate = 7;  // kept where the peer sends no locate flag
    ASSERT_TRUE(decode(back, bytes, c.peer, c.fast)) << c.peer;
    EXPECT_EQ((Contents{{1, "one"}, {2, "two"}}), contents(back)) << c.peer;
    EXPECT_EQ(c.peer == 99 ? 7 : 1, back.locate) << c.peer << (c.fast ? " fast" : " normal");
    // `hidden` is declared after `l` and so is destroyed first; it has to leave the list before
    // that, or the list would release a dead object.
    l.delete_elem(&hidden, l.list.get_cur());
  }
}

TEST(ContextListTest, FlagSettingsOnTheStream) {
  Env env;
  struct Case {
    int setting;
    int own;
    int sent;
  };
  // Setting 0 sends 0 and 1 sends 1 whatever the list holds; 2 sends the list's own flag; 5 acts
  // like 1, turning an own flag of 0 into a sent 1.
  const Case cases[] = {{0, 1, 0}, {1, 0, 1}, {2, 0, 0}, {2, 1, 1}, {5, 0, 1}};
  for (const auto& c : cases) {
    List l;
    l.locate = c.own;
    datum buf;
    {
      // There is no explicit flush here, so the stream's scope ends before the buffer is read.
      VnStream out(buf, XDR_ENCODE);
      out.routeListLocate(c.setting);
      ASSERT_TRUE(l.route(out));
    }
    std::string bytes = fixture::bytes(buf);
    // Twelve bytes cover the four of 5004 and the eight of its integer element.
    EXPECT_EQ(fixture::to_hex(be32(5004) + int_el(c.sent)),
              fixture::to_hex(bytes.substr(0, 12)))
        << c.setting << "/" << c.own;
    List back;
    back.locate = 7;
    ASSERT_TRUE(decode(back, bytes));
    EXPECT_EQ(c.sent, back.locate);
  }
  // No 5004 from the sender: the receiver keeps its own locate.
  List l;
  std::string bytes = fixture::bytes(encode(l, UPDATE_OR_APPEND, 99));
  List back;
  back.locate = 0;
  ASSERT_TRUE(decode(back, bytes));
  EXPECT_EQ(0, back.locate);
}

TEST(ContextListTest, LocateFindsTheDaemonsObjectAndAllocateMakesOne) {
  Env env;
  ListItem own(2, "mine");
  // This count stands for the table. Without it the list's release would be the last one and would
  // delete a stack object.
  own.get_ref("table");
  ListItem::table.push_back(&own);
  List sender;
  fill(sender, {{2, "sent"}, {9, "new"}});
  std::string bytes = fixture::bytes(encode(sender, CLEAR_LIST));
  {
    List receiver;  // locate 1 is sent by the sender's own flag
    ASSERT_TRUE(decode(receiver, bytes));
    EXPECT_EQ(&own, receiver.first());
    EXPECT_STREQ("sent", own.name.rep);  // decoded into the daemon's object
    EXPECT_EQ(2, own.display_ref());      // the table's and the list's
    // Item 9 is not in the table, yet allocate was not called for it either: with locate on, a
    // miss is filled some other way.
    EXPECT_EQ(0, ListItem::allocations);
    EXPECT_EQ((Contents{{2, "sent"}, {9, "new"}}), contents(receiver));
    receiver.notOwner();
  }
  // The list's reference is gone and the table's remains.
  EXPECT_EQ(1, own.display_ref());
  sender.donotLocate();
  bytes = fixture::bytes(encode(sender, CLEAR_LIST));
  List receiver;
  ASSERT_TRUE(decode(receiver, bytes));
  // The sender's flag of 0 travels with the list, so both items are allocated, even 2, which the
  // table still holds.
  EXPECT_EQ(2, ListItem::allocations);
  EXPECT_NE(&own, receiver.first());
}

TEST(ContextListTest, FastFormFixtureAndModes) {
  Env env;
  List sender;
  fill(sender, {{1, "one"}, {2, "two"}});
  std::string bytes = fixture::bytes(encode(sender, UPDATE_ONLY, -1, true));
  std::string expect = fixture::expect(kFixtures, "context_list_fast", bytes,
                                       "ContextList of items 1, 2 (fast form, UPDATE_ONLY)");
  EXPECT_EQ(fixture::to_hex(expect), fixture::to_hex(bytes));
  int before = ListItem::live;
  List receiver;
  fill(receiver, {{1, "old"}});
  refresh_values after = CLEAR_LIST;
  ASSERT_TRUE(decode(receiver, expect, -1, true, &after));
  // Item 2 has no match in the receiver, so UPDATE_ONLY reads it and drops it.
  EXPECT_EQ((Contents{{1, "one"}}), contents(receiver));
  EXPECT_EQ(UPDATE_ONLY, after);  // the fast form leaves the mode in the stream
  EXPECT_EQ(before + 1, ListItem::live);
  // The normal form puts the enclosing mode back.
  std::string normal = fixture::bytes(encode(sender, UPDATE_ONLY));
  List r2;
  after = CLEAR_LIST;
  datum buf(normal.data(), static_cast<int>(normal.size()));
  VnStream in(buf, XDR_DECODE);
  // The stream starts in CLEAR_LIST while the bytes carry UPDATE_ONLY; the list must use its own
  // mode and then restore the stream's.
  in.refreshRoute(CLEAR_LIST);
  ASSERT_TRUE(r2.route(in));
  EXPECT_EQ(CLEAR_LIST, in.refreshRoute());
}

TEST(ContextListTest, OldPeerCountOfZeroWithClearEmptiesTheList) {
  Env env;
  // Peer 150 lies between the two limits, so the words are locate, owner, mode and a count, with
  // no end string.
  std::string bytes = be32(1) + be32(1) + be32(CLEAR_LIST) + be32(0);
  List receiver;
  fill(receiver, {{1, "a"}});
  ASSERT_TRUE(decode(receiver, bytes, 150, true));
  EXPECT_EQ(0, receiver.size());
}

TEST(ContextListTest, FetchInsertAndMembership) {
  Env env;
  List l;
  EXPECT_EQ(nullptr, l.fetch(VN_VarContextListRefreshRoute));
  Element* e = l.fetch(VN_VarContextListOwner);
  int v = 0;
  ASSERT_TRUE(e && e->to_int(v));
  EXPECT_EQ(1, v);
  // A fetched element belongs to the caller, who gives it back.
  e->deallocate();
  EXPECT_EQ(1, l.insert(VN_VarContextListOwner, Element::allocate_int(0)));
  EXPECT_EQ(0, l.owner);
  EXPECT_EQ(1, l.insert(VN_VarAttributedListItems, Element::allocate_int(0)));
  // Members cannot be set through insert(); trying it ends the process.
  EXPECT_DEATH(l.insert(VN_VarContextListItems, Element::allocate_int(0)), "");

  List owning;
  auto* m = new ListItem(1, "m");
  // The test's own reference keeps `m` alive after delete_elem, so the count can go from 2 to 1
  // and still be read.
  m->get_ref("test");
  owning.insert_last(m);
  EXPECT_EQ(2, m->display_ref());
  UiLink<ListItem>* c = nullptr;
  owning.delete_elem(m, c);
  EXPECT_EQ(0, owning.size());
  EXPECT_EQ(1, m->display_ref());  // released, not deleted
  m->rel_ref("test");
}

TEST(ContextListTest, MalformedInputFailsCleanly) {
  Env env;
  List sender;
  fill(sender, {{1, "one"}, {2, "two"}});
  std::string normal = fixture::bytes(encode(sender, UPDATE_OR_APPEND));
  std::string fast = fixture::bytes(encode(sender, UPDATE_OR_APPEND, -1, true));
  int before = ListItem::live;
  // Every proper prefix, the empty one included, must be refused: a cut list never passes for a
  // shorter one. Each turn uses a fresh receiver, so members decoded before the cut are released
  // with it.
  for (size_t n = 0; n < normal.size(); ++n) {
    List r;
    EXPECT_FALSE(decode(r, normal.substr(0, n))) << n;
  }
  for (size_t n = 0; n < fast.size(); ++n) {
    List r;
    EXPECT_FALSE(decode(r, fast.substr(0, n), -1, true)) << n;
  }
  struct Case {
    const char* name;
    std::string bytes;
    int peer;
    bool fast;
  };
  // Each entry breaks one thing. The fast modes and counts sit by position: 9 is in the third
  // word, where the mode goes, and 0x7fffffff in the fourth, where a peer below 200 sends its
  // count, with no member behind it.
  const Case cases[] = {
      {"bad refresh mode", be32(5002) + int_el(7) + be32(0), -1, false},
      {"refresh mode not a number", be32(5002) + be32(0) + be32(0), -1, false},
      {"member of an unknown type", be32(5001) + int_el(1) + be32(4444) + be32(0), -1, false},
      {"member of another class", be32(5001) + int_el(1) + be32(17) + be32(0), -1, false},
      {"fast member of an unknown type", be32(1) + be32(1) + be32(1) + int_el(1) + be32(4444), -1, true},
      {"old peer's huge count", be32(1) + be32(1) + be32(1) + be32(0x7fffffff), 150, true},
      {"bad fast mode", be32(1) + be32(1) + be32(9), -1, true},
  };
  for (const auto& c : cases) {
    List r;
    EXPECT_FALSE(decode(r, c.bytes, c.peer, c.fast)) << c.name;
  }
  // Members read before a failure must have been freed as well.
  EXPECT_EQ(before, ListItem::live);
}

// A list held by value inside another routable object.
constexpr int kHolderType = 9921;
class Holder : public Context {
 public:
  int n = 0;
  // Routed as an ordinary field, so the list's closing 0 must end only the list and leave the
  // holder's own end to be read.
  List items;
  using Fields = FieldTable<Field<993001, &Holder::n>, Field<993002, &Holder::items>>;
  VN_ROUTABLE(Holder, Context, kHolderType)
};

TEST(ContextListTest, ListInsideAnObjectRoundTrips) {
  Env env;
  Holder h;
  h.n = 3;
  fill(h.items, {{7, "seven"}});
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    ASSERT_TRUE(routeElement(out, static_cast<Element*>(&h)));
  }
  Holder back;
  VnStream in(buf, XDR_DECODE);
  // Decodes into the existing object, whose list starts empty.
  ASSERT_TRUE(routeElement(in, static_cast<Element*>(&back)));
  EXPECT_EQ(3, back.n);
  EXPECT_EQ((Contents{{7, "seven"}}), contents(back.items));
}

// An older Holder that knows only `n`: the list it does not know is skipped.
class OldHolder : public Context {
 public:
  int n = 0;
  using Fields = FieldTable<Field<993001, &OldHolder::n>>;
  // Shares the type number and the number of `n` with Holder, so it accepts a Holder's bytes.
  VN_ROUTABLE(OldHolder, Context, kHolderType)
};

TEST(ContextListTest, UnknownListValueIsSkipped) {
  Env env;
  int before = ListItem::live;
  {
    Holder h;
    h.n = 4;
    fill(h.items, {{1, "a"}, {2, "b"}});
    datum buf;
    {
      VnStream out(buf, XDR_ENCODE);
      ASSERT_TRUE(routeElement(out, static_cast<Element*>(&h)));
    }
    OldHolder old;
    VnStream in(buf, XDR_DECODE);
    // The whole nested list, members included, has to be consumed for the holder's end to be
    // found.
    ASSERT_TRUE(routeElement(in, static_cast<Element*>(&old)));
    EXPECT_EQ(4, old.n);
  }
  // The inner block has ended, so items still alive here could only be ones left over from
  // skipping the list.
  EXPECT_EQ(before, ListItem::live);
}

}  // namespace
