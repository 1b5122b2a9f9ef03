// Tests of the linked list's cursor rules.
#include <gtest/gtest.h>

#include <vector>

#include "lib/util/UiList.h"

namespace {
struct Item {
  int v;
};

std::vector<int> walk(UiList<Item>& l) {
  std::vector<int> out;
  UiLink<Item>* c = nullptr;
  while (Item* i = l.next(c)) out.push_back(i->v);
  return out;
}
}  // namespace

TEST(UiList, NextWalksThenKeepsAnsweringNull) {
  UiList<Item> l;
  EXPECT_EQ(l.next(), nullptr);
  Item a{1}, b{2};
  l.insert_last(&a);
  l.insert_last(&b);
  l.get_cur() = nullptr;
  EXPECT_EQ(l.next(), &a);
  EXPECT_EQ(l.next(), &b);
  EXPECT_EQ(l.next(), nullptr);
  EXPECT_EQ(l.next(), nullptr);
  EXPECT_EQ(l.get_cur()->elem, &b);  // the cursor stays on the last link
}

TEST(UiList, DeleteNextAtEachPosition) {
  struct Case {
    int remove_index;  // of a three-element list
    std::vector<int> left;
    int cursor_after;  // value at the cursor afterwards, 0 for null
    int next_after;    // what next() answers afterwards, 0 for null
  } cases[] = {
      {0, {2, 3}, 0, 2},
      {1, {1, 3}, 1, 3},
      {2, {1, 2}, 2, 0},
  };
  for (const auto& c : cases) {
    Item it[3] = {{1}, {2}, {3}};
    UiList<Item> l;
    for (auto& i : it) l.insert_last(&i);
    UiLink<Item>* cur = nullptr;
    for (int k = 0; k <= c.remove_index; ++k) l.next(cur);
    l.delete_next(cur);
    EXPECT_EQ(walk(l), c.left) << c.remove_index;
    EXPECT_EQ(l.count, 2);
    EXPECT_EQ(cur ? cur->elem->v : 0, c.cursor_after) << c.remove_index;
    Item* n = l.next(cur);
    EXPECT_EQ(n ? n->v : 0, c.next_after) << c.remove_index;
  }
  // The only link: the list empties and the cursor becomes null.
  Item only{9};
  UiList<Item> l;
  UiLink<Item>* cur = nullptr;
  l.insert_last(&only, cur);
  l.delete_next(cur);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(l.listFirst, nullptr);
  EXPECT_EQ(l.listLast, nullptr);
  l.delete_next(cur);  // null cursor: nothing happens
  EXPECT_EQ(l.count, 0);
}

TEST(UiList, DeleteElemAndDeleteFirst) {
  Item it[3] = {{1}, {2}, {3}};
  UiList<Item> l;
  for (auto& i : it) l.insert_last(&i);
  Item stranger{7};
  UiLink<Item>* cur = nullptr;
  EXPECT_EQ(l.delete_elem(&stranger, cur), nullptr);
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(cur->elem, &it[2]);  // left on the last link
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(l.delete_elem(&it[1], cur), &it[1]);
  EXPECT_EQ(cur->elem, &it[0]);
  EXPECT_EQ(walk(l), (std::vector<int>{1, 3}));
  EXPECT_EQ(l.delete_first(), &it[0]);
  EXPECT_EQ(l.delete_first(), &it[2]);
  EXPECT_EQ(l.delete_first(), nullptr);
  UiList<Item> empty;
  cur = reinterpret_cast<UiLink<Item>*>(&stranger);
  EXPECT_EQ(empty.delete_elem(&stranger, cur), nullptr);
  EXPECT_EQ(cur, nullptr);

  // A link holding null ends the search there.
  UiList<Item> withnull;
  withnull.insert_last(nullptr);
  withnull.insert_last(&it[0]);
  EXPECT_EQ(withnull.delete_elem(&it[0], cur), nullptr);
  EXPECT_EQ(cur, withnull.listFirst);
  EXPECT_EQ(withnull.count, 2);
}

TEST(UiList, InsertFirstDeleteLastAndDestroyLeavesObjects) {
  auto* a = new Item{1};
  auto* b = new Item{2};
  {
    UiList<Item> l;
    l.insert_last(a);
    l.insert_first(b);
    EXPECT_EQ(walk(l), (std::vector<int>{2, 1}));
    EXPECT_EQ(l.delete_last(), a);
    EXPECT_EQ(l.get_cur(), l.listLast);
    l.insert_last(a);
    l.destroy();
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(l.get_cur(), nullptr);
    l.insert_last(a);
  }  // the destructor frees links only
  EXPECT_EQ(a->v, 1);
  EXPECT_EQ(b->v, 2);
  delete a;
  delete b;
}

TEST(UiList, InternalCursorDeleteNextAndDeleteElemOfStarters) {
  struct Case {
    int cursor_at;            // position of the internal cursor (0-based)
    std::vector<int> left;    // values left
    int cursor_after;         // value under the cursor afterwards, -1: cleared
  } cases[] = {
      {0, {2, 3}, -1},  // the first link: cursor cleared
      {1, {1, 3}, 1},   // a middle link: back to the previous one
      {2, {1, 2}, 2},   // the last link: on the new last link
  };
  for (const Case& c : cases) {
    UiList<Item> l;
    Item a{1}, b{2}, d{3};
    l.insert_last(&a);
    l.insert_last(&b);
    l.insert_last(&d);
    l.get_cur() = nullptr;
    for (int i = 0; i <= c.cursor_at; ++i) l.next();
    l.delete_next();
    EXPECT_EQ(walk(l), c.left) << c.cursor_at;
    if (c.cursor_after < 0) {
      EXPECT_EQ(l.get_cur(), nullptr);
    } else {
      ASSERT_NE(l.get_cur(), nullptr);
      EXPECT_EQ(l.get_cur()->elem->v, c.cursor_after);
    }
  }
  UiList<Item> empty;
  empty.delete_next();  // unset cursor: nothing
  EXPECT_EQ(empty.number(), 0);

  // delete_elem removes only the first occurrence; an absent one changes nothing.
  UiList<Item> l;
  Item x{1}, y{2}, z{9};
  l.insert_last(&x);
  l.insert_last(&y);
  l.insert_last(&x);
  EXPECT_EQ(l.delete_elem(&x), &x);
  EXPECT_EQ(walk(l), (std::vector<int>{2, 1}));
  EXPECT_EQ(l.delete_elem(&z), nullptr);
  EXPECT_EQ(walk(l), (std::vector<int>{2, 1}));
  EXPECT_EQ(l.delete_last(), &x);
  EXPECT_EQ(l.get_cur()->elem, &y);
  EXPECT_EQ(l.delete_last(), &y);
  EXPECT_EQ(l.delete_last(), nullptr);
}

TEST(UiList, DestroyWithCursorClearsTheCallersCursor) {
  UiList<Item> l;
  Item a{1}, b{2};
  l.insert_last(&a);
  UiLink<Item>* mine = nullptr;
  l.insert_last(&b, mine);
  ASSERT_NE(mine, nullptr);
  l.destroy(mine);
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(l.number(), 0);
  EXPECT_EQ(l.first(), nullptr);
  EXPECT_EQ(a.v, 1);  // the objects stay
}
