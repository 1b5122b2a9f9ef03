// Fuzzes the routed lists and sets: ContextList and AttributedSetX, in the
// normal and the fast form, for current and older peers. The first byte
// picks the form, the peer version and the receiver's starting contents.
#include "lib/model/fuzz/FuzzClasses.h"

namespace {
const int kVersions[] = {-1, 99, 150, 199, 200, 231};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  register_fuzz_factories();
  if (size < 1) return 0;
  unsigned sel = data[0];
  datum buf(data + 1, static_cast<int>(size - 1));
  bool fast = sel & 1;
  int peer = kVersions[(sel >> 1) % 6];
  bool prefill = sel & 0x40;
  if (sel & 0x80) {
    AttributedSetX<FuzzItem, FuzzState> set;
    set.locate = 0;
    if (prefill) {
      UiLink<FuzzItem>* c = nullptr;
      auto* i = new FuzzItem();
      i->name = "n1";
      set.insert_last(*i, c);
    }
    VnStream in(buf, XDR_DECODE);
    in.peerVersion(peer);
    int ok = fast ? set.routeFastPath(in) : set.route(in);
    if (ok) encode_with([&](VnStream& s) { fast ? set.routeFastPath(s) : set.route(s); }, peer);
  } else {
    ContextList<FuzzItem> list;
    list.donotLocate();
    if (prefill) {
      auto* i = new FuzzItem();
      i->name = "n1";
      list.insert_last(i);
    }
    VnStream in(buf, XDR_DECODE);
    in.peerVersion(peer);
    int ok = fast ? list.routeFastPath(in) : list.route(in);
    if (ok) encode_with([&](VnStream& s) { fast ? list.routeFastPath(s) : list.route(s); }, peer);
  }
  return 0;
}
