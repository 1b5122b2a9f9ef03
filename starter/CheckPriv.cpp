// CheckPriv: the privilege check's opens (see CheckPriv.h).
#include "starter/CheckPriv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace starter {

namespace {

const char* const kProgram = "vncheckpriv";
const char* const kRelease = "1.0.0";
const char* const kBuildLevel = "varnock";
const char* const kBuildDate = __DATE__;
const char* const kPlatform = "Linux";

// Errors outside this set, such as ENOENT or EACCES, end the loop in openFile at once, so a plain
// refusal is reported without waiting.
bool retryable(int err) { return err == EINTR || err == EIO || err == ETIMEDOUT; }

}  // namespace

// Cuts the path at its last slash: "/a/b" is checked through "/a", "/b" through "/", and a bare
// "b" through ".".
int CheckPriv::checkParentDirectory(const std::string& path) {
  std::string parent = path;
  size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos)
    parent = ".";
  else if (slash == 0)
    parent = "/";
  else
    parent.resize(slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // access() answers for the real ids while open() goes by the effective ones. run() has already
  // turned away a start where the two differ, so both speak of the same identity.
  if (::access(parent.c_str(), X_OK) != 0) return errno;
  return 0;
}

int CheckPriv::openFile(const std::string& dir, const std::string& name, int flags, mode_t mode, int tries,
                        std::string& path) {
  // Set before the length test, so the caller has a path to print for every failure, ENAMETOOLONG
  // included.
  path = (!name.empty() && name[0] == '/') ? name : dir + "/" + name;
  // The limit counts the closing null: 4095 characters pass, 4096 do not.
  if (path.size() >= kMaxPath) return ENAMETOOLONG;
  int err = 0;
  for (int attempt = 0; attempt < tries; ++attempt) {
    // The wait comes before every attempt but the first, so 30 tries sleep for 29 seconds at most.
    if (attempt > 0) ::sleep(1);
    err = 0;
    if ((flags & O_ACCMODE) == O_WRONLY) err = checkParentDirectory(path);
    if (err == 0) {
      int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      err = errno;
    }
    if (!retryable(err)) break;
  }
  return err;
}

int CheckPriv::run(int argc, char** argv, FILE* out) {
  for (int i = 1; i < argc; ++i) {
    // The scan runs before the argument count is checked, so the version line is printed whatever
    // the number of arguments.
    if (argv[i] && std::strncmp(argv[i], "-v", 2) == 0) {
      std::fprintf(out, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", kProgram, kRelease, kBuildLevel, kBuildDate,
                   kPlatform, kProtocolVersion);
      return CHECK_OK;
    }
  }
  if (argc != 5) {
    std::fprintf(out, "%s: Usage: %s <initial directory> <input file> <output file> <error file>\n", kProgram,
                 kProgram);
    return CHECK_USAGE;
  }
  // Root (or a set-id start) would answer for an identity that is not the
  // job owner's; the starter runs this as the owner.
  if (::geteuid() == 0 || ::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
    std::fprintf(out, "%s: Not running as the job's user (uid=%d euid=%d); no file was checked.\n", kProgram,
                 static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    return CHECK_NOT_AS_USER;
  }
  struct Check {
    const char* name;
    int flags;
    mode_t mode;
    int failure;
  };
  // The order decides the exit code when several files would fail: the first one ends the loop.
  // The umask still reduces 0666 when a file is created.
  const Check checks[] = {{argv[2], O_RDONLY, 0, CHECK_INPUT},
                          {argv[3], O_WRONLY | O_CREAT, 0666, CHECK_OUTPUT},
                          {argv[4], O_WRONLY | O_CREAT, 0666, CHECK_ERROR}};
  for (const Check& c : checks) {
    std::string path;
    int err = openFile(argv[1], c.name, c.flags, c.mode, kTries, path);
    if (err != 0) {
      std::fprintf(out, "%s: %s (%d)\n", path.c_str(), std::strerror(err), err);
      return c.failure;
    }
  }
  return CHECK_OK;
}

}  // namespace starter
