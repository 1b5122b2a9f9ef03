// SideBlock: the rarely set fields of an object, kept in a block of their
// own that is made on the first write; until then every read answers the
// block's defaults (one shared, never written instance per block type).
// Input:  T, a plain struct whose fresh instance holds the defaults.
// Action: get() reads (the defaults while there is no block); make() makes
//         the block when needed and answers it for writing; a copy copies the
//         block, or none; trim(atDefault) frees a block that holds only the
//         defaults (after decoding, where every field arrives).
// Caveat: the block pointer is published with a compare-exchange, so a
//         reader of one field never races with the first write of another;
//         the fields themselves are guarded as the owner guards them.
#pragma once

#include <atomic>

template <class T>
class SideBlock {
 public:
  SideBlock() = default;
  SideBlock(const SideBlock& o) : block_(o.copy()) {}
  SideBlock& operator=(const SideBlock& o) {
    if (this != &o) {
      T* fresh = o.copy();
      delete block_.exchange(fresh, std::memory_order_acq_rel);
    }
    return *this;
  }
  ~SideBlock() { delete block_.load(std::memory_order_relaxed); }

  static const T& defaults() {
    static const T d{};
    return d;
  }
  bool made() const { return block_.load(std::memory_order_acquire) != nullptr; }
  const T& get() const {
    T* b = block_.load(std::memory_order_acquire);
    return b ? *b : defaults();
  }
  T& make() {
    T* b = block_.load(std::memory_order_acquire);
    if (b) return *b;
    T* fresh = new T();
    if (block_.compare_exchange_strong(b, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread made it first
    return *b;
  }
  // Frees the block when `atDefault` says it holds only the defaults.
  template <class Pred>
  void trim(Pred atDefault) {
    T* b = block_.load(std::memory_order_acquire);
    if (b && atDefault(*b)) delete block_.exchange(nullptr, std::memory_order_acq_rel);
  }

 private:
  T* copy() const {
    T* b = block_.load(std::memory_order_acquire);
    return b ? new T(*b) : nullptr;
  }
  std::atomic<T*> block_{nullptr};
};

// Declares the accessors of a field `member` of the side block `side_`:
// member() reads it (its default while there is no block), member_w()
// answers it for writing (and makes the block).
#define VN_SIDE_FIELD(member)                                                              \
  const decltype(SideFields::member)& member() const { return side_.get().member; }        \
  decltype(SideFields::member)& member##_w() { return side_.make().member; }
