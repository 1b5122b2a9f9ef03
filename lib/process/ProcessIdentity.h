// ProcessIdentity: the identity a child process takes before its program runs:
// user id, group id and supplementary groups, looked up from a user name.
// Input:  a user name (or a uid), looked up in the password and group
//         databases by getCredentials in the parent.
// Action: setGroups / setProcessCredentials switch the calling process to
//         that identity and check that the switch holds (a process that was
//         root cannot get root back).
// Caveat: the set* calls do no look-ups and allocate nothing, so a forked
//         child may call them before exec; a credential whose uid or gid is
//         unknown (-1) is refused rather than leaving the child root.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ProcessIdentity {
 public:
  enum ReturnCode {
    CRED_OK = 0,
    USER_NOT_FOUND = 1,
    GROUPS_NOT_SET = 2,
    GID_NOT_SET = 3,
    UID_NOT_SET = 4,
    UNKNOWN_IDENTITY = 5,
  };

  ProcessIdentity() = default;

  // Fills the identity from the password database; answers CRED_OK or
  // USER_NOT_FOUND (also stored in return_code).
  int getCredentials(const char* name);
  int getCredentials(uid_t id);

  // Sets the supplementary groups; answers CRED_OK or GROUPS_NOT_SET.
  int setGroups() const;
  // Sets groups, gid and uid, in that order, and verifies them; answers
  // CRED_OK or the code of the step that failed (errno tells why).
  int setProcessCredentials() const;

  bool known() const { return uid != static_cast<uid_t>(-1) && gid != static_cast<gid_t>(-1); }
  bool isPrivileged() const { return uid == 0; }
  static const char* errorMsg(int code);

  std::string user_name;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;
  std::string home_dir;
  std::string shell;
  int return_code = USER_NOT_FOUND;

 private:
  int fill(const struct passwd* pw);
};
