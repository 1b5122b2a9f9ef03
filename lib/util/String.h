// string: the system's text type (names, ids, messages, keys, wire text).
// Input:  C texts, other strings, numbers.
// Action: keeps up to 23 characters inside the object (fixed_rep), longer
//         text in a heap array owned by the object; rep always points at
//         zero-terminated text, also when the text is empty.
// Caveat: callers read rep and len directly; the place of the text is decided
//         by len > 23 and nothing else.  Never put `using namespace std` in a
//         header: this class is ::string.
#pragma once

#include <cstddef>

class string {
 public:
  char fixed_rep[24];
  char* rep;
  int len;

  string();
  string(const char* s);
  string(const char* s, int n);  // the first n characters of s
  string(const string& s);
  string(string&& s) noexcept;
  explicit string(int n);
  explicit string(unsigned int n);
  explicit string(long n);
  explicit string(unsigned long n);
  explicit string(long long n);
  explicit string(unsigned long long n);
  ~string();

  string& operator=(const string& s);
  string& operator=(string&& s) noexcept;
  string& operator=(const char* s);

  string& operator+=(const string& s);
  string& operator+=(const char* s);
  string& operator+=(char c);
  string& operator+=(int n);
  string& operator+=(long n);
  string& operator+=(unsigned long n);
  string& operator+=(long long n);

  char& operator[](int i);
  const char& operator[](int i) const;

  // Makes the text empty (and releases a heap array).
  void clear();
  // Position of the first c at or after from, or -1.
  int find(char c, int from) const;
  // Cuts the text at the first c; cutting at the last c is strtruncLast.
  string& strtrunc(char c);
  string& strtruncLast(char c);
  // Puts `to` where the first `from` stands in the text.
  string& replace(const string& from, const string& to);
  // Removes leading and trailing blanks (space, tab, newline, CR).
  string& strip();
  // Indents every line of text after the first by n blanks (for values that
  // run over several lines under a label); answers text.
  static string& margin(string& text, int n);

  const char* c_str() const { return rep; }
  int length() const { return len; }
  bool empty() const { return len == 0; }

 private:
  void assign(const char* s, int n);
  void append(const char* s, int n);
  void set_length(int n);  // moves the text between inline and heap for length n
};

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, char b);
string operator+(const string& a, int b);
string operator+(const string& a, long b);
string operator+(const string& a, unsigned long b);
string operator+(const string& a, long long b);

bool operator==(const string& a, const string& b);
bool operator==(const string& a, const char* b);
bool operator!=(const string& a, const string& b);
bool operator!=(const string& a, const char* b);
bool operator<(const string& a, const string& b);

// Plain character-array helpers.  All take null as the empty text.
int strcmpx(const char* a, const char* b);     // 0 when equal
int stricmp(const char* a, const char* b);     // without regard to case
char* strdupx(const char* s);                  // heap copy (free() it); null for null
int strlenx(const char* s);
char* strchrx(const char* s, int c);
char* strstrx(const char* s, const char* sub);
int atoix(const char* s);                      // decimal text to int, 0 when none
string itoa(int n);                            // decimal text of n
int i64toi32(long long v);                     // clamped to the int range
