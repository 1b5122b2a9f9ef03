// UserProxyPipe: what the job-queue daemon and its user proxy child
// (vnuserproxy) share of their conversation over the child's pipes: the
// record streams, the parse line of the job command file, the job record's
// stream word and the messages of both ends.
// Input:  pipe descriptors; the fields of a parse line.
// Action: pipeStream builds a record stream over one pipe end (block sizes
//         from VN_XDR_SEND_BLOCKSIZE / VN_XDR_RECV_BLOCKSIZE, peer version
//         231); parseArgument / readParseArgument write and read the one
//         argument "-p <submit dir> <job number> <job-id host> <steps>
//         <executable> <filter>[ -w| -rw]", each text field escaped so that
//         blanks and "%" inside it survive (both ends are ours).
// Caveat: a field is escaped byte by byte: "%", blanks, control bytes and
//         bytes above 126 become "%XX"; an empty field is "%00".
#pragma once

#include <memory>
#include <string>
#include <vector>

class VnStream;

namespace userproxy {

constexpr int kPeerVersion = 231;
constexpr int kFilterRemoteJob = 140;
constexpr int kFilterSaRemoteJob = 100;
constexpr const char* kProgram = "vnuserproxy";

// The stream word of the job record: the filter code's low 24 bits, from
// the user interface (8) to the job-queue daemon (2).
inline unsigned jobStreamWord(int filter) { return (static_cast<unsigned>(filter) & 0x00FFFFFFu) | 0x82000000u; }

// The "ready to send" flag of one file may carry the source's permission
// bits to the cluster that writes the copy: 1 alone (an older sender)
// carries none.  The relaying daemons look only at zero or not zero; the
// receiving daemon hands the bits to its writing child (fileModeOf, -1 for
// none) in a record of its own ahead of the file.
constexpr int kReadyWithMode = 0x1000;
inline int readyToSend(unsigned mode) { return 1 | kReadyWithMode | static_cast<int>((mode & 0777u) << 16); }
inline int fileModeOf(int ready) {
  return ready > 0 && (ready & kReadyWithMode) ? (ready >> 16) & 0777 : -1;
}

// A record stream over `fd` (owned), encoding or decoding.
std::unique_ptr<VnStream> pipeStream(int fd, bool encode);

// A file list as the pipe carries it: a Vector<string> (count, growth
// increment, the texts), in the stream's direction.
int routeFileList(VnStream& s, std::vector<std::string>& list);

std::string escapeField(const std::string& text);
// False for a malformed escape.
bool unescapeField(const std::string& text, std::string& out);

struct ParseLine {
  std::string submit_cwd;
  int jobid = 0;
  std::string schedd_host;
  int step_count = 0;
  std::string executable;
  int filter = kFilterRemoteJob;
  std::string copy_option;  // "", "-w" or "-rw"
};

std::string parseArgument(const ParseLine& line);
// False when the argument is not a whole parse line.
bool readParseArgument(const std::string& arg, ParseLine& line);

}  // namespace userproxy
