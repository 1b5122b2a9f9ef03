// RowEnvelope: the version envelope around every row the object queues store.
// Input:  an object's encoding (opaque bytes) on write; a stored row on read.
// Action: wrap() prefixes version, compat and payload length (big-endian
//         16, 16 and 32 bits); unwrap() checks them and hands the payload back.
// Caveat: a row whose compat is above kVersion was written by a newer daemon
//         whose format this one does not understand: unwrap() refuses it
//         (Newer) instead of misreading it.  Older versions are read as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace objectq {

class RowEnvelope {
 public:
  // Version of the rows this build writes, and the oldest reader able to read
  // them (a reader older than kCompat must refuse the row).
  static constexpr uint16_t kVersion = 1;
  static constexpr uint16_t kCompat = 1;
  static constexpr size_t kHeaderSize = 8;

  enum class Result { Ok, Truncated, BadLength, Newer };

  static std::string wrap(std::string_view payload, uint16_t version = kVersion,
                          uint16_t compat = kCompat);
  // On Ok, payload points into row and version holds the row's version.
  static Result unwrap(std::string_view row, std::string_view& payload, uint16_t& version);
  static const char* resultName(Result r);
};

}  // namespace objectq
