// AttributedSetX<Object, Attribute>: an ordered set of data-model objects,
// each with an attribute object of its own (a step's machines with their
// status, a step's clusters with their cluster attributes); routable.
// Input:  members inserted by the caller or decoded from a stream; the
//         stream's refresh mode and list-locate setting.
// Action: keeps the members in order (the list) and one association per
//         member (the table, keyed by the member's key text, host-name
//         equality) holding one reference on the object and one on the
//         attribute; both are made with the first member (most sets of a
//         queued step stay empty, and an empty set is one pointer). Normal form: 2003 + locate, 2002 + refresh mode, 2001,
//         then per member key, object and attribute as elements, then the
//         string element ".end of attributed list.". Fast form: locate int,
//         refresh int, per member key, type int, object and attribute fast
//         paths, then the end string.  A received member's object is
//         decoded into an object of the request's own and must answer to
//         the key it came under (and keep the member's key) before it is
//         applied to a member that exists apart from the request
//         (MemberDecoding.h); a refused member fails the decoding.
//         Encoding skips a member the running transaction does not let
//         through (TransAction::enableRoute).
// Caveat: no lock of its own; the owner serialises access.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/util/Hashtable.h"
#include "lib/util/UiList.h"
#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Context.h"
#include "lib/model/Elements.h"
#include "lib/model/MemberDecoding.h"
#include "lib/net/VnStream.h"
#include "lib/thread/ControlLock.h"
#include "lib/trans/TransAction.h"

#define ENDOFATTRIBUTEDSETX ".end of attributed list."

// The hash of a member's key text: the text hash (h * 5 + byte) of the host
// part before the first "." without regard to case, so that two keys that
// host-name equality calls the same always meet in one bucket.
struct AttributedSetKeyHash {
  uint64_t operator()(const string& k) const {
    uint64_t h = 0;
    for (int i = 0; i < k.len && k.rep[i] != '.'; ++i) {
      unsigned char c = static_cast<unsigned char>(k.rep[i]);
      h = h * 5 + static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return h;
  }
};

template <class Object, class Attribute>
class AttributedSetX : public Context {
 public:
  class AttributedAssociationX {
   public:
    Object* _object = nullptr;
    Attribute* _attribute = nullptr;
    UiLink<Object>* _listPtr = nullptr;

    AttributedAssociationX(Object& o, Attribute* a) : _object(&o), _attribute(a) { take(); }
    explicit AttributedAssociationX(Object& o) : _object(&o), _attribute(new Attribute()) { take(); }
    AttributedAssociationX(const AttributedAssociationX& other)
        : _object(other._object), _attribute(other._attribute), _listPtr(other._listPtr) {
      take();
    }
    AttributedAssociationX& operator=(const AttributedAssociationX& other) {
      if (this != &other) {
        AttributedAssociationX keep(other);
        drop();
        _object = other._object;
        _attribute = other._attribute;
        _listPtr = other._listPtr;
        take();
      }
      return *this;
    }
    ~AttributedAssociationX() {
      drop();
      _listPtr = nullptr;
    }

   private:
    void take() {
      if (_attribute) _attribute->get_ref(__PRETTY_FUNCTION__);
      if (_object) _object->get_ref(__PRETTY_FUNCTION__);
    }
    void drop() {
      if (_attribute) _attribute->rel_ref(__PRETTY_FUNCTION__);
      if (_object) _object->rel_ref(__PRETTY_FUNCTION__);
    }
  };

  using Table = Hashtable<string, AttributedAssociationX, AttributedSetKeyHash, keyNameEquals<string>>;

 private:
  struct Members {
    Table hash;
    UiList<Object> list;
  };
  std::unique_ptr<Members> members_;  // null while the set is empty

 public:

  int locate = 1;

  AttributedSetX() = default;
  AttributedSetX(const AttributedSetX&) = delete;
  AttributedSetX& operator=(const AttributedSetX&) = delete;
  ~AttributedSetX() override { clearList(); }

