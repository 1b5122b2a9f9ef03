// CmdLineHelpers: the helpers every command shares for its command line.
#include "commands/common/CmdLineHelpers.h"

#include "commands/common/CmdText.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "commands/common/CmdMessage.h"
#include "commands/common/CommandLog.h"
#include "lib/net/ConnectionStart.h"
#include "lib/ui/VnrApi.h"

namespace {

// Stands in until cmdHelpersProgram is called; GetProcs2 puts it in its error message.
std::string helpers_program = "command";

bool startsWithDash(const char* w) { return w && w[0] == '-'; }

const struct {
  const char* word;
  QueryLevel level;
} kLevels[] = {{"CLUSTER", CLUSTER_LEVEL},
               {"MACHINE_GROUP", MACHINE_GROUP_LEVEL},
               {"MACHINE", MACHINE_LEVEL},
               {"ACROSS_SUPER", ACROSS_SUPER_LEVEL},
               {"SUPER", SUPER_LEVEL}};

// Compares without regard to case and leaves level untouched when nothing matches, so a caller's
// earlier value survives a bad keyword.
bool levelOf(const char* word, QueryLevel& level) {
  if (!word) return false;
  for (const auto& l : kLevels)
    if (strcasecmp(word, l.word) == 0) {
      level = l.level;
      return true;
    }
  return false;
}

}  // namespace

void cmdHelpersProgram(const char* name) { helpers_program = name ? name : ""; }

bool GetStrings2(char*** cursor, std::vector<std::string>& out) {
  // Cleared before the cursor is tested, so a false return also leaves an empty list.
  out.clear();
  if (!cursor || !*cursor || !**cursor) return false;
  char** w = *cursor;
  while (*w && !startsWithDash(*w)) out.emplace_back(*w++);
  *cursor = w;
  return true;
}

bool GetHosts2(char*** cursor, std::vector<std::string>& out) {
  if (!GetStrings2(cursor, out)) return false;
  for (std::string& h : out) h = adjustHostName(h);
  return true;
}

int GetProcs2(char*** cursor, std::vector<PROC_ID>& out) {
  out.clear();
  // Unlike GetStrings2, a cursor at the end of the words is a success here, with an empty list.
  if (!cursor || !*cursor) return 1;
  char** w = *cursor;
  while (*w && !startsWithDash(*w)) {
    std::string word = *w;
    // The cut is made on a copy: "h.12.0@x" is converted as "h.12.0", while the error message
    // still shows the word as typed.
    size_t at = word.find('@');
    if (at != std::string::npos) word.resize(at);
    PROC_ID id;
    if (!ConvertToProcId(word.c_str(), id.from_host, id.cluster, id.proc)) {
      cmdErr(12, 8,
             "%1$s: 6381-232 The format of character string specified \"%2$s\" is not valid for a Varnock job "
             "or job step.\n",
             helpers_program.c_str(), *w);
      // A bad word discards the identifiers already read, so the caller never gets part of a list.
      // The cursor still moves past that word, so parsing can go on behind it.
      out.clear();
      *cursor = w + 1;
      return 0;
    }
    out.push_back(id);
    ++w;
  }
  *cursor = w;
  return 1;
}

int CreateSteplistJoblist2(const std::vector<PROC_ID>& ids, std::vector<std::string>& steps,
                           std::vector<std::string>& jobs) {
  steps.clear();
  jobs.clear();
  // A cluster of 0 acts as an end mark: in first place it means an empty list, and further on it
  // stops the loop below.
  if (ids.empty() || ids[0].cluster == 0) return 0;
  for (const PROC_ID& id : ids) {
    if (id.cluster == 0) break;
    if (id.cluster < 0 || id.from_host.empty() || id.from_host.size() >= 256) continue;
    // For host h and cluster 12, proc 3 gives the step "h.12.3" and proc -1 the job "h.12". A proc
    // below -1 goes into neither list.
    if (id.proc == -1)
      jobs.push_back(id.from_host + "." + std::to_string(id.cluster));
    else if (id.proc >= 0)
      steps.push_back(id.from_host + "." + std::to_string(id.cluster) + "." + std::to_string(id.proc));
  }
  // Reached even when every identifier was skipped, so both lists can be empty with a result of 1.
  return 1;
}

