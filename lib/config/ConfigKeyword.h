// ConfigKeyword: one keyword of the configuration, the member it fills and
// its default; a table of them per stanza class turns the text of the file
// into typed members.
// Input:  the keyword's expanded value from the file, or its default text.
// Action: converts by kind: text, integer, 64-bit integer, size (64-bit,
//         with an optional K, M or G suffix), port (0-65535), boolean
//         (true/false, yes/no, on/off, 1/0), floating point, list (words
//         separated by blanks or commas) and pair (two 64-bit numbers).
// Caveat: a value that does not convert is a VnError naming the file, line
//         and keyword. A default of null leaves the member as constructed.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "lib/util/String.h"
#include "lib/model/Vector.h"
#include "lib/log/VnError.h"

enum class KeywordKind { Text, Int, Long, Size, Port, Bool, Double, List, Pair };

template <class T>
struct ConfigKeyword {
  using Member = std::variant<string T::*, int T::*, long T::*, double T::*, Vector<string> T::*>;
  const char* keyword;
  KeywordKind kind;
  Member member;
  const char* fallback;        // default text (expanded), or null
  long T::*second = nullptr;   // the high mark of a Pair
};

namespace config_keyword {

// Conversions; each throws VnError(file, line, keyword, ...) on bad text.
long toLong(const std::string& v, const std::string& file, int line, const std::string& kw);
long toSize(const std::string& v, const std::string& file, int line, const std::string& kw);
int toPort(const std::string& v, const std::string& file, int line, const std::string& kw);
int toBool(const std::string& v, const std::string& file, int line, const std::string& kw);
double toDouble(const std::string& v, const std::string& file, int line, const std::string& kw);
std::vector<std::string> toList(const std::string& v);

}  // namespace config_keyword

// Stores `value` (already expanded) into the member of `kw` in `obj`.
template <class T>
void applyKeyword(T& obj, const ConfigKeyword<T>& kw, const std::string& value,
                  const std::string& file, int line) {
  using namespace config_keyword;
  const std::string name = kw.keyword;
  switch (kw.kind) {
    case KeywordKind::Text:
      obj.*std::get<string T::*>(kw.member) = string(value.c_str());
      break;
    case KeywordKind::Int: {
      long n = toLong(value, file, line, name);
      if (n < -2147483648L || n > 2147483647L)
        throw VnError(file, line, name, "\"" + value + "\" is out of range");
      obj.*std::get<int T::*>(kw.member) = static_cast<int>(n);
      break;
    }
    case KeywordKind::Long:
      obj.*std::get<long T::*>(kw.member) = toLong(value, file, line, name);
      break;
    case KeywordKind::Size:
      obj.*std::get<long T::*>(kw.member) = toSize(value, file, line, name);
      break;
    case KeywordKind::Port:
      obj.*std::get<int T::*>(kw.member) = toPort(value, file, line, name);
      break;
    case KeywordKind::Bool:
      obj.*std::get<int T::*>(kw.member) = toBool(value, file, line, name);
      break;
    case KeywordKind::Double:
      obj.*std::get<double T::*>(kw.member) = toDouble(value, file, line, name);
      break;
    case KeywordKind::List: {
      Vector<string>& list = obj.*std::get<Vector<string> T::*>(kw.member);
      list.clear();
      for (const auto& w : toList(value)) list.insert(string(w.c_str()));
      break;
    }
    case KeywordKind::Pair: {
      auto words = toList(value);
      if (words.size() != 2)
        throw VnError(file, line, name, "\"" + value + "\" must be two numbers (low, high)");
      long lo = toSize(words[0], file, line, name);
      long hi = toSize(words[1], file, line, name);
      if (lo > hi) throw VnError(file, line, name, "the low mark is above the high mark");
      obj.*std::get<long T::*>(kw.member) = lo;
      obj.*kw.second = hi;
      break;
    }
  }
}

// Copies the members of every keyword of `table` from `from` to `to`.
template <class T, class U>
void copyKeywords(T& to, const U& from, const std::vector<ConfigKeyword<U>>& table) {
  for (const auto& kw : table) {
    std::visit([&](auto member) { to.*member = from.*member; }, kw.member);
    if (kw.second) to.*kw.second = from.*kw.second;
  }
}
