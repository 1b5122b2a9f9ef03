// PrivateMount: runs a program in a mount namespace of its own in which one
// directory is a bind mount that the test can turn read-only and back.
// Input:  the directory, the program's argv and environment additions.
// Action: spawn() forks; the child unshares its mount namespace, makes every
//         mount private, bind-mounts the directory onto itself and execs the
//         program.  setReadOnly() enters the child's namespace from a helper
//         process and puts a read-only mount of the directory over it, or
//         takes that mount away again.
// Caveat: needs root (CAP_SYS_ADMIN).  Files the program holds open stay on
//         the mount below; new opens and access() see the read-only one.
//         Nothing outside the child's namespace sees the change.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class PrivateMount {
 public:
  // Starts argv[0] with the directory bind-mounted in a private namespace;
  // its output goes to out_path.  Returns the child's pid, or -1.
  // With `tmpfs_size` (for example "4m") the directory is instead an empty
  // tmpfs of that size: a small disk to fill.
  static pid_t spawn(const std::string& dir, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env, const std::string& out_path,
                     const std::string& tmpfs_size = "") {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (unshare(CLONE_NEWNS) != 0) _exit(120);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(121);
    if (tmpfs_size.empty() ? mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0
                           : mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + tmpfs_size).c_str()) != 0)
      _exit(122);
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }

  // Remounts dir read-only (or writable) inside pid's mount namespace.
  // Returns true when the remount took effect within timeout_ms.
  static bool setReadOnly(pid_t pid, const std::string& dir, bool ro, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t h = fork();
      if (h == 0) {
        std::string ns = "/proc/" + std::to_string(pid) + "/ns/mnt";
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        // A sanitizer's runtime may start a thread in the forked child; a
        // mount namespace is only entered with file-system attributes that
        // no other thread shares.
        if (unshare(CLONE_FS) != 0) _exit(2);
        if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(2);
        if (!ro) _exit(umount2(dir.c_str(), MNT_DETACH) == 0 ? 0 : 1);
        if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(1);
        _exit(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 ? 0 : 1);
      }
      int st = 0;
      if (h > 0 && waitpid(h, &st, 0) == h && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
      if (h > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 2) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace testutil