  // Adds `o` with `a` unless a member with o's key is there (then the
  // cursor points at that member and the answer is 0).
  int insert_first(Object& o, Attribute* a, UiLink<Object>*& cursor) { return add(o, a, cursor, true); }
  int insert_last(Object& o, Attribute* a, UiLink<Object>*& cursor) { return add(o, a, cursor, false); }
  int insert_last(Object& o, UiLink<Object>*& cursor) { return add(o, nullptr, cursor, false); }
  // At the front with a new default attribute; 0 (and the cursor on the
  // present member) when o's key is already in the set.
  int insert_first(Object& o, UiLink<Object>*& cursor) { return add(o, nullptr, cursor, true); }

  // Under debug category 0x20000 only: the table and list sizes, then every
  // member's key, object and attribute, in list order.
  void dump(const char* caller) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_FULLDEBUG, "%s: AttributedSetX: Hashtable size=%d; UiListSize=%d\n", caller,
             members_ ? static_cast<int>(members_->hash.size()) : 0, size());
    UiLink<Object>* cur = nullptr;
    while (Object* o = next(cur)) {
      AttributedAssociationX* a = lookup(getStrKey(*o));
      dprintfx(D_FULLDEBUG, "\t\tKey(%s) Object(%p) Attribute(%p)\n", getStrKey(*o).c_str(),
               static_cast<void*>(o), a ? static_cast<void*>(a->_attribute) : nullptr);
    }
    dprintfx(D_FULLDEBUG, "%s: AttributedSetX: Done\n", caller);
  }

  Attribute* attribute(Object& o, UiLink<Object>*&) { return find(o); }
  Attribute* find(Object& o) {
    AttributedAssociationX* a = lookup(getStrKey(o));
    return a ? a->_attribute : nullptr;
  }
  Attribute* attribute(UiLink<Object>*& cursor) {
    if (!cursor || !cursor->elem) return nullptr;
    AttributedAssociationX* a = lookup(getStrKey(*cursor->elem));
    return a ? a->_attribute : nullptr;
  }
  void find(Object& o, UiLink<Object>*& cursor) {
    if (AttributedAssociationX* a = lookup(getStrKey(o))) cursor = a->_listPtr;
  }
  Attribute* lastAttribute() {
    Object* o = members_ ? members_->list.last() : nullptr;
    return o ? find(*o) : nullptr;
  }
  Object* next(UiLink<Object>*& cursor) { return members_ ? members_->list.next(cursor) : nullptr; }
  void reset(UiLink<Object>*& cursor) { cursor = nullptr; }
  int size() const { return members_ ? members_->list.count : 0; }

  void delete_next(UiLink<Object>*& cursor) {
    if (!members_ || !cursor || !cursor->elem) return;
    string key = getStrKey(*cursor->elem);
    members_->list.delete_next(cursor);
    members_->hash.remove(key);
  }
  void delete_elem(Object& o, UiLink<Object>*& cursor) {
    if (!members_) return;
    string key = getStrKey(o);
    members_->list.delete_elem(&o, cursor);
    members_->hash.remove(key);
  }
  // Gives every member back; the list and the table go with them.
  void clearList() {
    if (!members_) return;
    members_->list.destroy();
    members_->hash.clear();
    members_.reset();
  }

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

  // A member travels when it and the running transaction's filter let it
  // (an answer to another cluster carries only that cluster's machines).
  static bool passes(Object* o) {
    if (!o->enableRoute()) return false;
    TransAction* filter = fwork::currentTransaction();
    return !filter || !filter->filtersSetMembers() || filter->enableRoute(o) != 0;
  }

  int encode(VnStream& s) override {
    int setting = s.routeListLocate();
    if (!write_int_element(s, VN_VarAttributedListLocate, setting == 2 ? locate : setting)) return 0;
    if (!write_int_element(s, VN_VarAttributedListRefreshRoute, s.refreshRoute())) return 0;
    int items = VN_VarAttributedListItems;
    if (!s.route(items)) return 0;
    UiLink<Object>* c = nullptr;
    for (Object* o = next(c); o; o = next(c)) {
      if (!passes(o)) continue;
      AttributedAssociationX* a = association(*o);
      if (!a) invariant_broken(__LINE__);
      if (!write_key(s, *o)) return 0;
      if (!Element::route_encode(s, o)) return 0;
      if (!Element::route_encode(s, a->_attribute)) return 0;
    }
    return write_end(s);
  }

  int decode(VN_Specification spec, VnStream& s) override {
    if (spec == VN_VarAttributedListRefreshRoute) {
      Element* e = nullptr;
      if (!Element::route_decode(s, e) || !e) return 0;
      int mode = 0;
      int ok = e->to_int(mode);
      Element::discard(e);
      if (!ok || mode < CLEAR_LIST || mode > UPDATE_ONLY) {
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode %s\n", specification_name(spec));
        return 0;
      }
      s.refreshRoute(static_cast<refresh_values>(mode));
      if (mode == CLEAR_LIST) clearList();
      return 1;
    }
    if (spec == VN_VarAttributedListItems) return decode_members(s);
    int rc = Context::decode(spec, s);
    if (!rc) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode %s\n", specification_name(spec));
    return rc;
  }

  using Context::fetch;
  Element* fetch(VN_Specification spec) override {
    if (spec == VN_VarAttributedListLocate) return Element::allocate_int(locate);
    dprintfx(D_CATALOG | D_ERROR | D_FULLDEBUG, 33, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
             dprintf_command(), __PRETTY_FUNCTION__, specification_name(spec), static_cast<long>(spec));
    dprintfx(D_CATALOG | D_ERROR | D_FULLDEBUG, 33, 4, "%1$s: 6317-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), __PRETTY_FUNCTION__, specification_name(spec), static_cast<long>(spec));
    return nullptr;
  }

  int insert(VN_Specification spec, Element* e) override {
    int v = 0;
    if (spec == VN_VarAttributedListLocate && e && e->to_int(v)) locate = v;
    Element::discard(e);
    return 1;
  }

  int encodeFastPath(VnStream& s) {
    int setting = s.routeListLocate();
    int lf = setting == 0 ? 0 : setting == 2 ? locate : 1;
    int mode = s.refreshRoute();
    if (!s.route(lf) || !s.route(mode)) return 0;
    UiLink<Object>* c = nullptr;
    for (Object* o = next(c); o; o = next(c)) {
      if (!passes(o)) continue;
      if (!write_key(s, *o)) return 0;
      int type = o->sub_type();
      if (!s.route(type) || !o->routeFastPath(s)) return 0;
      AttributedAssociationX* a = association(*o);
      if (a && a->_attribute && !a->_attribute->routeFastPath(s)) return 0;
    }
    return write_end(s);
  }

  int decodeFastPath(VnStream& s) {
    if (!s.route(locate)) {
      dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode locate\n");
      return 0;
    }
    int mode = 0;
    if (!s.route(mode) || mode < CLEAR_LIST || mode > UPDATE_ONLY) {
      dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode refreshRoute\n");
      return 0;
    }
    s.refreshRoute(static_cast<refresh_values>(mode));
    if (mode == CLEAR_LIST) clearList();
    for (int n = 0;; ++n) {
      if (n >= kMaxMembers) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: more than %d members\n", kMaxMembers);
        return 0;
      }
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode key\n");
        return 0;
      }
      if (!key || is_end(key)) {
        Element::discard(key);
        return 1;
      }
      int type = 0;
      if (!s.route(type)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode type\n");
        Element::discard(key);
        return 0;
      }
      Target t;
      if (!resolve(key, static_cast<refresh_values>(mode), s, t)) {
        string text;
        key->to_string(text);
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Unable to locate object with key %s\n", text.rep);
        Element::discard(key);
        return 0;
      }
      int ok = read_member(s, key, t, true, type);
      if (!ok) dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode object\n");
      if (ok && t.attribute) {
        bool entered = s.enterNested();
        ok = entered && t.attribute->routeFastPath(s);
        if (entered) s.leaveNested();
        if (!ok) dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode attribute\n");
      }
      t.drop_temporaries();
      Element::discard(key);
      if (!ok) return 0;
    }
  }

 private:
  static constexpr int kMaxMembers = 1 << 20;

  // What a received key decodes into; temporaries are dropped after use.
  // `object` null: the decoded object becomes a new member of the set.
  // `existing`: the object is not the request's own (one of the daemon's
  // objects, or a member the set held): the values are decoded into an
  // object of the request's own first (MemberDecoding.h).
  struct Target {
    Object* object = nullptr;
    Attribute* attribute = nullptr;
    bool temporary = false;
    bool existing = false;
    void drop_temporaries() {
      if (!temporary) return;
      Element::discard(object);
      Element::discard(attribute);
      object = nullptr;
      attribute = nullptr;
    }
  };

  int add(Object& o, Attribute* a, UiLink<Object>*& cursor, bool first) {
    string key = getStrKey(o);
    AttributedAssociationX assoc = a ? AttributedAssociationX(o, a) : AttributedAssociationX(o);
    if (AttributedAssociationX* present = lookup(key)) {
      cursor = present->_listPtr;
      return 0;  // `assoc` gives its references back on the way out
    }
    if (!members_) members_ = std::make_unique<Members>();
    if (first) members_->list.insert_first(&o, cursor);
    else members_->list.insert_last(&o, cursor);
    assoc._listPtr = cursor;
    members_->hash.insert(key, assoc);
    return 1;
  }

  AttributedAssociationX* association(Object& o) { return lookup(getStrKey(o)); }
  AttributedAssociationX* lookup(const string& key) { return members_ ? members_->hash.lookup(key) : nullptr; }

  static string getStrKey(Object& o) {
    string text;
    Element* k = o.key();
    if (k) {
      k->to_string(text);
      Element::discard(k);
    }
    return text;
  }

  static bool is_end(Element* key) {
    if (key->sub_type() != VN_StringType) return false;
    string t;
    key->to_string(t);
    return std::strcmp(t.rep, ENDOFATTRIBUTEDSETX) == 0;
  }

  static int write_int_element(VnStream& s, int spec, int value) {
    IntegerElement e(value);
    return s.route(spec) && Element::route_encode(s, &e);
  }
  static int write_end(VnStream& s) {
    StringElement end{string(ENDOFATTRIBUTEDSETX)};
    return Element::route_encode(s, &end);
  }
  static int write_key(VnStream& s, Object& o) {
    Element* k = o.key();
    if (!k) {
      dprintfx(D_ALWAYS, "%s: a %s without a key cannot be sent.\n", __PRETTY_FUNCTION__, o.type_name());
      return 0;
    }
    int ok = Element::route_encode(s, k);
    Element::discard(k);
    return ok;
  }

  [[noreturn]] static void invariant_broken(int line) {
    dprintfx(D_ALWAYS, "Calling abort() from %s:%d\n", __PRETTY_FUNCTION__, line);
    std::abort();
  }

  // Member resolution for a received key (both forms).
  bool resolve(Element* key, refresh_values mode, VnStream& s, Target& t) {
    string text;
    key->to_string(text);
    if (mode == UPDATE_OR_APPEND || mode == UPDATE_ONLY) {
      if (AttributedAssociationX* a = lookup(text)) {
        if (a->_object->matches(key)) {
          t.object = a->_object;
          t.attribute = a->_attribute;
          t.existing = true;
          return true;
        }
      }
    }
    if (mode == UPDATE_ONLY) {
      t.object = new Object();
      t.attribute = new Attribute();
      t.temporary = true;
      return true;
    }
    Object* o = nullptr;
    bool located = false;
    if (locate) {
      o = dynamic_cast<Object*>(Object::locate(*key));
      located = o != nullptr;
    } else if (member_decoding::mayApply(s)) {
      o = dynamic_cast<Object*>(Object::allocate(*key));
    } else {
      // A user's command makes no object through the daemon's tables: the
      // decoded object itself becomes the member.
      return true;
    }
    if (!o) return false;
    // A member already present under this key is the target; a new object
    // refused for that reason is gone once insert_last gives its references
    // back (unless it was located: the daemon's tables still hold it).
    string okey = getStrKey(*o);
    UiLink<Object>* c = nullptr;
    insert_last(*o, c);
    if (located) o->rel_ref(__PRETTY_FUNCTION__);
    AttributedAssociationX* a = lookup(okey);
    if (!a) return false;
    t.object = a->_object;
    t.attribute = a->_attribute;
    // What allocate gives may be one of the daemon's objects as well (a
    // machine of the machine table).
    t.existing = true;
    return true;
  }

  // Reads one member's object (normal form: an element; fast form: its
  // fast path, of `type`) into an object of the request's own, checks that
  // it still answers to `key` and to the member's key, and hands it on: a
  // new member is the decoded object; an existing one gets its values
  // where the stream may change it.
  int read_member(VnStream& s, Element* key, Target& t, bool fast, int type) {
    Element* mine = nullptr;
    bool apply = false;
    if (t.temporary) {
      mine = t.object;
    } else if (t.object) {
      apply = member_decoding::mayApply(s);
      mine = member_decoding::ownObject(s, *t.object, apply);
      if (!mine) return 0;
    } else if (fast) {
      mine = Context::allocate_context(type);
      if (!mine) return 0;
    }
    int ok = 1;
    if (fast) {
      Context* c = dynamic_cast<Context*>(mine);
      bool entered = c && s.enterNested();
      ok = entered && c->routeFastPath(s);
      if (entered) s.leaveNested();
    } else {
      ok = Element::route_decode(s, mine);
    }
    Object* obj = dynamic_cast<Object*>(mine);
    if (ok && !obj) {
      dprintfx(D_ALWAYS, "ASX_decode: a %s is not a member of this set.\n", mine ? mine->type_name() : "null");
      ok = 0;
    }
    // A member the set does not keep (an update for none it holds) is
    // dropped as it is.
    if (t.temporary) return ok;
    if (ok && !member_decoding::keepsKey(*obj, key)) {
      string sent;
      key->to_string(sent);
      dprintfx(D_ALWAYS, "ASX_decode: the member sent under the key \"%s\" names itself \"%s\"; refused.\n",
               escapeForLog(sent.c_str()).c_str(), escapeForLog(member_decoding::keyText(*obj).c_str()).c_str());
      ok = 0;
    }
    // The member stays where the set keeps it: under its own key.
    if (ok && t.object && !member_decoding::sameKey(*obj, *t.object)) {
      dprintfx(D_ALWAYS, "ASX_decode: the member \"%s\" would be renamed \"%s\"; refused.\n",
               escapeForLog(getStrKey(*t.object).c_str()).c_str(),
               escapeForLog(member_decoding::keyText(*obj).c_str()).c_str());
      ok = 0;
    }
    Context* own = dynamic_cast<Context*>(mine);
    if (own) own->get_ref(__PRETTY_FUNCTION__);
    if (ok && t.object) {
      if (apply) member_decoding::holding(*t.object, true, [&] { ok = member_decoding::copyValues(s, *obj, *t.object); });
    } else if (ok) {
      UiLink<Object>* c = nullptr;
      insert_last(*obj, c);
      AttributedAssociationX* a = lookup(getStrKey(*obj));
      t.attribute = a ? a->_attribute : nullptr;
      if (!a) ok = 0;
    }
    if (own) own->rel_ref(__PRETTY_FUNCTION__);
    else Element::discard(mine);
    return ok;
  }

  int decode_members(VnStream& s) {
    for (int n = 0;; ++n) {
      if (n >= kMaxMembers) {
        dprintfx(D_ALWAYS, "ASX_decode: more than %d members\n", kMaxMembers);
        return 0;
      }
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) {
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
        return 0;
      }
      if (!key || is_end(key)) {
        Element::discard(key);
        return 1;
      }
      Target t;
      if (!resolve(key, s.refreshRoute(), s, t)) {
        Element::discard(key);
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
        return 0;
      }
      int ok = read_member(s, key, t, false, 0);
      if (!ok) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode object\n");
      if (ok) {
        Element* attr = t.attribute;
        if (attr) ok = Element::route_decode(s, attr);
        else ok = skip_element(s);
        if (!ok) dprintfx(D_ALWAYS, "ASX_decode: Failed to decode attribute\n");
      }
      t.drop_temporaries();
      Element::discard(key);
      if (!ok) {
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
        return 0;
      }
    }
  }

  static int skip_element(VnStream& s) {
    Element* e = nullptr;
    int ok = Element::route_decode(s, e);
    Element::discard(e);
    return ok;
  }
};
