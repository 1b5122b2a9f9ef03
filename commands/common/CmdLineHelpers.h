// CmdLineHelpers: the helpers every command shares to turn the words of its
// command line into the lists the query interface and the listings take.
// Input:  an argument cursor: the address of the caller's pointer into a
//         null-terminated array of words (as the option parser hands over
//         the words after an option).
// Action: the list readers take the words under the cursor up to the next
//         word that begins with "-" and advance the caller's pointer past
//         them; GetProcs2 turns job and step identifiers into PROC_IDs and
//         CreateSteplistJoblist2 those into step and job names; the rest
//         are the ASCII check, the query level keyword, the central-manager
//         record file and small list helpers.
// Caveat: messages carry the program name the caller gives (MyName).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/model/Vector.h"

// One job or step identifier; proc -1 names the whole job.
struct PROC_ID {
  int cluster = 0;
  int proc = 0;
  std::string from_host;
};

enum QueryLevel { CLUSTER_LEVEL = 0, MACHINE_GROUP_LEVEL = 1, MACHINE_LEVEL = 2, ACROSS_SUPER_LEVEL = 3,
                  SUPER_LEVEL = 4 };

// The program name of the messages of these helpers.
void cmdHelpersProgram(const char* name);

// False when the cursor is at the end (no list at all); otherwise true with
// the words taken (none when the first word begins with "-").
bool GetStrings2(char*** cursor, std::vector<std::string>& out);
// As GetStrings2, each word in its configured host-name form.
bool GetHosts2(char*** cursor, std::vector<std::string>& out);
// 1 with the identifiers of the words up to the next "-" word (each cut at
// its first "@"); 0 after 6381-232 for a word that is no identifier.
int GetProcs2(char*** cursor, std::vector<PROC_ID>& out);
// 1 with the step names ("host.job.step") and job names ("host.job") of
// the identifiers; 0 when there is no identifier.  An identifier without a
// host, or with a host of 256 characters or more, is left out.
int CreateSteplistJoblist2(const std::vector<PROC_ID>& ids, std::vector<std::string>& steps,
                           std::vector<std::string>& jobs);

// 0 when every word (the program name included) is ASCII.
int NLS_CommandLineCheck(int argc, char** argv, const char* name);
// The start every command shares: its debug log opened, then the ASCII
// check of its words after the program name (of all of them when
// `with_name`).  False after 6381-297: the command then ends with 1.
bool startCommand(const char* name, int argc, char** argv, bool with_name = false);

// The options every command answers alike, after which it ends: -? writes
// its usage, -H its extended help, -v its version line.  True when `c` was
// one of them and its text is written.
bool answerInfoOption(int c, const char* name, const std::function<void()>& usage,
                      const std::function<void()>& extended);
// The version line of command `name`.
void printVersionLine(const char* name);

// 0 with `level` set for a level keyword under the cursor, else 1.
int parseQueryLevel(char*** cursor, QueryLevel& level);
// `level` from VARN_STATUS_LEVEL when that holds a level keyword.
void initialQueryLevel(QueryLevel& level);

// The central-manager record file "Varn_CM" of a folder.
FILE* OpenCmFile(const char* dir, const char* mode);
// Its first 256 bytes as text; false when it cannot be read.
bool ReadCmRec(const char* dir, std::string& out);

// Appends `s` unless the list already holds it.
void add_string_to_list(std::vector<std::string>& list, const std::string& s);
// -1 when a is negative, else the smaller of a and b.
int z_imax(int a, int b);
// The texts joined by one blank ("" for none).
std::string VectorStringToChar3(const Vector<string>* v);

// A null-terminated array of the texts' characters (for the query filters);
// valid while `texts` is unchanged.
class CharList {
 public:
  explicit CharList(std::vector<std::string>& texts);
  char** data() { return ptrs_.empty() ? nullptr : ptrs_.data(); }

 private:
  std::vector<char*> ptrs_;
};
