// StartdEuid: the node daemon's switch of the effective user around one
// file-system operation.
// Input:  the user to act as (0 = root, a file's owner, the administrator).
// Action: setEuid() switches the effective user id of the calling thread
//         only, and unsetEuid() goes back.  Calls nest; each setEuid() must
//         be paired with one unsetEuid() on the same thread.
// Caveat: the other threads keep their own ids: a thread that writes the
//         daemon's root-owned files never meets another thread's switch.
#pragma once

#include <sys/types.h>

namespace startd {

namespace StartdEuid {
int setEuid(uid_t uid);
int unsetEuid();
}  // namespace StartdEuid

}  // namespace startd
