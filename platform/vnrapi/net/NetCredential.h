// NetCredential: the credential every connection carries, from the machine's
// MUNGE daemon.
// Input:  a payload to bind into the credential (sending side); a credential
//         text (receiving side).
// Action: encode asks munged for a credential naming this process's user;
//         decode has munged verify one and answers the user and group ids it
//         names and the payload it carries.
// Caveat: munged must run with the cluster's key on every machine; the socket
//         comes from MUNGE_SOCKET (environment) or munged's default.  A
//         credential decodes once: munged refuses a replay.
#pragma once

#include <string>

namespace netcred {

// 0 on success; otherwise `error` says why.
int encode(const std::string& payload, std::string& cred, std::string& error);
int decode(const std::string& cred, unsigned& uid, unsigned& gid, std::string& payload,
           std::string& error);
// The socket this process asks munged on (empty: munged's default).
void setSocket(const std::string& path);

}  // namespace netcred
