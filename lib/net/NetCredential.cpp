// NetCredential: see NetCredential.h.
#include "lib/net/NetCredential.h"

#include "lib/net/MungeAuth.h"

namespace netcred {

int makeConnection(int command, std::string& cred, std::string& error) {
  cred = makeConnectionCredential(command, &error);
  return cred.empty() ? 0 : 1;
}

int verifyConnection(const std::string& cred, int command, unsigned& uid, unsigned& gid,
                     std::string& user, std::string& error) {
  AuthInfo info;
  std::string why;
  int rc = verifyConnectionCredential(cred.c_str(), command, info, &why);
  if (rc != VN_AUTH_OK) {
    error = std::string("credential refused (") + authResultText(rc) + ")";
    if (!why.empty()) error += ": " + why;
    return 0;
  }
  uid = info.uid;
  gid = info.gid;
  user = info.user_name;
  return 1;
}

bool available() {
  std::string cred;
  return makeCredential("probe", cred) == VN_AUTH_OK;
}

}  // namespace netcred
