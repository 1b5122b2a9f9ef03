// VnResourceReq, ResourceReqList and their text form: see VnResourceReq.h.
#include "lib/model/VnResourceReq.h"

#include <strings.h>

#include <cctype>
#include <string>
#include <vector>

VnResourceReq* ResourceReqList::find(const char* name) const {
  for (int i = 0; i < size(); ++i) {
    VnResourceReq* r = (*this)[i];
    if (r && strcasecmp(r->_name.c_str(), name) == 0) return r;
  }
  return nullptr;
}

void ResourceReqList::copyFrom(const ResourceReqList& other) {
  clearList();
  for (int i = 0; i < other.size(); ++i)
    if (VnResourceReq* r = other[i]) add(*r);
}

int ParseConsumableResourceNameCount(const string& text, Vector<string>& names, Vector<long>& amounts,
                                     Vector<int>& repeated, Vector<int>& zero) {
  using namespace resource_req;
  constexpr long kMaxAmount = 1L << 62;
  std::string t = text.c_str();
  std::vector<std::string> n;
  std::vector<long> a;
  size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  };
  for (blanks(); i < t.size(); blanks()) {
    size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
    if (i == start || i - start > static_cast<size_t>(kMaxName)) return 0;
    std::string name = t.substr(start, i - start);
    blanks();
    if (i >= t.size() || t[i] != '(') return 0;
    ++i;
    blanks();
    size_t digits = i;
    long value = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      int digit = t[i] - '0';
      if (value > (kMaxAmount - digit) / 10) return 0;
      value = value * 10 + digit;
      ++i;
    }
    if (i == digits) return 0;
    blanks();
    if (i >= t.size() || t[i] != ')') return 0;
    ++i;
    if (static_cast<int>(n.size()) >= kMaxEntries) return 0;
    n.push_back(name);
    a.push_back(value);
  }
  names.clear();
  amounts.clear();
  repeated.clear();
  zero.clear();
  for (size_t k = 0; k < n.size(); ++k) {
    int again = 0;
    for (size_t j = 0; j < k && !again; ++j) again = strcasecmp(n[j].c_str(), n[k].c_str()) == 0;
    names.insert(string(n[k].c_str()));
    amounts.insert(a[k]);
    repeated.insert(again);
    zero.insert(a[k] == 0 ? 1 : 0);
  }
  return 1;
}
