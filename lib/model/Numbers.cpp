// Names of the type, specification and daemon-kind numbers, and the check
// that no number is given twice.
#include <algorithm>
#include <array>
#include <cstring>

#include "lib/net/VN_RouteDaemon.h"
#include "lib/model/VN_Specification.h"
#include "lib/model/VN_Type.h"

// Builds number-to-name tables from the .def lists at compile time, stops the build when a table
// holds a number twice, and keeps sorted copies for binary search. Lookups by number use those
// copies, while the lookup by name walks the specification table in list order. An unknown number
// gives a fixed text, an unknown name -1.
int specification_number(const char* name);

namespace {

struct NumberName {
  int number;
  const char* name;
};

constexpr NumberName kTypes[] = {
#define VN_TYPE(name, number, text) {number, text},
#include "lib/model/numbers/Types.def"
#undef VN_TYPE
};

// The printed name is the identifier itself, whereas a type carries a separate text.
constexpr NumberName kSpecs[] = {
#define VN_SPEC(name, number) {number, #name},
#include "lib/model/numbers/Specifications.def"
#undef VN_SPEC
};

template <size_t N>
constexpr bool all_unique(const NumberName (&table)[N]) {
  std::array<int, N> v{};
  for (size_t i = 0; i < N; ++i) v[i] = table[i].number;
  // Sorting brings equal numbers together, so comparing neighbours is enough: 7, 3, 7 becomes 3,
  // 7, 7 and the last pair fails.
  std::sort(v.begin(), v.end());
  for (size_t i = 1; i < N; ++i)
    if (v[i] == v[i - 1]) return false;
  return true;
}
static_assert(all_unique(kTypes), "a VN_Type number is given twice");
static_assert(all_unique(kSpecs), "a VN_Specification number is given twice");

template <size_t N>
struct Sorted {
  std::array<NumberName, N> v{};
  constexpr explicit Sorted(const NumberName (&table)[N]) {
    for (size_t i = 0; i < N; ++i) v[i] = table[i];
    std::sort(v.begin(), v.end(),
              [](const NumberName& a, const NumberName& b) { return a.number < b.number; });
  }
  const char* find(int number) const {
    auto it = std::lower_bound(v.begin(), v.end(), number,
                               [](const NumberName& a, int n) { return a.number < n; });
    // lower_bound may stop at a larger number: with entries 3 and 7, asking for 5 lands on 7, and
    // the equality test makes that null.
    return it != v.end() && it->number == number ? it->name : nullptr;
  }
};

constexpr Sorted kSortedTypes(kTypes);
constexpr Sorted kSortedSpecs(kSpecs);

}  // namespace

const char* type_to_string(int type) {
  const char* n = kSortedTypes.find(type);
  return n ? n : "Unknown type";
}

const char* specification_name(int spec) {
  const char* n = kSortedSpecs.find(spec);
  return n ? n : "UNKNOWN SPECIFICATION";
}

const char* route_daemon_name(int kind) {
  static const char* const names[] = {"Ignore", "Command", "Schedd",  "CM",     "Startd",
                                      "Starter", "Queue",  "History", "API",    "Master",
                                      "Buffer",  "RegMgr", "Resd",    "Configurator"};
  // The bound must equal the count of names: 13 gives "Configurator", 14 gives "Unknown".
  return kind >= 0 && kind < 14 ? names[kind] : "Unknown";
}

int specification_number(const char* name) {
  if (!name) return -1;
  for (const auto& s : kSpecs)
    if (std::strcmp(s.name, name) == 0) return s.number;
  return -1;
}
