// Tests of the system's string: inline/heap switching, joining, cutting and
// the plain character helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/util/String.h"

namespace {

// Checks the string class, which keeps up to 23 characters inside the object and longer text on
// the heap; this helper tells the two apart by whether `rep` points at the object's own buffer.
// The first tests move text across that limit by construction, assignment and appending, and the
// next ones join, search, cut and replace. The rest cover the plain character helpers, host-name
// comparison and joining an array of strings.
bool inline_text(const string& s) { return s.rep == s.fixed_rep; }

}  // namespace

TEST(String, TwentyThreeCharactersStayInsideTwentyFourGoToHeap) {
  struct Case {
    int n;
    bool inside;
  } cases[] = {{0, true}, {1, true}, {22, true}, {23, true}, {24, false}, {25, false}, {200, false}};
  for (const auto& c : cases) {
    std::string src(c.n, 'x');
    string s(src.c_str());
    EXPECT_EQ(s.len, c.n);
    EXPECT_EQ(inline_text(s), c.inside) << c.n;
    EXPECT_STREQ(s.rep, src.c_str());
    string copy(s);
    EXPECT_EQ(inline_text(copy), c.inside) << c.n;
    // A copied `rep` pointer would lead into the other object's buffer or share its heap array, so
    // each string must have its own.
    EXPECT_NE(copy.rep, s.rep);
    EXPECT_STREQ(copy.rep, src.c_str());
  }
}

TEST(String, EmptyTextIsPrintableAndInline) {
  string s;
  ASSERT_NE(s.rep, nullptr);
  EXPECT_STREQ(s.rep, "");
  EXPECT_EQ(s.len, 0);
  // The cast picks the const char* constructor; a null text becomes an empty string and not a null
  // `rep`.
  string n(static_cast<const char*>(nullptr));
  EXPECT_STREQ(n.rep, "");
  s = "abc";
  s.clear();
  EXPECT_STREQ(s.rep, "");
  EXPECT_TRUE(inline_text(s));
}

TEST(String, LongToShortAndBackLeavesNoHeapBehind) {
  // ASan builds prove that no heap array is lost or released twice.
  string s("short");
  s = "a text that is well past twenty-three characters";
  EXPECT_FALSE(inline_text(s));
  s = "short again";
  EXPECT_TRUE(inline_text(s));
  EXPECT_STREQ(s.rep, "short again");
  s = string(std::string(100, 'y').c_str());
  string t("tiny");
  // Inline to heap, then heap over heap, then back to inline: each assignment has to deal with the
  // array held before.
  t = s;
  s = t;  // long over long
  EXPECT_EQ(s.len, 100);
  t = "x";
  EXPECT_TRUE(inline_text(t));
}

TEST(String, GrowingByAppendCrossesTheBoundaryOnce) {
  string s;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    s += static_cast<char>('a' + i % 26);
    want += static_cast<char>('a' + i % 26);
    ASSERT_EQ(s.len, i + 1);
    // At i = 22 the length is 23 and still inline; at i = 23 it is 24 and on the heap.
    ASSERT_EQ(inline_text(s), s.len <= 23);
    ASSERT_STREQ(s.rep, want.c_str());
  }
  // The text being read belongs to the string that grows, so it must stay valid until it is
  // copied: 300 characters become 600.
  s += s;  // appending itself
  EXPECT_EQ(s.len, 600);
  EXPECT_EQ(std::string(s.rep), want + want);
}

TEST(String, NumbersAndJoining) {
  EXPECT_STREQ(string(12).rep, "12");
  EXPECT_STREQ(string(-7).rep, "-7");
  // The largest 64-bit unsigned value; handled as signed it would print as -1.
  EXPECT_STREQ(string(18446744073709551615UL).rep, "18446744073709551615");
  string host("node1.example.com");
  string id = host + "." + string(12);
  EXPECT_STREQ(id.rep, "node1.example.com.12");
  EXPECT_STREQ(("job " + string(3)).rep, "job 3");
  string a("a");
  // An int is appended as its digits, a char as the character itself.
  a += 5;
  a += 'c';
  a += string("d");
  EXPECT_STREQ(a.rep, "a5cd");
  EXPECT_STREQ((string("x") + 42).rep, "x42");
  EXPECT_TRUE(string("abc") == "abc");
  EXPECT_TRUE(string("abc") != string("abd"));
  EXPECT_TRUE(string("abc") < string("abd"));
}

