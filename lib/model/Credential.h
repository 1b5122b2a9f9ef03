// Credential: who a job runs as: user and group names and ids, home
// folder and supplementary groups.
// Input:  filled from the password database at submission, or decoded.
// Action: routed with the job; the job holds one reference.
// Caveat: the receiving daemon checks the names against its own password
//         database and the connection's authenticated user; the ids sent
//         are not trusted on their own.
#pragma once

#include "lib/model/FieldTable.h"

class Credential : public Context {
 public:
  string user_name;
  int uid = -1;
  string group_name;
  int gid = -1;
  string home_dir;
  Vector<int> groups{0, 5};
  // CRED_PROXY_NEEDED: the job's credential proxy must run before the
  // credential is handed to a starter.
  int flags = 0;
  static constexpr int CRED_PROXY_NEEDED = 0x1000;

  // Fills the record for a user from the password and group databases;
  // answers 0 when the user is unknown.
  int initFromUser(const char* user);

  using Fields = FieldTable<Field<VN_VarCredentialUserName, &Credential::user_name>,
                            Field<VN_VarCredentialUid, &Credential::uid>,
                            Field<VN_VarCredentialGroupName, &Credential::group_name>,
                            Field<VN_VarCredentialGid, &Credential::gid>,
                            Field<VN_VarCredentialHomeDir, &Credential::home_dir>,
                            Field<VN_VarCredentialGroups, &Credential::groups>,
                            Field<VN_VarCredentialFlags, &Credential::flags>>;
  // The flags travel once one is set: a credential without them keeps the
  // bytes it had before they existed (stored jobs, peers).
  bool routeField(int spec, VnStream&) const { return spec != VN_VarCredentialFlags || flags != 0; }
  VN_ROUTABLE(Credential, Context, VN_CredentialType)
};
