// ContextList<T>: a list of data-model objects of one class that routes
// itself as one object.
// Input:  members appended by insert_last or decoded from a stream; the
//         stream's refresh mode, list settings and peer version.
// Action: owns its members or not (owner), looks decoded members up in the
//         daemon's tables first or makes them (locate), holds a reference on
//         each member or not (_refcnt). Normal form: (5004 locate) (5003
//         owner) (5002 refresh) 5001, then key element + member element per
//         member, then the string element ".end of context list.". Fast form:
//         the same without numbers, members as key, type int, fast path.
//         Peers below version 200 get the counted fast form without end
//         string; peers at 99 or below get no locate flag, and none is read
//         from them.
// Caveat: no lock of its own; whoever holds the list serialises access. The
//         peer's version is the stream's (unknown counts as current).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util/UiList.h"
#include "lib/log/DebugFlags.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/Elements.h"
#include "lib/model/MemberDecoding.h"
#include "lib/net/VnStream.h"

#define ENDOFCONTEXTLIST ".end of context list."

namespace context_list_detail {
inline bool is_end(Element* key, const char* text) {
  if (!key || key->sub_type() != VN_StringType) return false;
  string t;
  key->to_string(t);
  return std::strcmp(t.rep, text) == 0;
}
inline int write_end(VnStream& s, const char* text) {
  StringElement end{string(text)};
  return Element::route_encode(s, &end);
}
inline int write_int_element(VnStream& s, int spec, int value) {
  IntegerElement e(value);
  return s.route(spec) && Element::route_encode(s, &e);
}
// Members a decoding may add before it is refused.
constexpr int kMaxMembers = 1 << 20;
}  // namespace context_list_detail

template <class T>
class ContextList : public Context {
 public:
  int owner = 1;
  int locate = 1;
  bool _refcnt = true;
  UiList<T> list;

  ContextList() = default;
  ContextList(const ContextList&) = delete;
  ContextList& operator=(const ContextList&) = delete;
  ~ContextList() override {
    clearList();
    list.destroy();
  }

  void notOwner() { owner = 0; }
  void donotLocate() { locate = 0; }
  void noReferences() { _refcnt = false; }
  int isOwner() const { return owner; }
  int doLocate() const { return locate; }
  int size() const { return list.count; }
  T* first() const { return list.first(); }
  T* last() const { return list.last(); }

  virtual void actionOnInsert(T*) {}
  virtual void actionOnDelete(T*) {}

  void insert_last(T* obj, UiLink<T>*& cursor) {
    list.insert_last(obj, cursor);
    if (obj) {
      actionOnInsert(obj);
      if (_refcnt) obj->get_ref(__PRETTY_FUNCTION__);
    }
  }
  void insert_last(T* obj) {
    UiLink<T>* c = nullptr;
    insert_last(obj, c);
  }

  // Takes `obj` out (releasing the list's reference); never deletes it.
  void delete_elem(T* obj, UiLink<T>*& cursor) {
    if (list.delete_elem(obj, cursor) != obj || !obj) return;
    actionOnDelete(obj);
    if (_refcnt) obj->rel_ref(__PRETTY_FUNCTION__);
  }

  // Lets every member go: an owning list deletes it (through its last
  // reference when the list holds one, so that other holders keep a live
  // object), a referencing list releases it.
  void clearList() {
    while (list.listFirst && list.listFirst->elem) {
      T* m = list.delete_first();
      actionOnDelete(m);
      if (_refcnt) m->rel_ref(__PRETTY_FUNCTION__);
      else if (owner) delete m;
    }
  }

  void reset(UiLink<T>*& cursor) { cursor = nullptr; }
  T* next(UiLink<T>*& cursor) { return list.next(cursor); }

  int route(VnStream& s) override {
    if (s.op() != XDR_DECODE) return Context::route(s);
    refresh_values saved = s.refreshRoute();
    int rc = Context::route(s);
    s.refreshRoute(saved);
    return rc;
  }