TEST(String, FindCutReplaceStrip) {
  string s("node1.example.com");
  EXPECT_EQ(s.find('.', 0), 5);
  // The second argument is where the search starts; the result still counts from the beginning of
  // the string: 6 + 7 letters of "example" = 13.
  EXPECT_EQ(s.find('.', 6), 13);
  EXPECT_EQ(s.find('#', 0), -1);
  string shortname(s);
  shortname.strtrunc('.');
  EXPECT_STREQ(shortname.rep, "node1");
  string step("node1.example.com.12.0");
  // Cuts at the last dot, so only ".0" goes, while strtrunc cuts at the first.
  step.strtruncLast('.');
  EXPECT_STREQ(step.rep, "node1.example.com.12");
  string nodot("plain");
  nodot.strtrunc('.');
  EXPECT_STREQ(nodot.rep, "plain");

  string longer("abcdefghij.klmnopqrstuvwxyz0123");  // heap, cut back inline
  ASSERT_FALSE(inline_text(longer));
  longer.strtrunc('.');
  EXPECT_TRUE(inline_text(longer));
  EXPECT_STREQ(longer.rep, "abcdefghij");
  // 26 letters remain, over the limit of 23, so the text stays on the heap.
  string stays("abcdefghijklmnopqrstuvwxyz.0123");  // cut but still long
  stays.strtrunc('.');
  EXPECT_FALSE(inline_text(stays));
  EXPECT_STREQ(stays.rep, "abcdefghijklmnopqrstuvwxyz");

  string r("Hello NAME, bye");
  // The text grows from 15 to 41 characters, so this replacement also moves it from inline to the
  // heap.
  r.replace(string("NAME"), string("a much longer replacement text"));
  EXPECT_STREQ(r.rep, "Hello a much longer replacement text, bye");
  r.replace(string("absent"), string("x"));
  EXPECT_STREQ(r.rep, "Hello a much longer replacement text, bye");

  string b("  \t padded text \n");
  b.strip();
  EXPECT_STREQ(b.rep, "padded text");
  string lines("one\ntwo\nthree\n");
  // Indents each line after the first by 3 spaces; the newline that ends the text gets no indent
  // after it.
  string::margin(lines, 3);
  EXPECT_STREQ(lines.rep, "one\n   two\n   three\n");

  string blank("   ");
  // Text made only of blanks must strip to length 0, with both ends meeting.
  blank.strip();
  EXPECT_EQ(blank.len, 0);
}

TEST(String, PlainHelpers) {
  EXPECT_EQ(strcmpx("a", "a"), 0);
  EXPECT_NE(strcmpx("a", "b"), 0);
  // A null pointer compares equal to an empty text.
  EXPECT_EQ(strcmpx(nullptr, ""), 0);
  EXPECT_EQ(stricmp("HostA", "hosta"), 0);
  EXPECT_NE(stricmp("HostA", "hostb"), 0);
  char* d = strdupx("copy me");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d, "copy me");
  // The copy belongs to the caller, who releases it with free.
  free(d);
  EXPECT_EQ(strdupx(nullptr), nullptr);
  EXPECT_EQ(strlenx(nullptr), 0);
  EXPECT_EQ(strlenx("four"), 4);
  EXPECT_STREQ(strchrx("a.b", '.'), ".b");
  EXPECT_EQ(strchrx(nullptr, '.'), nullptr);
  EXPECT_STREQ(strstrx("hello world", "wor"), "world");
  EXPECT_EQ(atoix("123"), 123);
  // Reading stops at the first character that is not a digit.
  EXPECT_EQ(atoix("-45x"), -45);
  EXPECT_EQ(atoix(nullptr), 0);
  EXPECT_STREQ(itoa(-9).rep, "-9");
  EXPECT_EQ(i64toi32(5), 5);
  EXPECT_EQ(i64toi32(-5), -5);
  // Values outside the int range are held at its ends instead of losing their high bits.
  EXPECT_EQ(i64toi32(1LL << 40), INT_MAX);
  EXPECT_EQ(i64toi32(-(1LL << 40)), INT_MIN);
}

#include "lib/util/HostName.h"
#include "lib/util/StringVectorUtil.h"

// Case is ignored, and the domain counts only when both names have one: "node1" equals
// "node1.example.com", but node1.a.com differs from node1.b.com. "node1" against
// "node10.example.com" shows that a mere common prefix is not enough.
TEST(String, HostNameComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"node1", "node1", true},
      {"NODE1.example.com", "node1.Example.COM", true},
      {"node1", "node1.example.com", true},
      {"node1.example.com", "Node1", true},
      {"node1", "node10.example.com", false},
      {"node1.a.com", "node1.b.com", false},
      {"node1", "node2", false},
      {"", "", true},
      {"node1", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machineNameCompare(c.a, c.b) == 0, c.same) << c.a << " vs " << c.b;
    // The arguments are swapped and passed as strings, so the answer must not depend on order or
    // argument type.
    EXPECT_EQ(machineNameCompare(string(c.b), string(c.a)) == 0, c.same) << c.b << " vs " << c.a;
  }
}

TEST(String, JoinStringArray) {
  SimpleVector<string> v(0, 5);
  // The old text shows that the output is replaced and not added to, even when the array is empty.
  string out("stale");
  convertStrVectorToString(v, out, 64, ' ');
  EXPECT_STREQ(out.rep, "");
  // 70 names are more than the 64 passed below, and the last must still arrive.
  for (int i = 0; i < 70; ++i) v.insert(string("n") + i);
  convertStrVectorToString(v, out, 64, ' ');
  EXPECT_EQ(std::string(out.rep).substr(0, 9), "n0 n1 n2 ");
  // The final four characters are the separator and the last name, so no separator follows it.
  EXPECT_EQ(std::string(out.rep).substr(out.len - 4), " n69");
}
