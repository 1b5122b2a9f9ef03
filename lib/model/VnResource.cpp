// VnResource and VnResourceList: see VnResource.h.
#include "lib/model/VnResource.h"

#include <strings.h>

#include <cctype>

// Looks up resources by name without regard to case, copies lists entry by entry, and turns
// name(amount) words into resources. The parser uses the lookup to refuse duplicates and reports
// failure through its returned text.
VnResource* VnResourceList::getResource(const string& name, int ref) const {
  for (int i = 0; i < size(); ++i) {
    VnResource* r = (*this)[i];
    if (r && strcasecmp(r->_name.c_str(), name.c_str()) == 0) {
      // A nonzero ref takes a reference that the caller must then release; parse passes 0 because
      // it only tests for presence.
      if (ref) r->get_ref("VnResourceList::getResource");
      return r;
    }
  }
  return nullptr;
}

void VnResourceList::copyFrom(const VnResourceList& other) {
  // Clearing comes first, so other must be a different list.
  clearList();
  for (int i = 0; i < other.size(); ++i)
    if (VnResource* r = other[i]) {
      auto* copy = new VnResource(r->_name, r->initial, r->flags);
      copy->available = r->available;
      add(copy);
    }
}

namespace machine_resource {

std::string parse(const Vector<string>& words, VnResourceList& out) {
  // Old entries go at once, and a later error leaves the words parsed before it in out, so check
  // the result before using the list.
  out.clearList();
  if (words.count > kMaxEntries) return "more than " + std::to_string(kMaxEntries) + " resources";
  for (int w = 0; w < words.count; ++w) {
    const std::string t = words.rep[w].c_str();
    size_t open = t.find('(');
    // An empty word stops at the npos test, before back() is reached.
    if (open == std::string::npos || open == 0 || t.back() != ')')
      return "\"" + t + "\" is not of the form name(amount)";
    std::string name = t.substr(0, open);
    // For "memory(100)", open is 6 and the size 11, so 3 characters from index 7 give "100".
    std::string amount = t.substr(open + 1, t.size() - open - 2);
    if (name.size() > static_cast<size_t>(kMaxName)) return "the resource name \"" + name + "\" is too long";
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_')
        return "\"" + name + "\" is not a resource name";
    if (out.getResource(string(name.c_str()), 0)) return "the resource \"" + name + "\" is given twice";
    const bool cpus = strcasecmp(name.c_str(), "ConsumableCpus") == 0;
    if (cpus && strcasecmp(amount.c_str(), "ALL") == 0) {
      out.add(new VnResource(string(name.c_str()), 0, VnResource::kAll));
      continue;
    }
    if (amount.empty()) return "\"" + t + "\" has no amount";
    long value = 0;
    for (char ch : amount) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return "\"" + amount + "\" is not a whole amount";
      int digit = ch - '0';
      // Testing before multiplying avoids overflow: with a limit of 100, value 10 accepts digit 0
      // but refuses 1, as 99 / 10 is 9.
      if (value > (kMaxAmount - digit) / 10) return "\"" + amount + "\" is too large";
      value = value * 10 + digit;
    }
    out.add(new VnResource(string(name.c_str()), value, 0));
  }
  // Empty text means success.
  return std::string();
}

}  // namespace machine_resource