int NLS_CommandLineCheck(int argc, char** argv, const char* name) {
  // Stops at the first word that fails and passes its nonzero code on.
  for (int i = 0; i < argc; ++i) {
    int rc = nls_verify_string(name, argv[i]);
    if (rc) return rc;
  }
  return 0;
}

bool startCommand(const char* name, int argc, char** argv, bool with_name) {
  // Opened ahead of the check, so the log is set up even for a command that is then refused.
  openCommandLog(name);
  const int skip = with_name ? 0 : 1;
  if (NLS_CommandLineCheck(argc - skip, argv + skip, name) == 0) return true;
  cmdErr(17, 90,
         "%1$s: 6381-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n",
         name);
  return false;
}

bool answerInfoOption(int c, const char* name, const std::function<void()>& usage,
                      const std::function<void()>& extended) {
  switch (c) {
    case '?':
      usage();
      return true;
    case 'H':
      extended();
      return true;
    case 'v':
      printVersionLine(name);
      return true;
    default:
      return false;
  }
}

void printVersionLine(const char* name) {
  cmdOut(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", name, VARN_RELEASE, "Varnock", __DATE__, VARN_PLATFORM,
         connstart::kProtocolVersion);
}

int parseQueryLevel(char*** cursor, QueryLevel& level) {
  // The cursor is read but not advanced; the caller steps over the keyword itself.
  if (!cursor || !*cursor || !**cursor) return 1;
  return levelOf(**cursor, level) ? 0 : 1;
}

void initialQueryLevel(QueryLevel& level) {
  // levelOf accepts the null that getenv returns for an unset variable, and level then keeps its
  // value.
  QueryLevel l;
  if (levelOf(std::getenv("VARN_STATUS_LEVEL"), l)) level = l;
}

FILE* OpenCmFile(const char* dir, const char* mode) {
  if (!dir) return nullptr;
  std::string path = std::string(dir) + "/Varn_CM";
  if (path.size() >= 4096) return nullptr;
  // fopen creates files with mode 0666 less the mask, so a new record file gets 0644 whatever mask
  // the caller runs with. The mask belongs to the whole process, so it is put back right after the
  // open.
  mode_t old = umask(022);
  FILE* f = std::fopen(path.c_str(), mode);
  umask(old);
  return f;
}

bool ReadCmRec(const char* dir, std::string& out) {
  out.clear();
  FILE* f = OpenCmFile(dir, "rb");
  if (!f) return false;
  // One byte more than is read, for the terminator added below.
  char buf[257];
  size_t n = std::fread(buf, 1, 256, f);
  std::fclose(f);
  buf[n] = '\0';
  // Copied as a C string, so the text ends at the first null byte. An empty file gives "" and
  // still returns true.
  out = buf;
  return true;
}

void add_string_to_list(std::vector<std::string>& list, const std::string& s) {
  // A linear search that keeps the order of first appearance; the cost of building a list this way
  // grows with the square of its length.
  for (const std::string& e : list)
    if (e == s) return;
  list.push_back(s);
}

// The sign test covers a alone: (5, 3) gives 3 and (-7, 3) gives -1, but (5, -2) gives -2.
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }

std::string VectorStringToChar3(const Vector<string>* v) {
  std::string out;
  if (!v) return out;
  for (int i = 0; i < v->count; ++i) {
    if (i) out += ' ';
    // Each text is escaped by itself, using its stored length rather than a terminator.
    out += cmdPrintable(std::string_view(v->rep[i].c_str(), static_cast<size_t>(v->rep[i].length())));
  }
  return out;
}

// The pointers lead into the strings' own buffers, so resizing the vector or changing a string can
// leave them dangling. The closing null is added even for an empty list.
CharList::CharList(std::vector<std::string>& texts) {
  for (std::string& t : texts) ptrs_.push_back(t.data());
  ptrs_.push_back(nullptr);
}
