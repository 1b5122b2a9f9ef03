// UserIds: the library's user look-ups and identity switches in their C
// form, as programs and child processes call them.
// Input:  user names or ids; in vnsetpenv a user, flags, an environment and
//         an argument vector.
// Action: getpwnam_vn / getpwuid_vn look a user up with a caller-held buffer
//         that grows as needed; vn_getUserID gives uid and gid (-1 and -1
//         when unknown); vn_linux_setpcred switches the process to a uid and
//         gid for good; vnsetpenv becomes the named user and executes the
//         program with a login-style environment.
// Caveat: vn_linux_setpcred refuses -1 (it never leaves a child root by
//         accident) and sets the supplementary groups to the gid alone: it
//         looks nothing up, so a forked child of a threaded daemon may call
//         it.  vnsetpenv looks the user up, so it is for single-threaded
//         callers (the starter, the user proxy) or the child of one.
#pragma once

#include <cstddef>
#include <pwd.h>
#include <sys/types.h>

// Flags of vnsetpenv.
#define VNSETPENV_SETUSER 0x1   // take the user's groups, gid and uid
#define VNSETPENV_LOGINENV 0x8  // fill USER=, HOME=, SHELL=, LOGNAME= from the password entry

// 0 and *pw filled when found; -1 otherwise.  *buffer (malloc'ed, may be
// null) holds the entry's texts and is replaced by a larger one as needed;
// the caller frees it.
int getpwnam_vn(const char* name, struct passwd* pw, char** buffer, size_t size);
int getpwuid_vn(uid_t uid, struct passwd* pw, char** buffer, size_t size);

// 0 with the ids, or -1 with both set to -1.
int vn_getUserID(const char* name, int* uid, int* gid);

// 0, or -1 with the error number in *err (and errno).
int vn_linux_setpcred(int uid, int gid, int* err);

// The text of an error number, in `buf`.
const char* vn_linux_strerror_r(int err, char* buf, size_t len);

// Executes argv[0] with `argv` as `user` (see the flags) in the
// environment `envp`, where empty login variables ("USER=", "HOME=",
// "SHELL=", "LOGNAME=") are filled from the user's password entry and
// entries without "=" are left out.  Returns only on failure: -1, errno set.
int vnsetpenv(const char* user, int flags, char* const* envp, char* const* argv);
