// StartdEuid: the node daemon's switch of the effective user around one
// file-system operation.
// Input:  the user to act as (0 = root, a file's owner, the administrator).
// Action: setEuid() switches the process's effective user id through the
//         common library (NetProcess::setEuid) and unsetEuid() goes back.
//         Calls nest; each setEuid() must be paired with one unsetEuid().
// Caveat: the switch is process-wide, as the daemon's callers expect; keep
//         what runs between the two calls short.
#pragma once

#include <sys/types.h>

namespace startd {

namespace StartdEuid {
int setEuid(uid_t uid);
int unsetEuid();
}  // namespace StartdEuid

}  // namespace startd
