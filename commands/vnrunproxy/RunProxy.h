// RunProxy: what vnrunproxy decides before it runs a command in a running
// step's environment.
// Input:  the command line (-s step id, then the command and its
//         arguments; or -v), the step's child socket in the cluster's COMM
//         directory.
// Action: parseArgs reads the command line; commandText joins the command
//         (each word followed by one blank); shellText is the text the
//         owner's shell runs ("exec " first for an absolute path);
//         fetchUserEnv asks the step's starter (QueryUserEnv, 242) for the
//         owner's user name and the step's environment, at most four
//         attempts.
// Caveat: the step id must be made of letters, digits, '.', '-' and '_'
//         (no "..") before it names a socket; for an ordinary user the
//         socket must be the user's own or root's, and the peer on it is
//         root (the starter) for everybody.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace runproxy {

struct Args {
  bool version = false;
  bool too_few = false;
  bool wrong = false;
  std::string step_id;
  std::vector<std::string> command;
};

Args parseArgs(int argc, char** argv);
std::string commandText(const std::vector<std::string>& words);
std::string shellText(const std::string& command);
bool validStepId(const std::string& id);

// Runs `attempt` until it succeeds, at most retry_max + 1 times; logs each
// failure through `log`.  The number of attempts made.
int withRetries(const std::function<bool()>& attempt, const std::function<void(const std::string&)>& log,
                int retry_max = 3);

// The owner and environment of `step_id`'s starter, reached at
// <comm_dir>/.<step id>_child_sun; false with `error` when the fetch failed.
bool fetchUserEnv(const std::string& comm_dir, const std::string& step_id, std::string& user,
                  std::vector<std::string>& env, std::string& error);

}  // namespace runproxy
