// SenderTable: sends every command of a program's list from each kind of
// sender and reads the driver's verdict from the daemon's log.
// Input:  the rows of a program's list (its .def through VN_SENDER_ROWS),
//         where the daemon listens, its log (written with D_FULLDEBUG, so
//         that a passing sender is logged too), the senders.
// Action: check() runs vnpeer send (as the sender's user through runuser,
//         from its source address), waits until the log (with its rotated
//         ".old") holds one more of the driver's lines for that command and
//         user ("... passes its sender rule." or "... refused: ...") and
//         answers whether it passed.
// Caveat: the commands go out with an empty record: what a passing
//         transaction then does with it is the class's; every wait is
//         bounded.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

namespace harness {

struct SenderRow {
  int number;
  const char* name;
  unsigned rule;
};

// The rows of a list file, for a table test:
//   const harness::SenderRow kRows[] = {
//   #define VN_COMMAND(c, n, cls, rule, lock) VN_SENDER_ROW(c, n, rule)
//   #define VN_COMMAND_NAMED(c, n)
//   #include "program/ProgramCommands.def"
//   };
#define VN_SENDER_ROW(command, name, rule) harness::SenderRow{command, (name)[0] ? (name) : #command, (rule)},

struct Sender {
  const char* what;
  std::string user;    // "" the test's own (root)
  std::string source;  // "" the default address
  unsigned passes;     // the rule kinds this sender is
};

class SenderTable {
 public:
  // `target`: vnpeer's address options ({"-h", "127.0.0.1", "-p", port} or
  // {"-u", path}).
  SenderTable(std::vector<std::string> target, std::string log)
      : target_(std::move(target)), log_(std::move(log)) {}

  // Sends `row` from `s`; `passed` is what the driver decided.  False when
  // no verdict came.
  bool check(const SenderRow& row, const Sender& s, bool& passed) {
    // The verdict lines of this command and user (and source address: the
    // daemon may send itself the command again, from its own address, after
    // the sender's passed).
    const std::string who = std::string("Command ") + std::to_string(row.number) + " (" + row.name +
                            ") from user " + (s.user.empty() ? "root" : s.user) + " (uid ";
    const std::vector<std::string> hosts = s.source.empty() ? std::vector<std::string>{} : namesOf(s.source);
    size_t before = verdicts(who, hosts).size();
    std::vector<std::string> argv;
    if (!s.user.empty()) argv = {"/usr/sbin/runuser", "-u", s.user, "--"};
    argv.push_back(program("vnpeer"));
    argv.push_back("send");
    if (!s.source.empty()) argv.insert(argv.end(), {"-b", s.source});
    argv.insert(argv.end(), target_.begin(), target_.end());
    argv.insert(argv.end(), {std::to_string(row.number), "eor"});
    std::string out;
    run(argv, out, 60000);
    std::vector<std::string> lines;
    const bool seen = waitFor(
        [&] {
          lines = verdicts(who, hosts);
          // A second rotation dropped the oldest lines: the count goes on
          // from what is left.
          if (lines.size() < before) before = lines.size();
          return lines.size() > before;
        },
        kVerdictWaitMs);
    if (!seen) return false;
    passed = lines.back().find(" passes its sender rule.") != std::string::npos;
    return true;
  }

 private:
  // A loaded machine may take long to log a verdict; the wait ends with it.
  static constexpr int kVerdictWaitMs = 180000;

  // The names the daemon may log for a sender from `address`: the address
  // and the name it resolves to, whole and short.
  static std::vector<std::string> namesOf(const std::string& address) {
    std::vector<std::string> names{address};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    char host[NI_MAXHOST];
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) {
      names.push_back(host);
      names.push_back(std::string(host).substr(0, std::string(host).find('.')));
    }
    return names;
  }

  // The verdict lines for `who` (from one of `hosts`, unless empty) in the
  // log and its rotated ".old", oldest first.  The two are read as one:
  // read again when the log was rotated meanwhile (its file is a new one).
  std::vector<std::string> verdicts(const std::string& who, const std::vector<std::string>& hosts) const {
    for (;;) {
      const ino_t at_start = inode(log_);
      const std::string text = readFile(log_ + ".old") + readFile(log_);
      if (inode(log_) != at_start) continue;
      std::vector<std::string> out;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
        if (line.find(who) != std::string::npos && fromOneOf(line, hosts) &&
            (line.find(" passes its sender rule.") != std::string::npos ||
             line.find(" refused: the sender is not ") != std::string::npos ||
             line.find(" refused: the command has no sender rule") != std::string::npos))
          out.push_back(line);
      return out;
    }
  }

  static bool fromOneOf(const std::string& line, const std::vector<std::string>& hosts) {
    if (hosts.empty()) return true;
    for (const std::string& h : hosts)
      if (line.find(" on " + h + " ") != std::string::npos) return true;
    return false;
  }

  static ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::vector<std::string> target_;
  std::string log_;
};

}  // namespace harness
