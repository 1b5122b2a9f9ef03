// MungeSocket: the configured MUNGE socket handed to the security layer.
#include "platform/submit/MungeSocket.h"

#include "lib/net/MungeAuth.h"

void useMungeSocket(const char* path) {
  if (path && *path) setMungeSocket(path);
}
