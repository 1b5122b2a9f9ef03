// ResourceAmount: a countable resource of a machine: its real amount and its
// amount on each point (virtual space) of the planning time line.
// Input:  the shared VirtualSpaces (current and last interfering virtual
//         space, storage map); requirements and deltas from planning code.
// Action: tests whether a requirement fits over the current range, takes it
//         out or gives it back, and carries real changes into the virtual
//         spaces up to the last one the range reaches.
// Caveat: no lock of its own.  Reads of the storage map grow it; reads of a
//         storage position outside the resolved amounts read position 0.
//         Every shorter form calls the longer one through the virtual table,
//         so a derived class changes both by overriding the longer form.
#pragma once

#include <string>
#include <vector>

namespace startd {

class VirtualSpaces {
 public:
  std::vector<long> systemTimeAtVirtualSpace;
  std::vector<int> free_vs_map_addr;
  int currentVirtualSpace = 0;
  int lastInterferingVirtualSpace = 0;
  int numberVirtualSpaces = 0;

  // Storage position of virtual space i; a read past the end grows the map
  // (new positions hold 0).
  int map(int i) const {
    if (i < 0) return 0;
    if (static_cast<size_t>(i) >= vs_map.size()) vs_map.resize(i + 1, 0);
    return vs_map[i];
  }
  void setMap(int i, int position) {
    if (i < 0) return;
    if (static_cast<size_t>(i) >= vs_map.size()) vs_map.resize(i + 1, 0);
    vs_map[i] = position;
  }
  size_t mapSize() const { return vs_map.size(); }

 private:
  mutable std::vector<int> vs_map;
};

template <typename T>
class ResourceAmount {
 public:
  enum _amount_connotation { FREE_CONNOTATION = 0, USED_CONNOTATION = 1 };

  explicit ResourceAmount(const VirtualSpaces& spaces, T real = T())
      : vs(spaces), amountReal(real), amountRequirement(T()), amountConnotation(FREE_CONNOTATION) {}
  ResourceAmount(const ResourceAmount&) = default;
  virtual ~ResourceAmount() = default;

  virtual ResourceAmount& operator=(const ResourceAmount& o) {
    amountReal = o.amountReal;
    amountResolved = o.amountResolved;
    amountRequirement = o.amountRequirement;
    amountConnotation = o.amountConnotation;
    return *this;
  }

  virtual operator std::string() const {
    std::string s = "cVS:" + std::to_string(vs.currentVirtualSpace) + " Real:" + std::to_string(amountReal) +
                    " Req:" + std::to_string(amountRequirement);
    for (int j = 0; j < vs.numberVirtualSpaces; ++j) {
      int pos = vs.map(j);
      s += " V" + std::to_string(pos) + ":" + std::to_string(resolvedAt(pos));
    }
    return s;
  }

  virtual int testVirtual(const T& required, const T& limit) const {
    int interrupted_vs;
    return testVirtual(required, limit, interrupted_vs);
  }

  virtual int testVirtual(const T& required, const T& limit, int& interrupted_vs) const {
    int i = vs.currentVirtualSpace;
    T bound = getVirtual(i);
    interrupted_vs = -1;
    auto fails = [&](const T& b) {
      return amountConnotation == FREE_CONNOTATION ? (b - required < limit) : (b + required > limit);
    };
    if (fails(bound)) {
      interrupted_vs = i;
      return 0;
    }
    if (i == vs.lastInterferingVirtualSpace) return 1;
    for (i = vs.currentVirtualSpace + 1; i <= vs.lastInterferingVirtualSpace; ++i) {
      bound = boundByAmountConnotation(bound, getVirtual(i));
      if (fails(bound)) {
        interrupted_vs = i;
        return 0;
      }
    }
    return 1;
  }

  virtual T getReal() const { return amountReal; }

  virtual T getVirtual() const {
    if (vs.currentVirtualSpace == vs.lastInterferingVirtualSpace) return getVirtual(vs.currentVirtualSpace);
    return getVirtual(vs.currentVirtualSpace, vs.lastInterferingVirtualSpace);
  }

  virtual T getVirtual(const int& virtualSpace) const { return resolvedAt(vs.map(virtualSpace)); }

  virtual T getVirtual(const int& currentVirtualSpace, const int& lastInterferingVirtualSpace) const {
    T bound = getVirtual(currentVirtualSpace);
    for (int i = currentVirtualSpace + 1; i <= lastInterferingVirtualSpace; ++i)
      bound = boundByAmountConnotation(bound, getVirtual(i));
    return bound;
  }

