// string: operations of the system's text type (see String.h).
// The heap array of a text of length n holds heap_capacity(n) + 1 characters,
// a function of the length alone, so the object carries no capacity member:
// a text grows in place until its length passes the next power of two.
#include "lib/util/String.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <strings.h>
#include <utility>

namespace {

// Implements a text that sits inside the object up to 23 characters and in an owned heap array
// beyond that. Copies and edits go through assign or append, which let set_length choose the place
// and then write characters and terminator; moves take over a heap array directly. Since len alone
// tells where the text lives, rep and len must change together: a mismatch would leak an array or
// delete the inline buffer.
constexpr int kInline = 23;

// Whether s points into the text [b, b + n] (compared as addresses).
bool inside(const char* s, const char* b, int n) {
  // Compared as integers because ordering pointers into unrelated arrays is not defined by the
  // language. The end is inclusive, so a pointer to the terminator counts as inside.
  auto p = reinterpret_cast<std::uintptr_t>(s);
  auto lo = reinterpret_cast<std::uintptr_t>(b);
  return s && p >= lo && p <= lo + (std::uintptr_t)n;
}

// Characters (terminator excluded) of the heap array for a text of length n.
int heap_capacity(int n) {
  // Runs 63, 127, 255 and so on: a length of 64 gives 127, hence an array of 128 with the
  // terminator.
  int c = 63;
  while (c < n) c = c * 2 + 1;
  return c;
}

template <typename N>
void format_number(char* buf, size_t size, const char* fmt, N n) {
  std::snprintf(buf, size, fmt, n);
}

}  // namespace

string::string() : rep(fixed_rep), len(0) { fixed_rep[0] = '\0'; }

string::string(const char* s) : string() { assign(s, s ? (int)std::strlen(s) : 0); }

string::string(const char* s, int n) : string() {
  // Counts up to n but stops at a terminator, so s needs no terminator when it holds at least n
  // characters.
  int m = 0;
  if (s && n > 0) {
    while (m < n && s[m]) ++m;
  }
  assign(s, m);
}

string::string(const string& s) : string() { assign(s.rep, s.len); }

// A heap array changes owner, and the source goes back to an empty inline text so that its
// destructor does not free the array too. An inline text has to be copied, since rep would
// otherwise point into the other object; the source then keeps its text.
string::string(string&& s) noexcept : string() {
  if (s.len > kInline) {
    rep = s.rep;
    len = s.len;
    s.rep = s.fixed_rep;
    s.len = 0;
    s.fixed_rep[0] = '\0';
  } else {
    std::memcpy(fixed_rep, s.fixed_rep, (size_t)s.len + 1);
    len = s.len;
  }
}

string::string(int n) : string() {
  char b[32];
  format_number(b, sizeof b, "%d", n);
  assign(b, (int)std::strlen(b));
}
string::string(unsigned int n) : string() {
  char b[32];
  format_number(b, sizeof b, "%u", n);
  assign(b, (int)std::strlen(b));
}
string::string(long n) : string() {
  char b[32];
  format_number(b, sizeof b, "%ld", n);
  assign(b, (int)std::strlen(b));
}
string::string(unsigned long n) : string() {
  char b[32];
  format_number(b, sizeof b, "%lu", n);
  assign(b, (int)std::strlen(b));
}
string::string(long long n) : string() {
  char b[32];
  format_number(b, sizeof b, "%lld", n);
  assign(b, (int)std::strlen(b));
}
string::string(unsigned long long n) : string() {
  char b[32];
  format_number(b, sizeof b, "%llu", n);
  assign(b, (int)std::strlen(b));
}

string::~string() {
  // The length decides whether rep is owned; at 23 or less it points at fixed_rep, which must not
  // be deleted.
  if (rep && len > kInline) {
    delete[] rep;
    rep = nullptr;
    len = 0;
  }
}

