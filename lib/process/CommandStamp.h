// CommandStamp: the authenticity stamp of a command's parameters that travel
// between clusters: a keyed MAC (HMAC-SHA256) over their encoding, made with
// the issuing cluster's command key.
// Input:  the parameters (their stamp member is what is written or
//         checked); the release folder; the cluster whose key is meant.
// Action: stamp() encodes the parameters with an empty stamp and writes the
//         MAC into CmdParms::stamp as eight words; check() recomputes it
//         with the key of the cluster the caller names and compares in
//         constant time.  The key of cluster C is the file
//         RELEASEDIR/security/private/command_keys/C.key: a regular file of
//         32 to 4096 bytes that only its owner may read or write.  Every
//         cluster of the multicluster holds the same file for C.
// Caveat: a missing or unsafe key stamps nothing and checks nothing as good
//         (the reason in `why`); key bytes are never logged.
#pragma once

#include <string>

class CmdParms;

namespace commandstamp {

// The key file of `cluster` under `release_dir`.
std::string keyPath(const std::string& release_dir, const std::string& cluster);
// 0 with the stamp written, else -1 with the reason.
int stamp(CmdParms& p, const std::string& release_dir, const std::string& cluster, std::string& why);
// Whether the stamp of `p` is the MAC of its parameters with the key of
// `cluster`; the reason in `why` when not.
bool check(CmdParms& p, const std::string& release_dir, const std::string& cluster, std::string& why);

}  // namespace commandstamp
