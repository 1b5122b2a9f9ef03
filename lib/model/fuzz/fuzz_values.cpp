// Fuzzes the basic values and arrays a peer sends: texts, buffers, 64-bit
// values, route32 and nested arrays.
#include "lib/model/fuzz/FuzzClasses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  datum buf(data, static_cast<int>(size));
  VnStream in(buf, XDR_DECODE);
  string s;
  datum d;
  long l = 0;
  Vector<string> names(0, 5);
  Vector<Vector<string>> nested(0, 5);
  Vector<int> ints(0, 5);
  Vector<double> reals(0, 5);
  in.route(s) && in.route(d) && in.route32(l) && in.route(l) && in.route(names) &&
      in.route(nested) && in.route(ints) && in.route(reals);
  return 0;
}
