// Thread names (see lib/thread/ThreadName.h).
#include "lib/thread/ThreadName.h"

#include <pthread.h>

#include <cstring>
#include <fstream>

// Derives a short thread name from a qualified one, sets it on the calling thread, and reads a
// thread's name back from /proc.
std::string shortThreadName(const char* name) {
  if (!name) return "";
  const char* at = name;
  for (const char* p = name; (p = std::strstr(p, "::")) != nullptr; p += 2) at = p + 2;
  std::string out(at);
  // A function-like name loses its argument list.
  if (auto paren = out.find('('); paren != std::string::npos) out.erase(paren);
  // Names such as "Foo::" or "(x)" have nothing left after the cuts, so the whole name is used
  // instead.
  if (out.empty()) out = name;
  if (out.size() > 15) out.resize(15);
  return out;
}

void nameThisThread(const char* name) {
  const std::string n = shortThreadName(name);
  if (!n.empty()) (void)pthread_setname_np(pthread_self(), n.c_str());
}

std::string threadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string n;
  std::getline(in, n);
  return n;
}
