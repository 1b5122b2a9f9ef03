// Fuzzes the decoding of the data model's own classes (jobs with their
// steps, statuses and machines, machines with their adapters) from bytes
// that start as the byte-exact samples of the test tree. Whatever decodes
// must encode, decode and encode again to the same bytes; nothing may
// crash or leak, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/model/VnMachine.h"
#include "lib/model/Job.h"
#include "lib/net/VnStream.h"

namespace {

// Job arrival routing word: submitting program to job-queue daemon, 34.
constexpr unsigned kRoute = 0x12000022u;

std::string encodeElement(Element* e) {
  datum buf;
  VnStream out(buf, XDR_ENCODE);
  out.routeFlag(kRoute);
  if (!routeElement(out, e)) std::abort();
  out.xdrbuf_flush();
  return std::string(buf.dptr ? buf.dptr : "", buf.dsize);
}

Element* decodeElement(const char* data, size_t size) {
  datum buf(data, static_cast<int>(size));
  VnStream in(buf, XDR_DECODE);
  in.routeFlag(kRoute);
  Element* e = nullptr;
  if (!routeElement(in, e)) return nullptr;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Element* e = decodeElement(reinterpret_cast<const char*>(data), size);
  if (!e) return 0;
  std::string once = encodeElement(e);
  Element::discard(e);
  Element* again = decodeElement(once.data(), once.size());
  if (!again) std::abort();  // what we wrote we must read back
  std::string twice = encodeElement(again);
  Element::discard(again);
  if (once != twice) std::abort();
  return 0;
}