// Keeps the leading characters but does not place a terminator at n in every branch, so callers
// write it afterwards. rep may change here, and pointers taken from it earlier may be stale.
void string::set_length(int n) {
  bool was_heap = len > kInline;
  bool now_heap = n > kInline;
  if (!was_heap && !now_heap) {
    len = n;
    return;
  }
  if (was_heap && now_heap) {
    // Growing from 64 to 100 stays within 127 and reuses the array; going to 128 needs 255 and
    // reallocates. After a shrink the real array can be larger than computed from len, which costs
    // at most an early reallocation.
    if (heap_capacity(n) > heap_capacity(len)) {
      char* p = new char[heap_capacity(n) + 1];
      std::memcpy(p, rep, (size_t)len + 1);
      delete[] rep;
      rep = p;
    }
    len = n;
    return;
  }
  if (!was_heap) {  // inline -> heap
    char* p = new char[heap_capacity(n) + 1];
    std::memcpy(p, fixed_rep, (size_t)len + 1);
    rep = p;
    len = n;
    return;
  }
  // heap -> inline: keep the first n characters
  std::memcpy(fixed_rep, rep, (size_t)n);
  // The characters are copied out before the array is released, and rep returns to the inline
  // buffer to match the new length.
  fixed_rep[n] = '\0';
  delete[] rep;
  rep = fixed_rep;
  len = n;
}

void string::assign(const char* s, int n) {
  if (!s) n = 0;
  // Taking a prefix of itself needs no copying: the characters are already in place and only the
  // length and terminator change.
  if (s && s == rep && n <= len) {  // self or own prefix
    if (n < len) {
      set_length(n);
      rep[n] = '\0';
    }
    return;
  }
  // The steps below may free or overwrite the characters s points at, so they are first saved in a
  // separate text.
  if (inside(s, rep, len)) {  // a part of our own text: copy it first
    string tmp(s, n);
    *this = std::move(tmp);
    return;
  }
  // Dropping the old array first spares set_length from copying text that is about to be replaced.
  if (len > kInline) {
    delete[] rep;
    rep = fixed_rep;
    len = 0;
  }
  set_length(n);
  if (n > 0) std::memcpy(rep, s, (size_t)n);
  rep[n] = '\0';
}

void string::append(const char* s, int n) {
  if (n <= 0 || !s) return;
  // Growing may free the array that s points into, so the piece is copied before set_length runs.
  if (inside(s, rep, len)) {
    string tmp(s, n);
    append(tmp.rep, tmp.len);
    return;
  }
  // The old length is saved because set_length changes len, and the new characters start where the
  // old text ended.
  int old = len;
  set_length(old + n);
  std::memcpy(rep + old, s, (size_t)n);
  rep[len] = '\0';
}

string& string::operator=(const string& s) {
  if (this != &s) assign(s.rep, s.len);
  return *this;
}

string& string::operator=(string&& s) noexcept {
  if (this == &s) return *this;
  // The old array must go before rep is redirected, or nothing would own it any more.
  if (len > kInline) delete[] rep;
  rep = fixed_rep;
  len = 0;
  if (s.len > kInline) {
    rep = s.rep;
    len = s.len;
    s.rep = s.fixed_rep;
    s.len = 0;
    s.fixed_rep[0] = '\0';
  } else {
    std::memcpy(fixed_rep, s.fixed_rep, (size_t)s.len + 1);
    len = s.len;
  }
  return *this;
}

string& string::operator=(const char* s) {
  assign(s, s ? (int)std::strlen(s) : 0);
  return *this;
}

string& string::operator+=(const string& s) {
  append(s.rep, s.len);
  return *this;
}
string& string::operator+=(const char* s) {
  if (s) append(s, (int)std::strlen(s));
  return *this;
}
string& string::operator+=(char c) {
  append(&c, 1);
  return *this;
}
string& string::operator+=(int n) { return *this += string(n); }
string& string::operator+=(long n) { return *this += string(n); }
string& string::operator+=(unsigned long n) { return *this += string(n); }
string& string::operator+=(long long n) { return *this += string(n); }

char& string::operator[](int i) { return rep[i]; }
const char& string::operator[](int i) const { return rep[i]; }

void string::clear() {
  if (len > kInline) delete[] rep;
  rep = fixed_rep;
  len = 0;
  fixed_rep[0] = '\0';
}