  virtual T getBoundedAmountRequirement() { return amountRequirement < T() ? T() : amountRequirement; }
  virtual T getAmountRequirement() { return amountRequirement; }

  virtual void increaseReal(const T& delta) {
    int last = vs.lastInterferingVirtualSpace;
    increaseReal(delta, last);
  }
  virtual void increaseReal(const T& delta, const int& lastInterferingVirtualSpace) {
    amountReal += delta;
    for (int i = 0; i <= lastInterferingVirtualSpace; ++i) resolvedRef(vs.map(i)) += delta;
  }
  virtual void decreaseReal(const T& delta) {
    int last = vs.lastInterferingVirtualSpace;
    decreaseReal(delta, last);
  }
  virtual void decreaseReal(const T& delta, const int& lastInterferingVirtualSpace) {
    amountReal -= delta;
    for (int i = 0; i <= lastInterferingVirtualSpace; ++i) resolvedRef(vs.map(i)) -= delta;
  }
  virtual void setReal(const T& amount) {
    int last = vs.lastInterferingVirtualSpace;
    setReal(amount, last);
  }
  virtual void setReal(const T& amount, const int& lastInterferingVirtualSpace) {
    amountReal = amount;
    for (int i = 0; i <= lastInterferingVirtualSpace; ++i) resolvedRef(vs.map(i)) = amount;
  }

  virtual void increaseVirtual(const T& delta) {
    int c = vs.currentVirtualSpace, l = vs.lastInterferingVirtualSpace;
    increaseVirtual(delta, c, l);
  }
  virtual void increaseVirtual(const T& delta, const int& currentVirtualSpace,
                               const int& lastInterferingVirtualSpace) {
    for (int i = currentVirtualSpace; i <= lastInterferingVirtualSpace; ++i) resolvedRef(vs.map(i)) += delta;
  }
  virtual void decreaseVirtual(const T& delta) {
    int c = vs.currentVirtualSpace, l = vs.lastInterferingVirtualSpace;
    decreaseVirtual(delta, c, l);
  }
  virtual void decreaseVirtual(const T& delta, const int& currentVirtualSpace,
                               const int& lastInterferingVirtualSpace) {
    for (int i = currentVirtualSpace; i <= lastInterferingVirtualSpace; ++i) resolvedRef(vs.map(i)) -= delta;
  }

  virtual void resetVirtual(const int& virtualSpace) {
    T v = virtualSpace == 0 ? amountReal : getVirtual(virtualSpace - 1);
    resolvedRef(vs.map(virtualSpace)) = v;
  }

  virtual void increaseVirtualResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (amountConnotation == FREE_CONNOTATION)
      increaseVirtual(r);
    else
      decreaseVirtual(r);
  }
  virtual void decreaseVirtualResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (amountConnotation == FREE_CONNOTATION)
      decreaseVirtual(r);
    else
      increaseVirtual(r);
  }
  virtual void increaseRealResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (amountConnotation == FREE_CONNOTATION)
      increaseReal(r);
    else
      decreaseReal(r);
  }
  virtual void decreaseRealResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (amountConnotation == FREE_CONNOTATION)
      decreaseReal(r);
    else
      increaseReal(r);
  }

  virtual void resetRequirement() { amountRequirement = T(); }
  virtual void increaseRequirement(const T& delta) { amountRequirement += delta; }
  virtual void decreaseRequirement(const T& delta) { amountRequirement -= delta; }
  virtual void setAmountConnotation(_amount_connotation c) { amountConnotation = c; }

  virtual T boundByAmountConnotation(const T& a, const T& b) const {
    if (amountConnotation == FREE_CONNOTATION) return b <= a ? b : a;
    return b >= a ? b : a;
  }

  const VirtualSpaces& vs;

 protected:
  // A read outside the resolved amounts reads position 0 (0 while empty).
  T resolvedAt(int pos) const {
    if (amountResolved.empty()) return T();
    if (pos < 0 || static_cast<size_t>(pos) >= amountResolved.size()) return amountResolved[0];
    return amountResolved[pos];
  }
  // A write to a position that does not exist yet creates it.
  T& resolvedRef(int pos) {
    if (pos < 0) pos = 0;
    if (static_cast<size_t>(pos) >= amountResolved.size()) amountResolved.resize(pos + 1, T());
    return amountResolved[pos];
  }

  T amountReal;
  std::vector<T> amountResolved;
  T amountRequirement;
  _amount_connotation amountConnotation;
};

}  // namespace startd
