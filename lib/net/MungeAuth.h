// MungeAuth: who is on the other end of a connection, proven by the
// machine's MUNGE daemon.
// Input:  on the sending side a payload (normally the connection's command
//         number, the sender's host name, the connection's destination and
//         a nonce); on the receiving side
//         the credential text that came over the wire.
// Action: makeCredential asks munged to seal the payload with the caller's
//         user and group ids; verifyCredential asks munged to open one and
//         answers the authenticated uid, gid, user name, origin host and
//         payload.  A credential is good once: munged refuses a replay within
//         its time-to-live, and an expired or tampered one.
// Caveat: a program carries the identity it runs under (a user's command
//         that user's, a daemon root's).  The socket is the machine's default
//         unless the configuration names another (MUNGE_SOCKET).
#pragma once

#include <string>
#include <sys/types.h>
#include <ctime>

// Results of the verify calls (0 = accepted).
enum AuthResult {
  VN_AUTH_OK = 0,
  VN_AUTH_NO_DAEMON = -1,     // munged cannot be reached
  VN_AUTH_BAD_CRED = -2,      // not a credential, or tampered with
  VN_AUTH_EXPIRED = -3,       // older than its time-to-live, or from the future
  VN_AUTH_REPLAYED = -4,      // already used
  VN_AUTH_WRONG_USER = -5,    // made by another user than the one claimed
  VN_AUTH_WRONG_PAYLOAD = -6, // not a connection credential for this command
  VN_AUTH_FAILED = -7,        // any other failure of munged
};

// What an accepted credential proves.
struct AuthInfo {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string user_name;  // from the password database ("" when unknown)
  std::string address;    // IPv4 address of the machine that made it
  std::string host;       // that machine's name, or the address unresolved
  std::string payload;
  time_t encode_time = 0;
  int ttl = 0;
  // Filled by verifyConnectionCredential from the payload.
  int command = -1;
  std::string claimed_host;
  std::string destination;
};

// Names the socket of munged ("" or null: the machine's default).
void setMungeSocket(const char* path);
std::string mungeSocket();

// Seals `payload`; answers 0 and the credential text, or an AuthResult.
int makeCredential(const std::string& payload, std::string& cred, std::string* error = nullptr);

// Opens `cred`; answers VN_AUTH_OK and fills `out`, or another AuthResult.
int verifyCredential(const char* cred, AuthInfo& out, std::string* error = nullptr);

// As verifyCredential, and refuses a credential not made by `claimed_uid`.
int verifyCredentialAs(const char* cred, uid_t claimed_uid, AuthInfo& out, std::string* error = nullptr);

// A credential for one connection: the payload names the command number,
// this machine's host name, the connection's destination (one word without
// blanks, see NetCredential.h) and a random nonce.  Empty on failure.
std::string makeConnectionCredential(int command, const std::string& destination, std::string* error = nullptr);

// Opens a connection credential and checks that it is for `command` (any
// command when `command` is negative); the destination it names is for the
// caller to compare.
int verifyConnectionCredential(const char* cred, int command, AuthInfo& out, std::string* error = nullptr);

// Text of an AuthResult.
const char* authResultText(int result);
