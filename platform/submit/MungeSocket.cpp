// MungeSocket: the configured MUNGE socket handed to the security layer.
#include "platform/submit/MungeSocket.h"

#include "platform/vnrapi/security/MungeAuth.h"

void useMungeSocket(const char* path) {
  if (path && *path) setMungeSocket(path);
}
