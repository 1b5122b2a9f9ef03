// VnrCtl: the daemon control command's pieces that do not talk to a daemon:
// the command lines it runs on this machine and, through the remote shell,
// on others.
// Input:  the words of a command line; the command's own arguments.
// Action: shellQuote makes one word safe for the remote machine's shell;
//         remoteLine joins words so quoted; forwardedArguments drops the
//         host choice (-g, -h <host>) from the command's own arguments.
// Caveat: no line is ever run through a shell on this machine: a local
//         line is an argument vector, a remote one is a single argument of
//         the remote shell program, every word of it quoted.
#pragma once

#include <string>
#include <vector>

namespace vnrctl {

// 'word', with every ' in it written as '\''.
std::string shellQuote(const std::string& word);
// The words quoted one by one, each after one blank but the first.
std::string remoteLine(const std::vector<std::string>& words);
// The command's arguments (argv[1] on) without "-g" and "-h <host>" (or
// "-h<host>"), which the remote command must not see.
std::vector<std::string> forwardedArguments(int argc, char** argv);
// Runs `argv` as a child (descriptors 3 and up closed) and waits for it:
// its wait status, or -1 when it could not be started.
int runAndWait(const std::vector<std::string>& argv);

}  // namespace vnrctl
