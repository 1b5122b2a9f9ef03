// Ref<T>: one counted reference to a routable object, held for a scope.
// Input:  an object with get_ref/rel_ref (a Context), and the label its
//         reference traces carry.
// Action: Ref(p, label) takes a reference, adopt(p, label) takes over one
//         the caller already holds; the reference goes back (rel_ref with
//         the same label) when the holder ends or is reset, whichever way
//         the scope is left.  release() hands the reference to the caller.
// Caveat: moves, never copies; a null object is fine.
#pragma once

#include <utility>

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p, const char* label) : p_(p), label_(label) {
    if (p_) p_->get_ref(label_);
  }
  static Ref adopt(T* p, const char* label) {
    Ref r;
    r.p_ = p;
    r.label_ = label;
    return r;
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)), label_(o.label_) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
      label_ = o.label_;
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // The caller holds the reference from now on.
  T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->rel_ref(label_);
  }

 private:
  T* p_ = nullptr;
  const char* label_ = nullptr;
};
