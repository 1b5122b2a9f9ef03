// Fuzzes the decoding of routable objects: into an existing object, and
// into a null pointer (objects made by the factories from the type on the
// wire). A decoded object must encode, decode and encode to the same bytes.
#include "lib/model/fuzz/FuzzClasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  register_fuzz_factories();
  datum buf(data, static_cast<int>(size));
  {
    TestThing t;
    VnStream in(buf, XDR_DECODE);
    if (routeElement(in, static_cast<Element*>(&t))) {
      std::string once = encode_with([&](VnStream& s) { routeElement(s, static_cast<Element*>(&t)); });
      TestThing again;
      datum b2(once.data(), static_cast<int>(once.size()));
      VnStream in2(b2, XDR_DECODE);
      if (!routeElement(in2, static_cast<Element*>(&again))) fuzz_fail("re-decode");
      std::string twice = encode_with([&](VnStream& s) { routeElement(s, static_cast<Element*>(&again)); });
      if (once != twice) fuzz_fail("round trip");
    }
  }
  {
    VnStream in(buf, XDR_DECODE);
    Element* e = nullptr;
    if (routeElement(in, e)) Element::discard(e);
  }
  return 0;
}
