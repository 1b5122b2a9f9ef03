// VnResourceReq and ResourceReqList: a consumable resource a task or a node
// asks for (its name and amount), a list of them, and the parser of their
// text form "name(amount) name(amount) ...".
// Input:  the submitted job, a class's default resources, a modification.
// Action: routed with the task or node; the list finds a requirement by its
//         name ignoring case and copies another list.
// Caveat: the parser accepts at most kMaxEntries entries, names of at most
//         kMaxName characters and whole amounts from 0 to 2^62.
#pragma once

#include "lib/model/ContextVector.h"
#include "lib/model/FieldTable.h"

class VnResourceReq : public Context {
 public:
  VnResourceReq() = default;
  VnResourceReq(const string& name, long value) : _name(name), amount(value) {}
  ~VnResourceReq() override = default;

  string _name;
  long amount = 0;

  using Fields = FieldTable<Field<VN_VarResourceReqName, &VnResourceReq::_name>,
                            Field<VN_VarResourceReqAmount, &VnResourceReq::amount>>;
  VN_ROUTABLE(VnResourceReq, Context, VN_ResourceReqType)
};

class ResourceReqList : public ContextVector<VnResourceReq> {
 public:
  // The requirement of that name (compared ignoring case), or null.
  VnResourceReq* find(const char* name) const;
  // Appends a copy of `req`.
  void add(const VnResourceReq& req) { ContextVector<VnResourceReq>::add(new VnResourceReq(req._name, req.amount)); }
  using ContextVector<VnResourceReq>::add;
  // Replaces the list by copies of `other`'s requirements.
  void copyFrom(const ResourceReqList& other);
};

// Reads "name(amount) ..." (blanks between entries, none needed).  For each
// entry, in order: its name, its amount, repeated[i] 1 when an earlier entry
// has the same name (ignoring case), zero[i] 1 when its amount is 0 (asks
// for nothing).  Answers 0 and fills nothing for a text that is not of that
// form; 1 otherwise (an empty text has no entries).
int ParseConsumableResourceNameCount(const string& text, Vector<string>& names, Vector<long>& amounts,
                                     Vector<int>& repeated, Vector<int>& zero);

namespace resource_req {
constexpr int kMaxEntries = 64;
constexpr int kMaxName = 64;
}  // namespace resource_req
