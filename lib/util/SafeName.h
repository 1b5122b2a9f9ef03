// SafeName: which texts a peer may give as a step id or as the name of a
// job or step.
// Input:  the text as received.
// Action: safeStepId: not empty, at most 255 bytes, not "." or "..", no
//         "/" and no control byte (0x00-0x1f, 0x7f): a step id names files
//         and folders (the node daemon's execute directory, spool names)
//         and is printed in every listing.  safeName: a job or step name,
//         which may be empty: at most 1024 bytes, no "/", no control byte.
// Caveat: bytes from 0x80 up are allowed (names in UTF-8); printing such a
//         text is the printer's care.
#pragma once

#include <string>

namespace safename {

inline bool hasControlOrSlash(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '/') return true;
  return false;
}

}  // namespace safename

inline bool safeStepId(const std::string& id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  return !safename::hasControlOrSlash(id);
}

inline bool safeName(const std::string& name) {
  return name.size() <= 1024 && !safename::hasControlOrSlash(name);
}

// A host name a command may hand to another program: not empty, at most
// 255 bytes, not beginning with "-", only letters, digits, ".", "-", "_"
// and ":".
inline bool safeHostName(const std::string& host) {
  if (host.empty() || host.size() > 255 || host[0] == '-') return false;
  for (unsigned char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_' || c == ':'))
      return false;
  return true;
}
