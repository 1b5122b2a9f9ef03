// MemberDecoding: how the routed lists and sets decode a member that
// exists apart from the request: one of the daemon's own objects found by
// its key (a machine of the machine table, a cluster of the configuration),
// or a member the receiving list already held.
// Input:  the decoding stream (its routing word and list settings), the
//         existing object, the object decoded for the request.
// Action: the request's values are decoded into an object of the request's
//         own; checked (it still answers to the key it was sent under);
//         and only then applied to the existing object, by routing the
//         checked object's values into it through memory.  The object of
//         the request's own starts as a copy of the existing one, so that
//         the values the peer did not send stay as they were.
// Caveat: what a user's command sends (origin kind 1) is never applied to
//         an object that exists apart from the request: the member refers
//         to the daemon's object, which keeps its values.
#pragma once

#include <atomic>
#include <functional>

#include "lib/model/Context.h"
#include "lib/net/VN_RouteDaemon.h"
#include "lib/net/VnStream.h"
#include "lib/net/datum.h"
#include "lib/util/Hashtable.h"

namespace member_decoding {

// A daemon whose shared objects have locks of their own hands in, at
// start-up, how one is held while a request's values are read from it or
// applied to it: memory work only, no stream is read meanwhile.
using HoldHook = void (*)(Context& shared, bool write, const std::function<void()>& work);
inline std::atomic<HoldHook>& holdHook() {
  static std::atomic<HoldHook> hook{nullptr};
  return hook;
}
inline void holding(Context& shared, bool write, const std::function<void()>& work) {
  if (HoldHook h = holdHook().load()) h(shared, write, work);
  else work();
}

// Whether the stream's values may change objects that exist apart from the
// request.
inline bool mayApply(const VnStream& s) { return s.routeOrigin() != VN_XactCommand; }

// Routes every value of `from` into `to` through memory, as `s` would.
inline int copyValues(const VnStream& s, Context& from, Context& to) {
  datum buf;
  {
    VnStream out(buf, XDR_ENCODE);
    out.takeSettings(s);
    if (!from.route(out) || !out.xdrbuf_flush()) return 0;
  }
  VnStream in(buf, XDR_DECODE);
  in.takeSettings(s);
  return to.route(in);
}

// An object of the request's own for `existing`: of its type, holding its
// values when `copy` is set; null when none can be made.
inline Context* ownObject(const VnStream& s, Context& existing, bool copy) {
  Context* mine = Context::allocate_context(existing.sub_type());
  if (!mine) return nullptr;
  int copied = 1;
  if (copy) holding(existing, false, [&] { copied = copyValues(s, existing, *mine); });
  if (!copied) {
    Element::discard(mine);
    return nullptr;
  }
  return mine;
}

// The text of an object's key ("" when it has none).
inline string keyText(Context& o) {
  string text;
  if (Element* k = o.key()) {
    k->to_string(text);
    Element::discard(k);
  }
  return text;
}

// Whether the decoded object answers to the key it was sent under: a key
// of its own, naming the same object (host-name equality).
inline bool keepsKey(Context& decoded, Element* sent) {
  string mine = keyText(decoded);
  if (mine.len == 0 || !sent) return false;
  string text;
  sent->to_string(text);
  return keyNameEquals<string>()(mine, text);
}

// Whether two objects' keys name the same object.
inline bool sameKey(Context& a, Context& b) {
  string ka = keyText(a);
  return ka.len > 0 && keyNameEquals<string>()(ka, keyText(b));
}

}  // namespace member_decoding
