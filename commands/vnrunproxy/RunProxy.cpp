// RunProxy: see RunProxy.h.
#include "commands/vnrunproxy/RunProxy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"

namespace runproxy {

// -v counts only as the first word and is tested before the length, since "vnrunproxy -v" alone
// has fewer than three words. Option reading stops once a step id is known, so in "-sn1.4.0 id
// -un" the -un goes to the command and is not refused as an unknown option.
Args parseArgs(int argc, char** argv) {
  Args a;
  if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
    a.version = true;
    return a;
  }
  if (argc < 3) {
    a.too_few = true;
    return a;
  }
  int i = 1;
  // Options until a step id has been given or the options end.
  while (i < argc && a.step_id.empty()) {
    std::string w = argv[i];
    if (w == "-s") {
      if (i + 1 >= argc) {
        a.wrong = true;
        return a;
      }
      a.step_id = argv[i + 1];
      i += 2;
    } else if (w.rfind("-s", 0) == 0 && w.size() > 2) {
      a.step_id = w.substr(2);
      ++i;
    } else if (w == "--") {
      ++i;
      break;
    } else if (!w.empty() && w[0] == '-') {
      a.wrong = true;
      return a;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) a.command.push_back(argv[i]);
  return a;
}

std::string commandText(const std::vector<std::string>& words) {
  std::string t;
  for (const std::string& w : words) t += w + " ";
  return t;
}

// exec lets the command take the shell's place instead of running as its child. Other text stays
// as it is, because it may be a shell builtin, which exec cannot run; an empty command stays
// empty.
std::string shellText(const std::string& command) {
  if (!command.empty() && command[0] == '/') return "exec " + command;
  return command;
}

// The id becomes part of a file name in fetchUserEnv. A slash is not among the accepted
// characters, so the id cannot add a directory to the path.
bool validStepId(const std::string& id) {
  if (id.empty() || id.size() > 255 || id.find("..") != std::string::npos) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return id[0] != '.' && id[0] != '-';
}

// With retry_max 3, failures 1 to 3 log "Retrying" and wait 0.2 seconds, and failure 4 logs
// "Giving up" and returns 4. Success on the fourth attempt returns 4 as well, so the number does
// not tell whether it worked.
int withRetries(const std::function<bool()>& attempt, const std::function<void(const std::string&)>& log,
                int retry_max) {
  for (int failed = 0;;) {
    if (attempt()) return failed + 1;
    ++failed;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s: Tranaction failed %d times. ", "vnrunproxy", failed);
    std::string line = buf;
    line += failed <= retry_max ? "QueryUserEnv Retrying.\n" : "QueryUserEnv Giving up.\n";
    log(line);
    if (failed > retry_max) return failed;
    usleep(200000);
  }
}

namespace {

bool askOnce(const std::string& path, std::string& user, std::vector<std::string>& env, std::string& error) {
  struct stat sb;
  // lstat does not follow a symbolic link, so a link to a socket fails the type check below.
  if (::lstat(path.c_str(), &sb) != 0) {
    error = "no socket " + path + ": " + std::strerror(errno);
    return false;
  }
  const uid_t me = getuid();
  // The starter gives the socket to the step's owner: for an ordinary
  // user it must be the user's own (or root's).
  if (!S_ISSOCK(sb.st_mode) || (me != 0 && sb.st_uid != 0 && sb.st_uid != me)) {
    error = path + " is not a socket of root's or of uid " + std::to_string(me);
    return false;
  }
  int fd = VnSocket::connectUnix(path, SockStream, error);
  if (fd < 0) return false;
  // The check above concerns the path; this one concerns the process at the other end, and it
  // applies to root callers too.
  VnSocket::PeerCred c;
  // The starter runs as root.
  if (!VnSocket::peerCred(fd, c) || c.uid != 0) {
    ::close(fd);
    error = "the peer on " + path + " is not root";
    return false;
  }
  std::unique_ptr<VnStream> s(new VnStream(fd, true));
  s->setTimeout(30000);
  if (!connstart::send(*s, QueryUserEnvCmd, error)) return false;
  s->encode();
  if (!s->endofrecord(1)) {
    error = "the request could not be sent";
    return false;
  }
  s->decode();
  std::string u;
  int count = -1;
  if (!s->routeText(u, 1024) || !s->routeInt(count) || count < 0 || count > 65536) {
    error = "no user name and environment came back";
    return false;
  }
  // The entries are gathered here and handed over after the last one has arrived, so a failed
  // attempt leaves user and env unchanged for the next.
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i) {
    std::string e;
    if (!s->routeText(e, 1u << 20)) {
      error = "the environment came back incomplete";
      return false;
    }
    got.push_back(std::move(e));
  }
  s->skiprecord();
  user = u;
  env = std::move(got);
  return true;
}

}  // namespace

bool fetchUserEnv(const std::string& comm_dir, const std::string& step_id, std::string& user,
                  std::vector<std::string>& env, std::string& error) {
  if (!validStepId(step_id)) {
    error = "the step id is not valid";
    return false;
  }
  const std::string path = comm_dir + "/." + step_id + "_child_sun";
  bool ok = false;
  // The result is kept in ok because the returned count cannot show it. After four failures error
  // holds the reason for the last one.
  withRetries([&] { return ok = askOnce(path, user, env, error); },
              [](const std::string& line) { std::fputs(line.c_str(), stderr); });
  return ok;
}

}  // namespace runproxy
