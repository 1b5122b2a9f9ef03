// KernelRoot: maps kernel paths under the configured root (see KernelRoot.h).
#include "lib/util/KernelRoot.h"

#include <cstdlib>


namespace {

// Holds one process-wide root, taken from the environment on first use and replaceable later, and
// puts it in front of kernel paths. Trailing slashes are dropped, so "/" becomes the empty root.
std::string normalise(std::string dir) {
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string& theRoot() {
  static std::string r = [] {
    const char* env = std::getenv("VARN_KERNEL_ROOT");
    return normalise(env ? env : "");
  }();
  return r;
}

}  // namespace

namespace KernelRoot {

const std::string& root() { return theRoot(); }

void setRoot(const std::string& dir) { theRoot() = normalise(dir); }

std::string path(const char* kernel_path) {
  std::string p = kernel_path ? kernel_path : "";
  // "proc/stat" under "/fixture" becomes "/fixture/proc/stat"; an empty path gets no slash.
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return theRoot() + p;
}

std::string path(const std::string& kernel_path) { return path(kernel_path.c_str()); }

}  // namespace KernelRoot