  int routeFastPath(VnStream& s) override {
    if (s.op() == XDR_ENCODE) return encodeFastPath(s);
    if (s.op() == XDR_DECODE) return decodeFastPath(s);
    return 0;
  }

  int encode(VnStream& s) override {
    bool old = s.peerVersionKnown() && s.peerVersion() <= 99;
    if (!old && !encode_flag(s, VN_VarContextListLocate, s.routeListLocate())) return 0;
    if (!encode_flag(s, VN_VarContextListOwner, s.routeListOwner())) return 0;
    if (!context_list_detail::write_int_element(s, VN_VarContextListRefreshRoute, s.refreshRoute()))
      return 0;
    int items = VN_VarContextListItems;
    if (!s.route(items)) return 0;
    UiLink<T>* c = nullptr;
    for (T* m = list.next(c); m; m = list.next(c)) {
      if (!m->enableRoute()) continue;
      if (!encode_member(s, m, false)) return 0;
    }
    return context_list_detail::write_end(s, ENDOFCONTEXTLIST);
  }

  int decode(VN_Specification spec, VnStream& s) override {
    if (spec == VN_VarContextListRefreshRoute) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) return 0;
      int mode = 0;
      int ok = e->to_int(mode);
      Element::discard(e);
      if (!ok || mode < CLEAR_LIST || mode > UPDATE_ONLY) {
        dprintfx(D_ALWAYS, "%s: refresh mode %d is not one of 0, 1, 2.\n", __PRETTY_FUNCTION__, mode);
        return 0;
      }
      s.refreshRoute(static_cast<refresh_values>(mode));
      if (mode == CLEAR_LIST) clearList();
      return 1;
    }
    if (spec == VN_VarContextListItems) return decode_members(s);
    return Context::decode(spec, s);
  }

  using Context::fetch;
  Element* fetch(VN_Specification spec) override {
    if (spec == VN_VarContextListOwner) return Element::allocate_int(owner);
    if (spec == VN_VarContextListLocate) return Element::allocate_int(locate);
    dprintfx(D_CATALOG | D_ALWAYS, 34, 8, "%s: 6317-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
             specification_name(spec), static_cast<int>(spec));
    return nullptr;
  }

  int insert(VN_Specification spec, Element* e) override {
    int v = 0;
    if (spec == VN_VarContextListOwner || spec == VN_VarContextListLocate) {
      if (e && e->to_int(v)) (spec == VN_VarContextListOwner ? owner : locate) = v;
    } else if (spec == VN_VarContextListItems) {
      dprintfx(D_ALWAYS, "%s: %s is never inserted.\n", __PRETTY_FUNCTION__,
               specification_name(spec));
      std::abort();
    } else {
      std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec),
                   static_cast<int>(spec), __PRETTY_FUNCTION__);
      dprintfx(D_CATALOG | D_ALWAYS, 34, 9, "%s: 6317-592 %s (%d) not recognized by insert()\n", dprintf_command(),
               specification_name(spec), static_cast<int>(spec));
    }
    Element::discard(e);
    return 1;
  }

  virtual int encodeFastPath(VnStream& s) {
    if (s.peerVersionKnown() && s.peerVersion() < 200) return encodeFastPathToPreTorvane(s);
    int lf = VnStream::listFlag(s.routeListLocate(), locate);
    int of = VnStream::listFlag(s.routeListOwner(), owner);
    int mode = s.refreshRoute();
    if (!(s.route(lf) && s.route(of) && s.route(mode))) return 0;
    UiLink<T>* c = nullptr;
    for (T* m = list.next(c); m; m = list.next(c)) {
      if (!m->enableRoute()) continue;
      if (!encode_member(s, m, true)) return 0;
    }
    return context_list_detail::write_end(s, ENDOFCONTEXTLIST);
  }

  virtual int decodeFastPath(VnStream& s) {
    int version = s.peerVersion();
    // A peer of version 99 or below writes no locate flag (as it is sent
    // none); the list keeps its own.
    bool very_old = version <= 99;
    if ((!very_old && !s.route(locate)) || !s.route(owner)) {
      s.refreshRoute(UPDATE_OR_APPEND);
      return 0;
    }
    int mode = 0;
    if (!s.route(mode) || mode < CLEAR_LIST || mode > UPDATE_ONLY) {
      s.refreshRoute(UPDATE_OR_APPEND);
      return 0;
    }
    s.refreshRoute(static_cast<refresh_values>(mode));
    if (mode == CLEAR_LIST) clearList();
    int left = -1;
    if (version < 200) {
      if (!s.route(left)) return 0;
      if (left <= 0) return 1;
      if (left > context_list_detail::kMaxMembers) {
        dprintfx(D_ALWAYS, "%s: member count %d is out of bounds.\n", __PRETTY_FUNCTION__, left);
        return 0;
      }
    }
    for (int n = 0;; ++n) {
      if (left >= 0 && n == left) return 1;
      if (n >= context_list_detail::kMaxMembers) {
        dprintfx(D_ALWAYS, "%s: more than %d members.\n", __PRETTY_FUNCTION__, n);
        return 0;
      }
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) return 0;
      if (!key) return 1;
      if (context_list_detail::is_end(key, ENDOFCONTEXTLIST)) {
        Element::discard(key);
        return 1;
      }
      int type = 0;
      int ok = s.route(type);
      if (ok) ok = decode_fast_member(s, key, type, s.refreshRoute());
      Element::discard(key);
      if (!ok) return 0;
    }
  }

  virtual int encodeFastPathToPreTorvane(VnStream& s) {
    bool very_old = s.peerVersionKnown() && s.peerVersion() <= 99;
    int lf = VnStream::listFlag(s.routeListLocate(), locate);
    int of = VnStream::listFlag(s.routeListOwner(), owner);
    int mode = s.refreshRoute();
    if (!very_old && !s.route(lf)) return 0;
    if (!(s.route(of) && s.route(mode))) return 0;
    UiList<T> sent;
    UiLink<T>* c = nullptr;
    for (T* m = list.next(c); m; m = list.next(c))
      if (m->enableRoute()) sent.insert_last(m);
    int count = sent.count;
    int ok = s.route(count);
    c = nullptr;
    for (T* m = sent.next(c); ok && m; m = sent.next(c)) ok = encode_member(s, m, true);
    sent.destroy();
    return ok;
  }

 private:
  int encode_flag(VnStream& s, VN_Specification spec, int setting) {
    int ok;
    if (setting == 2) {
      ok = route_variable(s, spec);
      if (ok)
        dprintfx(debugflags::D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(),
                 specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
      else
        dprintfx(D_CATALOG | D_ALWAYS | D_ERROR, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 specification_name(spec), static_cast<long>(spec), __PRETTY_FUNCTION__);
      return ok;
    }
    return context_list_detail::write_int_element(s, spec, setting == 0 ? 0 : 1);
  }

  // Key element, then the member: as an element (normal form) or as its
  // type number and fast path (fast form), under the member's read lock.
  int encode_member(VnStream& s, T* m, bool fast) {
    Element* key = m->key();
    if (!key) {
      dprintfx(D_ALWAYS, "%s: a %s without a key cannot be sent.\n", __PRETTY_FUNCTION__,
               m->type_name());
      return 0;
    }
    int ok = Element::route_encode(s, key);
    Element::discard(key);
    if (!ok) return 0;
    m->contextReadLock(&s);
    if (fast) {
      int type = m->sub_type();
      ok = s.route(type) && m->routeFastPath(s);
    } else {
      ok = Element::route_encode(s, m);
    }
    m->contextUnLock(&s);
    return ok;
  }

  T* find_match(Element* key) {
    UiLink<T>* c = nullptr;
    for (T* m = list.next(c); m; m = list.next(c))
      if (m->matches(key)) return m;
    return nullptr;
  }

  // The daemon's own object for `key` appended to the list, or null.
  T* locate_member(Element* key) {
    T* found = dynamic_cast<T*>(T::locate(*key));
    if (!found) return nullptr;
    insert_last(found);
    found->rel_ref(__PRETTY_FUNCTION__);
    return found;
  }

  int decode_members(VnStream& s) {
    refresh_values mode = s.refreshRoute();
    for (int n = 0;; ++n) {
      if (n >= context_list_detail::kMaxMembers) {
        dprintfx(D_ALWAYS, "%s: more than %d members.\n", __PRETTY_FUNCTION__, n);
        return 0;
      }
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) return 0;
      if (!key) return 1;
      if (context_list_detail::is_end(key, ENDOFCONTEXTLIST)) {
        Element::discard(key);
        return 1;
      }
      T* target = mode != CLEAR_LIST ? find_match(key) : nullptr;
      if (!target && mode != UPDATE_ONLY) {
        if (locate) {
          target = locate_member(key);
        } else if (!member_decoding::mayApply(s)) {
          // A user's command makes no object through the daemon's tables:
          // the decoded object itself becomes the member (below).
        } else if (T* made = dynamic_cast<T*>(T::allocate(*key))) {
          insert_last(made);
          target = made;
        }
      }
      int ok = 0;
      if (target) {
        ok = read_existing(s, *target, false);
      } else {
        Element* e = nullptr;
        ok = Element::route_decode(s, e);
        if (ok && e) {
          T* obj = dynamic_cast<T*>(e);
          if (!obj) {
            dprintfx(D_ALWAYS, "%s: a %s is not a member of this list.\n", __PRETTY_FUNCTION__,
                     e->type_name());
            Element::discard(e);
            ok = 0;
          } else if (mode == UPDATE_ONLY) {
            Element::discard(obj);
          } else {
            insert_last(obj);
          }
        }
      }
      Element::discard(key);
      if (!ok) return 0;
    }
  }

  // A member that exists apart from the request (found in the list or in
  // the daemon's tables): its values are decoded into an object of the
  // request's own, which must keep the member's key, and applied to it
  // where the stream may change it (MemberDecoding.h).
  int read_existing(VnStream& s, T& target, bool fast) {
    bool apply = member_decoding::mayApply(s);
    Context* mine = member_decoding::ownObject(s, target, apply);
    if (!mine) return 0;
    mine->get_ref(__PRETTY_FUNCTION__);
    int ok = 0;
    if (fast) {
      bool entered = s.enterNested();
      ok = entered && mine->routeFastPath(s);
      if (entered) s.leaveNested();
    } else {
      Element* e = mine;
      ok = Element::route_decode(s, e);
    }
    if (ok && !member_decoding::sameKey(*mine, target)) {
      dprintfx(D_ALWAYS, "%s: the member \"%s\" would be renamed \"%s\"; refused.\n", __PRETTY_FUNCTION__,
               escapeForLog(member_decoding::keyText(target).c_str()).c_str(),
               escapeForLog(member_decoding::keyText(*mine).c_str()).c_str());
      ok = 0;
    }
    if (ok && apply) member_decoding::holding(target, true, [&] { ok = member_decoding::copyValues(s, *mine, target); });
    mine->rel_ref(__PRETTY_FUNCTION__);
    return ok;
  }

  int decode_fast_member(VnStream& s, Element* key, int type, refresh_values mode) {
    if (mode != CLEAR_LIST) {
      if (T* m = find_match(key)) return read_existing(s, *m, true);
    }
    if (mode != UPDATE_ONLY && locate) {
      if (T* m = locate_member(key)) return read_existing(s, *m, true);
    }
    Context* made = Context::allocate_context(type);
    T* obj = dynamic_cast<T*>(made);
    if (!obj) {
      dprintfx(D_ALWAYS, "%s: no member of type %s (%d) can be made.\n", __PRETTY_FUNCTION__,
               type_to_string(type), type);
      Element::discard(made);
      return 0;
    }
    if (!s.enterNested()) {
      Element::discard(obj);
      return 0;
    }
    int ok = obj->routeFastPath(s);
    s.leaveNested();
    if (!ok || mode == UPDATE_ONLY) Element::discard(obj);
    else insert_last(obj);
    return ok;
  }
};
