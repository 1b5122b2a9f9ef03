// LoginLimits: the process limits the machine's login configuration gives
// the owner of a step, which a task starts from before the step's own.
// Input:  the owner (name, groups) and the login limits folder
//         (/etc/security: limits.conf, then limits.d/*.conf in name order).
// Action: read() collects the lines "<domain> <type> <item> <value>" that
//         name the owner ("user"), one of its groups ("@group") or everyone
//         ("*"), of the items the tasks get (core, cpu, data, as, nproc,
//         memlock, locks, nofile, fsize, rss, stack); a line for the user
//         wins over a group's, which wins over everyone's, and a later line
//         over an earlier one of the same rank.  apply() sets them, in the
//         child, with setrlimit only (nothing that may not run after fork).
// Caveat: read() runs in the parent, before the fork; a file that cannot be
//         read is skipped, a line that cannot be taken is ignored.
#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

namespace starter {

class LoginLimits {
 public:
  struct Limit {
    int resource = 0;
    bool soft = false, hard = false;  // which of the two the line sets
    rlim_t value = RLIM_INFINITY;
  };

  // False when not one of the files could be read (the owner's limits
  // then stay unlimited).
  bool read(const std::string& user, const std::vector<std::string>& groups, const std::string& folder = "/etc/security");
  // The limits in force, one per resource and kind.
  const std::vector<Limit>& limits() const { return limits_; }
  // In the child: each limit set over what is there (a soft value above
  // the hard one is lowered to it).
  void apply() const;

  // One line's limit for `user` of `groups`, with its rank (3 user, 2
  // group, 1 everyone); false for a comment, another domain or a line that
  // cannot be taken.
  static bool parseLine(const std::string& line, const std::string& user, const std::vector<std::string>& groups,
                        Limit& out, int& rank);

 private:
  void take(const Limit& l, int rank);
  std::vector<Limit> limits_;
  std::vector<int> ranks_;
};

}  // namespace starter
