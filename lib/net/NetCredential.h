// NetCredential: the connection credential as the net layer uses it.
// Input:  a command number (sending side); a credential text and the command
//         it must be for (receiving side).
// Action: forwards to the security layer's connection credential
//         (MungeAuth): make one naming this process's user, or verify one
//         and answer the user and group it proves.
// Caveat: no MUNGE call of its own: MungeAuth is the one wrapper of
//         munged; this only turns its results into the net layer's 1/0 and
//         error text.
#pragma once

#include <string>

namespace netcred {

// 1 and the credential, or 0 with `error`.
int makeConnection(int command, std::string& cred, std::string& error);
// 1 when `cred` is good and for `command`; uid, gid and the user's name
// (empty when the uid is unknown here).  0 with `error` otherwise.
int verifyConnection(const std::string& cred, int command, unsigned& uid, unsigned& gid,
                     std::string& user, std::string& error);
// Whether munged answers.
bool available();

}  // namespace netcred
