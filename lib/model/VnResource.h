// VnResource and VnResourceList: a consumable resource of a machine (its
// name, the amount configured for it, the amount available beside it and
// its flags) and the machine's list of them.
// Input:  the machine stanza's "resources" keyword, "name(amount) ...",
//         where ConsumableCpus may be given as ALL (the machine's CPUs).
// Action: routed with the machine; the list finds a resource by its name
//         ignoring case.
// Caveat: the resource manager lowers the amounts to what a node daemon
//         reports (raises them only for ConsumableCpus); a changed amount
//         sets kChanged.
#pragma once

#include "lib/model/ContextVector.h"
#include "lib/model/FieldTable.h"

class VnResource : public Context {
 public:
  // kAll: ConsumableCpus was configured as ALL; kChanged: an amount was
  // changed since the configuration.
  enum : int { kChanged = 0x1, kAll = 0x2 };

  VnResource() = default;
  VnResource(const string& name, long amount, int flags_)
      : _name(name), initial(amount), available(amount), flags(flags_) {}
  ~VnResource() override = default;

  string _name;
  long initial = 0;    // the amount the machine offers
  long available = 0;  // the amount beside it (not yet given to steps)
  int flags = 0;

  using Fields = FieldTable<Field<VN_VarResourceName, &VnResource::_name>,
                            Field<VN_VarResourceInitial, &VnResource::initial>,
                            Field<VN_VarResourceAvailable, &VnResource::available>,
                            Field<VN_VarResourceFlags, &VnResource::flags>>;
  VN_ROUTABLE(VnResource, Context, VN_ResourceType)
};

class VnResourceList : public ContextVector<VnResource> {
 public:
  // The resource of that name (compared ignoring case), or null; `ref`
  // non-zero takes a reference for the caller.
  VnResource* getResource(const string& name, int ref) const;
  // Replaces the list by copies of `other`'s resources.
  void copyFrom(const VnResourceList& other);
};

namespace machine_resource {
constexpr int kMaxEntries = 64;
constexpr int kMaxName = 64;
// The amounts of one resource: whole numbers from 0 to 2^62.
constexpr long kMaxAmount = 1L << 62;

// Reads the words of a "resources" keyword, each "name(amount)" or
// "ConsumableCpus(ALL)", into `out` (cleared first).  Answers an empty text
// when it was good, else what is wrong with it; a name given twice is wrong.
std::string parse(const Vector<string>& words, VnResourceList& out);
}  // namespace machine_resource