int string::find(char c, int from) const {
  if (from < 0) from = 0;
  for (int i = from; i < len; ++i)
    if (rep[i] == c) return i;
  return -1;
}

string& string::strtrunc(char c) {
  int p = find(c, 0);
  if (p >= 0) {
    // Cutting a long text to 23 characters or less moves it inline, so the terminator is written
    // through rep as it stands after the call.
    set_length(p);
    rep[p] = '\0';
  }
  return *this;
}

string& string::strtruncLast(char c) {
  for (int i = len - 1; i >= 0; --i) {
    if (rep[i] == c) {
      set_length(i);
      rep[i] = '\0';
      break;
    }
  }
  return *this;
}

string& string::replace(const string& from, const string& to) {
  if (from.len == 0) return *this;
  const char* hit = std::strstr(rep, from.rep);
  if (!hit) return *this;
  int at = (int)(hit - rep);
  // The result is built apart and moved in last, so from and to may be this same text. Replacing
  // "." by "-" in "a.b.c" has at 1, keeps a tail of 3 characters and gives "a-b.c".
  string out(rep, at);
  out += to;
  out.append(rep + at + from.len, len - at - from.len);
  *this = std::move(out);
  return *this;
}

string& string::strip() {
  // b and e bound the kept part; a text of blanks alone ends with b equal to e and becomes empty.
  // The casts matter because isspace does not accept negative character values.
  int b = 0, e = len;
  while (b < e && std::isspace((unsigned char)rep[b])) ++b;
  while (e > b && std::isspace((unsigned char)rep[e - 1])) --e;
  if (b == 0 && e == len) return *this;
  string out(rep + b, e - b);
  *this = std::move(out);
  return *this;
}

string& string::margin(string& text, int n) {
  if (n <= 0) return text;
  string pad;
  for (int i = 0; i < n; ++i) pad += ' ';
  string out;
  for (int i = 0; i < text.len; ++i) {
    out += text.rep[i];
    // A newline that ends the text gets no padding: with n 2, "a\nb\n" becomes "a\n  b\n".
    if (text.rep[i] == '\n' && i + 1 < text.len) out += pad;
  }
  text = out;
  return text;
}

string operator+(const string& a, const string& b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const string& a, const char* b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const char* a, const string& b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const string& a, char b) {
  string r(a);
  r += b;
  return r;
}
string operator+(const string& a, int b) { return a + string(b); }
string operator+(const string& a, long b) { return a + string(b); }
string operator+(const string& a, unsigned long b) { return a + string(b); }
string operator+(const string& a, long long b) { return a + string(b); }

bool operator==(const string& a, const string& b) {
  return a.len == b.len && std::memcmp(a.rep, b.rep, (size_t)a.len) == 0;
}
bool operator==(const string& a, const char* b) { return strcmpx(a.rep, b) == 0; }
bool operator!=(const string& a, const string& b) { return !(a == b); }
bool operator!=(const string& a, const char* b) { return !(a == b); }
// Ordering stops at the first zero character, whereas equality of two strings compares all len
// characters.
bool operator<(const string& a, const string& b) { return std::strcmp(a.rep, b.rep) < 0; }

int strcmpx(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

int stricmp(const char* a, const char* b) { return ::strcasecmp(a ? a : "", b ? b : ""); }

char* strdupx(const char* s) { return s ? ::strdup(s) : nullptr; }

int strlenx(const char* s) { return s ? (int)std::strlen(s) : 0; }

char* strchrx(const char* s, int c) { return s ? const_cast<char*>(std::strchr(s, c)) : nullptr; }

char* strstrx(const char* s, const char* sub) {
  if (!s || !sub) return nullptr;
  return const_cast<char*>(std::strstr(s, sub));
}

int atoix(const char* s) {
  if (!s) return 0;
  // Leading digits count and the rest is ignored: "12ab" gives 12, and "3000000000" is clamped to
  // 2147483647.
  long long v = std::strtoll(s, nullptr, 10);
  return i64toi32(v);
}

string itoa(int n) { return string(n); }

int i64toi32(long long v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return (int)v;
}
