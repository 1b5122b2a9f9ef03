// RowEnvelope: version, compat and length around each stored row.
#include "lib/store/RowEnvelope.h"

namespace objectq {

namespace {
// Packs a payload behind a fixed header and checks that header again when the row is read. Both
// directions rely on the same offsets: version at 0, compat at 2, length at 4, payload at 8.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
}
uint32_t get(std::string_view s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
}  // namespace

std::string RowEnvelope::wrap(std::string_view payload, uint16_t version, uint16_t compat) {
  std::string row;
  row.reserve(kHeaderSize + payload.size());
  put16(row, version);
  put16(row, compat);
  put32(row, static_cast<uint32_t>(payload.size()));
  row.append(payload);
  return row;
}

RowEnvelope::Result RowEnvelope::unwrap(std::string_view row, std::string_view& payload,
                                        uint16_t& version) {
  if (row.size() < kHeaderSize) return Result::Truncated;
  // Set before the checks below, so the caller has the row's version even when the answer is Newer
  // or BadLength; payload is assigned on Ok alone.
  version = static_cast<uint16_t>(get(row, 0, 2));
  uint16_t compat = static_cast<uint16_t>(get(row, 2, 2));
  uint32_t length = get(row, 4, 4);
  // Tested before the length, so that a newer row is reported as Newer even if its length field
  // does not fit.
  if (compat > kVersion) return Result::Newer;
  // The size test above keeps this subtraction from wrapping. A 5-byte payload makes a 13-byte
  // row, and 13 - 8 must equal the stored 5.
  if (length != row.size() - kHeaderSize) return Result::BadLength;
  payload = row.substr(kHeaderSize);
  return Result::Ok;
}

const char* RowEnvelope::resultName(Result r) {
  switch (r) {
    case Result::Ok: return "ok";
    case Result::Truncated: return "truncated row";
    case Result::BadLength: return "row length does not match its header";
    case Result::Newer: return "row written by a newer version";
  }
  return "unknown";
}

}  // namespace objectq
