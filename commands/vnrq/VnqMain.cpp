// VnqMain: the job query command vnrq.
#include "commands/vnrq/VnqMain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/CmdMessage.h"
#include "commands/vnrq/VnqDisplay.h"
#include "commands/vnrq/VnqGlobals.h"
#include "commands/vnrq/VnqListing.h"
#include "commands/vnrq/VnqSummary.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Job.h"
#include "lib/model/JobSummary.h"
#include "lib/net/ConnectionStart.h"
#include "lib/ui/VnGetOpt.h"
#include "lib/ui/VnrApi.h"

#ifndef VARN_RELEASE
#define VARN_RELEASE "0.1"
#endif
#ifndef VARN_PLATFORM
#define VARN_PLATFORM "Linux"
#endif

namespace {

// The printer is a parameter so that one text serves both cmdOut (asked for help) and cmdErr
// (wrong command line). The numbers passed along are message numbers, and the bracket pieces have
// numbers of their own, so each option is printed in three calls.
void usageText(void (*out)(int, int, const char*, ...)) {
  static const struct {
    int number;
    const char* text;
  } kOptions[] = {{49, " -?"},
                  {47, " -H"},
                  {50, " -v"},
                  {68, " -W"},
                  {55, " -l"},
                  {90, " -m"},
                  {54, " -w"},
                  {56, " -j joblist | joblist"},
                  {57, " -u userlist"},
                  {58, " -h hostlist"},
                  {60, " -f category_list"},
                  {61, " -r category_list"},
                  {194, " -S <total | user | group | class>"}};
  out(1, 42, "Usage: %1$s", MyName);
  for (const auto& o : kOptions) {
    out(1, 43, " [");
    out(1, o.number, "%s", o.text);
    out(1, 44, " ]");
  }
  out(0, 0, "\n");
}

// usage(0) prints on standard output and returns; any other value prints on
// standard error and ends the command with status 1.
void usage(int rc) {
  if (rc == 0) {
    usageText(cmdOut);
    return;
  }
  usageText(cmdErr);
  std::fflush(stdout);
  std::exit(1);
}

// Starts with the short usage, which returns because the argument is 0, then prints the longer
// description of each option. Headings such as -j and -u reuse the message numbers they have in
// usageText, so a changed number has to be changed in both places.
void extended_usage() {
  usage(0);
  cmdOut(0, 0, "\n");
  cmdHelpOptions();
  const auto item = cmdHelpItem;
  item(1, 69,
       " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry.");
  item(14, 437, " -l  Specifies that a long listing be generated for each job for\n     which status is requested.");
  item(14, 835,
       " -m  Specifies that a medium listing without node or task information be generated for each job for\n     "
       "which status is requested.");
  item(14, 812,
       " -w  Provides Orvex WLM CPU and memory statistics (real, virtual and large page)\n     for running jobs only. "
       "This option only accepts a single hostname\n     and a single step id when used in conjunction with the -h flag.");
  cmdOut(1, 56, "%s", " -j joblist | joblist");
  cmdOut(0, 0, "\n");
  item(14, 438,
       "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - name of "
       "the machine to which the job was submitted\n              (delimited by dot). Defaults to the local machine.\n"
       "     jobid  - job ID assigned to the job when it was submitted\n              using the vnsubmit command.\n"
       "     stepid - step ID assigned to the job step when it was submitted\n              using the vnsubmit command. "
       "Default is to include all\n              steps of the job.");
  cmdOut(1, 57, "%s", " -u userlist");
  cmdOut(0, 0, "\n");
  item(14, 439,
       "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on the "
       "machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on the "
       "schedd host are queried.");
  cmdOut(1, 58, "%s", " -h hostlist");
  cmdOut(0, 0, "\n");
  item(14, 440,
       "     Is a blank-delimited list of machines.\n     When used with -u option, the userlist is used to further "
       "select\n     jobs for querying.");
  cmdOut(1, 60, "%s", " -f category_list");
  cmdOut(0, 0, "\n");
  static const struct {
    const char* code;
    const char* title;
  } kCats[] = {{"jn", "Job Name"},
               {"sn", "Step Name"},
               {"id", "Step ID"},
               {"o", "Owner"},
               {"st", "Status"},
               {"dq", "Queue Date"},
               {"dd", "Dispatch Date"},
               {"dc", "Completion Date"},
               {"dh", "Hold Date"},
               {"cc", "Completion Code"},
               {"is", "Virtual Image Size"},
               {"jt", "Job Type (serial/parallel/pvm)"},
               {"nh", "Number of hosts allocated to job"},
               {"gl", "Varnock Group"},
               {"gu", "Unix Group"},
               {"a", "Account Number"},
               {"h", "Host (First hostname if more than one host allocated to job)"}};
  std::string cats =
      "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job for "
      "which status is\n     requested. The category_list is a blank delimited list and can be\n     any combinations "
      "and permutations of the following categories:\n\n";
  // Each row begins with five blanks and a percent sign, then the code, and is padded to 12
  // characters so that the titles line up: "jn" makes 8 characters and gets 4 blanks, "o" makes 7
  // and gets 5.
  for (size_t i = 0; i < sizeof kCats / sizeof kCats[0]; ++i) {
    std::string code = std::string("     %") + kCats[i].code;
    while (code.size() < 12) code += ' ';
    cats += code + kCats[i].title;
    // No newline follows the last row; the separate newline prints after the table end that row
    // and add the blank line.
    if (i + 1 < sizeof kCats / sizeof kCats[0]) cats += "\n";
  }
  // The table holds percent signs, so it goes through "%s" as an argument; used as the format
  // itself, the codes would be read as conversions.
  cmdOut(0, 0, "%s", cats.c_str());
  cmdOut(0, 0, "\n");
  cmdOut(0, 0, "\n");
  cmdOut(1, 61, "%s", " -r category_list");
  cmdOut(0, 0, "\n");
  cmdOut(14, 443, "%s",
         "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated for each "
         "machine for which\n     status is requested. The supported categories of -r option are the\n     same as "
         "those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive.");
  cmdOut(0, 0, "\n");
  cmdOut(0, 0, "\n\n");
  item(1, 194, " -S <total | user | group | class>");
}

// Reports two options that exclude each other: the one being read now and the one found set before
// it. usage(1) already ends the command; the exit after it is there because usage is not declared
// noreturn, while this function promises not to return.
[[noreturn]] void conflict(const char* reading, const char* earlier) {
  cmdErr(1, 31, "%1$s: 6381-038 The %2$s option and the %3$s option are not compatible.\n", MyName, reading,
         earlier);
  usage(1);
  std::exit(1);
}

// Ends the command with status 1 after one message. MyName is the only argument passed, so a
// format given here may refer to %1$s and nothing further. With with_usage set, usage(1) does the
// exiting.
[[noreturn]] void fail(int set, int number, const char* format, bool with_usage) {
  cmdErr(set, number, format, MyName);
  if (with_usage) usage(1);
  std::fflush(stdout);
  std::exit(1);
}

// What the two passes gather from the command line. In major (the kind of listing) and minor (the
// kind of query) 0 means that no option chose one; vnrq_main puts the defaults in after the second
// pass. The name lists later become the query's filters.
struct Options {
  bool S = false, l = false, m = false, f = false, r = false, w = false, h = false, u = false, jobs = false;
  int major = 0, minor = 0;
  std::vector<std::string> users, hosts, step_names, job_names;
  std::vector<PROC_ID> ids;
  std::vector<int> formats;
  int format_count = 0;
};

// Tests the flags in the order listed and stops at the first one set, so the message names a
// single conflict. A flag is set only once its option has been read: "-l -f" fails while reading
// -f, and "-f -l" while reading -l. The -S flag comes from the first pass and is therefore seen
// wherever it stands on the line.
void checkAfter(const char* reading, std::initializer_list<std::pair<bool, const char*>> earlier) {
  for (const auto& e : earlier)
    if (e.first) conflict(reading, e.second);
}

// Runs before the resource manager is contacted, so the help and version answers and a wrong -S
// word need no connection. Options other than these are passed over here and are judged by
// secondPass.
void firstPass(int argc, char** argv, Options& o) {
  VnGetOpt opt(argc, argv, "?HvS:");
  for (int c; (c = opt.next()) != -1;) {
    // The two usage functions are handed over as callbacks. A true result means the option has
    // been answered in full, and the command ends with status 0.
    if (answerInfoOption(c, MyName, [] { usage(0); }, extended_usage)) std::exit(0);
    switch (c) {
      case 'S': {
        const char* v = opt.value();
        // Stays 0 when the word is missing or matches none of the four, which is what the test
        // below relies on. Case is ignored, so "User" and "USER" both give QRY_USER.
        int minor = 0;
        if (v && strcasecmp(v, "total") == 0) minor = QRY_TOTAL;
        else if (v && strcasecmp(v, "user") == 0) minor = QRY_USER;
        else if (v && strcasecmp(v, "group") == 0) minor = QRY_GROUP;
        else if (v && strcasecmp(v, "class") == 0) minor = QRY_CLASSES;
        if (!minor) {
          cmdErr(14, 693,
                 "%1$s: 6381-417 No valid job summary type was specified. A valid job summary type is required "
                 "with the -S option.\n",
                 MyName);
          std::exit(0);
        }
        o.S = true;
        // Assigned rather than or-ed. The listing options -l, -m, -f and -r are refused in the
        // second pass once S is set, so major still holds exactly this value when the query is
        // formed.
        o.major = QRY_SUMMARY;
        o.minor = minor;
        break;
      }
      default: break;
    }
  }
}

// Reads the whole command line again, now for the options that shape the listing and the query.
// Errors end the command from inside the loop, so a normal return means that the options were
// accepted one by one. Combinations that need the full picture, such as -h with a job list, are
// left to vnrq_main.
void secondPass(int argc, char** argv, Options& o) {
  VnGetOpt opt(argc, argv, "DX^j^h^u^c^xdsblmr!%f!%wR^WS^");
  for (int c; (c = opt.next()) != -1;) {
    switch (c) {
      case 'S': break;  // read in the first pass
      case 'W':
        checkAfter("-W", {{o.S, "-S"}});
        W_option = 1;
        break;
      // Among other uses of the flag, Create_VNQ_JOB then prints a warning for a step it gets no
      // record for.
      case 'D': Cmd_Debug = 1; break;
      case 'l':
        checkAfter("-l", {{o.r, "-r"}, {o.f, "-f"}, {o.w, "-w"}, {o.m, "-m"}, {o.S, "-S"}});
        o.l = true;
        // Or-ing is harmless for a repeated -l, since the value is the same, and the check above
        // has excluded the other listing kinds.
        o.major |= QRY_LONG;
        break;
      case 'm':
        checkAfter("-m", {{o.r, "-r"}, {o.f, "-f"}, {o.w, "-w"}, {o.l, "-l"}, {o.S, "-S"}});
        o.m = true;
        o.major |= QRY_LONG;
        // Both -l and -m ask for QRY_LONG; what tells them apart later is the m flag, which
        // reaches the display as its medium argument.
        break;
      case 'f':
      case 'r': {
        // The two options share their parsing and differ in the flag they set, the listing kind
        // and the list of conflicts. Each names the other among its conflicts.
        bool raw = c == 'r';
        if (raw)
          checkAfter("-r", {{o.l, "-l"}, {o.f, "-f"}, {o.w, "-w"}, {o.m, "-m"}, {o.S, "-S"}});
        else
          checkAfter("-f", {{o.l, "-l"}, {o.r, "-r"}, {o.w, "-w"}, {o.m, "-m"}, {o.S, "-S"}});
        (raw ? o.r : o.f) = true;
        o.major |= raw ? QRY_RAW : QRY_FF;
        char** words = opt.list();
        char** cursor = words;
        // Stands in for a missing category list: GetUserFormatList then gets the address of an
        // empty, null-terminated array instead of a null cursor.
        static char* kNone[] = {nullptr};
        if (!cursor) cursor = kNone;
        int rc = GetUserFormatList(&cursor, o.formats, o.format_count);
        // Both a reported error and a list without a single usable format end the command, so the
        // display can count on at least one format for -f and -r.
        if (rc == -1 || o.format_count < 1)
          fail(17, 71, "%1$s: 6381-271 An error was detected while processing the parameters of the -r or -f option.\n",
               false);
        break;
      }
      case 'w':
        checkAfter("-w", {{o.l, "-l"}, {o.f, "-f"}, {o.r, "-r"}, {o.m, "-m"}, {o.S, "-S"}});
        o.w = true;
        // Only minor changes: major stays 0 and becomes QRY_STD later. It is this minor value that
        // sends vnrq_main to wlmStatistics instead of the listings.
        o.minor = QRY_WLMSTAT;
        break;
      case 'h': {
        // A job list is not refused here, because -h with a job list is allowed under -w and -w
        // may still follow. vnrq_main decides that once everything is read.
        checkAfter("-h", {{o.S, "-S"}});
        char** cursor = opt.list();
        if (!cursor)
          fail(14, 319, "%1$s: 6381-250 No hostlist was specified. A hostlist is required with the -h option.\n", true);
        GetHosts2(&cursor, o.hosts);
        // A list was given but no host came out of it. This is told apart from a missing list,
        // which also prints the usage.
        if (o.hosts.empty())
          fail(14, 324, "%1$s: 6381-262 Encountered one or more errors while processing the list of host names.\n",
               false);
        o.h = true;
        break;
      }
      case 'u': {
        checkAfter("-u", {{o.S, "-S"}, {o.w, "-w"}});
        // The user list and the job list exclude each other in either order: this test catches
        // "-j" followed by "-u", and the one under -j catches the reverse.
        if (o.jobs)
          fail(14, 323, "%1$s: 6381-261 The -u option can not be used when a job list has already been specified.\n",
               true);
        char** cursor = opt.list();
        if (!cursor)
          fail(14, 320, "%1$s: 6381-251 No userlist was specified. A userlist is required with the -u option.\n", true);
        GetStrings2(&cursor, o.users);
        if (o.users.empty())
          fail(14, 325, "%1$s: 6381-263 Encountered one or more errors while processing the list of user names.\n",
               false);
        o.u = true;
        break;
      }
      // Both values take the same path, and the conflict message names -j for either of them.
      case 'j':
      case '@': {
        checkAfter("-j", {{o.S, "-S"}});
        if (o.jobs) fail(14, 335, "%1$s: 6381-273 A job list can be specified only once.\n", true);
        if (o.u)
          fail(14, 336, "%1$s: 6381-274 A job list can not be specified when a user list has also been specified.\n",
               false);
        char** cursor = opt.list();
        // The steps depend on each other and stop at the first failure: the list must exist, be
        // parsed, hold at least one id, and then be split into step names and job names. At least
        // one of the two results must be filled, since they become separate filters of the query.
        bool ok = cursor && GetProcs2(&cursor, o.ids) && !o.ids.empty() &&
                  CreateSteplistJoblist2(o.ids, o.step_names, o.job_names) &&
                  !(o.step_names.empty() && o.job_names.empty());
        if (!ok) fail(14, 337, "%1$s: 6381-275 An error was detected while processing the list of job names.\n", false);
        o.jobs = true;
        break;
      }
      default: usage(1);
    }
  }
}

// Takes over the error object: it is explained to the user and deleted here. Does not return, so
// callers continue only on success.
void explainAndExit(VnError* e) {
  vnr_explain(e);
  delete e;
  std::fflush(stdout);
  std::exit(1);
}

// -w: the statistics of one step on the -h host, or of every running
// step the resource manager lists (of the job list, when one was given).
void wlmStatistics(Options& o, ResourceManagerApiProcess* api_process) {
  // Without a cluster, or when it does not enforce resource usage, there are no statistics to
  // fetch. This is answered with a message on standard output and an ordinary return, not with an
  // error exit.
  VnCluster* cluster = api_process->cluster();
  if (!cluster || !cluster->enforce_resource_usage) {
    cmdOut(0, 0, "%1$s: Consumable resources are not being enforced for this cluster.\n", MyName);
    return;
  }
  // The filters and ProcessWlmStat work on the pointers that data() returns, so these lists must
  // stay in scope until the query is done.
  CharList job_words(o.job_names), step_words(o.step_names), host_words(o.hosts);
  // vnrq_main has already narrowed -w with -h to one host and one step id with no whole job, so
  // the step is asked for directly and no query is formed.
  if (o.h) {
    if (o.jobs && !o.step_names.empty()) ProcessWlmStat(host_words.data(), step_words.data());
    return;
  }
  // Two places are enough, one for the step names and one for the job names. With neither given,
  // the count stays 0 and the query goes out without a filter.
  vnr_query_filter filters[2];
  int nfilters = 0;
  if (!o.step_names.empty()) filters[nfilters++] = {VNR_QUERY_STEPID, step_words.data()};
  if (!o.job_names.empty()) filters[nfilters++] = {VNR_QUERY_JOBID, job_words.data()};
  VnError* error = nullptr;
  void* query = nullptr;
  if (vnr_query_set(rm_handle, &query, VNR_JOBS_QUERY, nfilters, filters, &error) != 0) explainAndExit(error);
  void** answer = nullptr;
  int rc = vnr_query_get_data(rm_handle, query, VNR_QUERY_RESMGR, nullptr, &answer, &error);
  // A failure to talk to the daemon gets its own message with the host name; it must be tested
  // before the general case, which would explain the error object instead.
  if (rc == VNR_API_COMM_ERROR) {
    cmdErr(17, 113, "%1$s: 6381-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Varn_resource_mgr", api_process->resmgr_host.c_str());
    std::exit(1);
  }
  if (rc != 0) explainAndExit(error);
  if (!answer)
    cmdOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
  else
    ProcessJobsForWlmStat(reinterpret_cast<Job**>(answer));
  // Freed only after ProcessJobsForWlmStat has read the answer that this query delivered.
  vnr_query_free_data(rm_handle, &query, &error);
}

}  // namespace

// Goes through fixed stages: help and summary words, connection and configuration, remaining
// options, checks of the combinations, one query, display, release. Failures after the query was
// set leave through return 1 or explainAndExit, which skip the release because the process is
// ending.
int vnrq_main(int argc, char** argv) {
  // Must come first: the messages of both passes and of the checks print this name.
  MyName = "vnrq";
  cmdHelpersProgram(MyName);
  dprintf_set_program(MyName);
  if (!startCommand(MyName, argc, argv, true)) return 1;
  Options o;
  firstPass(argc, argv, o);

  rm_handle = nullptr;
  VnError* error = nullptr;
  if (vnr_init_resmgr(VNR_API_VERSION, &rm_handle, &error) != 0) explainAndExit(error);
  ResourceManagerApiProcess* api_process = ResourceManagerApiProcess::theResourceManagerApiProcess;
  // Either the process object or its cluster may be absent, and both cases end with the same
  // message. Everything below uses the two without testing them again.
  VnCluster* cluster = api_process ? api_process->cluster() : nullptr;
  if (!cluster) {
    cmdErr(1, 17, "%1$s: 6381-023 Could not obtain configuration data.\n", MyName);
    return 1;
  }
  std::string activeResd = cluster->get_primary_resd().c_str();
  if (activeResd.empty()) {
    cmdErr(0, 0, "%1$s: The resource manager is not defined in the Varnock configuration file.\n", MyName);
    return 1;
  }
  if (!api_process->resmgr_host.empty()) activeResd = api_process->resmgr_host;

  secondPass(argc, argv, o);

  // Any of these options narrows the query, so the shared flag that says all jobs are wanted is
  // cleared.
  if (o.h || o.u || o.jobs) query_all_jobs = 0;
  // Fills what no option chose. A bare vnrq becomes QRY_STD with QRY_REGULAR, -w becomes QRY_STD
  // with QRY_WLMSTAT, and "-S user" keeps QRY_SUMMARY with QRY_USER.
  if (o.minor == 0) o.minor = QRY_REGULAR;
  if (o.major == 0) o.major = QRY_STD;
  int major = o.major, minor = o.minor;
  // Both values must be a single choice. Since major is built by or-ing, two listing kinds that
  // slipped past the conflict checks would show up here, as 1 and 2 would give 3.
  if ((major != 1 && major != 2 && major != 4 && major != 8 && major != 16) ||
      (minor != 1 && minor != 2 && minor != 8 && minor != 16 && minor != 32 && minor != 64))
    InternalErrors();
  if (o.h && o.jobs && !o.w) {
    cmdErr(0, 0, "%1$s: The -h option is compatible with a job list only when the -w option is also specified.\n",
           MyName);
    usage(1);
  }
  // Together these tests give wlmStatistics what it expects with -h: one host, one step id and no
  // job name. They wait until both passes are over, so the order of the options on the line does
  // not matter.
  if (o.w) {
    if (o.h && !o.jobs)
      fail(14, 453, "%1$s: 6381-278 A step id must be specified when the -w and -h options are specified.\n", true);
    if (o.hosts.size() > 1) fail(14, 454, "%1$s: 6381-279 The -w option only supports a single hostname.\n", true);
    if (o.h && o.jobs && !o.job_names.empty())
      fail(14, 453, "%1$s: 6381-278 A step id must be specified when the -w and -h options are specified.\n", true);
    if (o.h && o.step_names.size() > 1)
      fail(14, 455, "%1$s: 6381-280 The combination of -w and -h only supports a single step id.\n", true);
  }
  init_default_disp_recs();
  first_trip = 1;

  // The statistics have their own query and output, so this branch releases the handle itself and
  // nothing below runs for -w.
  if (minor == QRY_WLMSTAT) {
    wlmStatistics(o, api_process);
    vnr_free_resmgr(&rm_handle, &error);
    std::fflush(stdout);
    return get_rc();
  }

  vnr_query_filter filters[2];
  int nfilters = 0;
  vnr_query_type type = VNR_JOBS_QUERY;
  // The filters store only the pointers taken from these lists, which is why the lists live in the
  // function's scope and not inside the switch.
  CharList job_words(o.job_names), step_words(o.step_names), host_words(o.hosts), user_words(o.users);
  auto add = [&](vnr_query_filter_type t, char** data) {
    if (nfilters >= 2) InternalErrors();
    filters[nfilters].filter_type = t;
    filters[nfilters].filter_data = data;
    ++nfilters;
  };
  // The summary kinds ask for the job-queue summary and name their grouping through a filter
  // without data; the total needs no grouping and so no filter. Any other minor value is a query
  // for jobs.
  switch (minor) {
    case QRY_USER: type = VNR_JOBQ_SUMMARY_QUERY; add(VNR_QUERY_USER, nullptr); break;
    case QRY_GROUP: type = VNR_JOBQ_SUMMARY_QUERY; add(VNR_QUERY_GROUP, nullptr); break;
    case QRY_CLASSES: type = VNR_JOBQ_SUMMARY_QUERY; add(VNR_QUERY_CLASS, nullptr); break;
    case QRY_TOTAL: type = VNR_JOBQ_SUMMARY_QUERY; break;
    default:
      // A job list stands alone here: -u is refused beside it, and -h beside it is accepted only
      // with -w, which has already returned.
      if (o.jobs) {
        if (!o.job_names.empty()) add(VNR_QUERY_JOBID, job_words.data());
        if (!o.step_names.empty()) add(VNR_QUERY_STEPID, step_words.data());
      } else {
        if (o.h) add(VNR_QUERY_HOST, host_words.data());
        if (o.u) add(VNR_QUERY_USER, user_words.data());
        if (o.m) add(VNR_QUERY_MEDIUM, nullptr);
      }
      break;
  }

  void* query = nullptr;
  if (vnr_query_set(rm_handle, &query, type, nfilters, filters, &error) != 0) explainAndExit(error);
  void** answer = nullptr;
  // The standard, formatted and raw listings read the answer straight into
  // their records; the long listing reads whole jobs.
  const bool records_only = type == VNR_JOBS_QUERY && (major == QRY_STD || major == QRY_FF || major == QRY_RAW);
  std::vector<VNQ_JOB*> records;
  const int medium = o.m ? 1 : 0;
  int rc = 0;
  if (records_only) {
    rc = vnr_query_read_jobs(
        rm_handle, query,
        [&records, medium](VnStream& s) {
          // A null record means this job could not be read, and the false result passes that on to
          // the reading call. Records made before that point are already in the vector.
          VNQ_JOB* r = vnqlisting::readJob(s, medium);
          if (r) records.push_back(r);
          return r != nullptr;
        },
        &error);
    // The read failed part way, so the jobs gathered so far are released. They are never shown,
    // because every nonzero rc leaves the function below.
    if (rc != 0)
      for (VNQ_JOB* r : records) Free_VNQ_JOB(r);
  } else {
    rc = vnr_query_get_data(rm_handle, query, VNR_QUERY_RESMGR, nullptr, &answer, &error);
  }
  if (rc == VNR_API_COMM_ERROR) {
    cmdErr(17, 113, "%1$s: 6381-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Varn_resource_mgr", api_process->resmgr_host.c_str());
    return 1;
  }
  if (rc != 0) explainAndExit(error);
  // Asked while the query still exists, and kept in a shared variable because it steers the
  // messages below as well as the exit status.
  query_incomplete = vnr_query_incomplete(query);
  if (records_only) {
    if (records.empty()) {
      // An empty answer is reported as "no job status" only when the daemon has the complete
      // picture; otherwise the warning further down is printed instead.
      if (!query_incomplete) cmdOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    } else {
      DisplayJobRecords(records, o.formats, o.format_count, major, VNQ_QRY_RESD);
    }
  } else if (!answer) {
    if (!query_incomplete) cmdOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
  } else {
    // The answer is an array ended by a null pointer, so three jobs followed by null give a count
    // of 3.
    int count = 0;
    while (answer[count]) ++count;
    // The answer's element type follows from the query type, so the casts must match the type that
    // was set above.
    if (type == VNR_JOBQ_SUMMARY_QUERY)
      DisplayJobSummaryInfo(rm_handle, reinterpret_cast<JobSummary**>(answer), count, minor);
    else
      DisplayJobInfo(reinterpret_cast<Job**>(answer), count, o.formats, o.format_count, major, VNQ_QRY_RESD,
                     o.m ? 1 : 0);
  }
  if (query_incomplete) {
    // Standard output is flushed first so that the warning on standard error appears after the
    // listing when both go to the same place.
    std::fflush(stdout);
    cmdErr(0, 0,
           "%1$s: The %2$s daemon on host %3$s has not yet received the jobs of every job-queue daemon since it "
           "started; the list may be incomplete.\n",
           MyName, "Varn_resource_mgr", api_process->resmgr_host.c_str());
    // The listing has been printed, yet the command ends with status 1 so that a script can tell
    // an incomplete list from a complete one.
    set_rc(1);
  }
  // The query goes before the handle, because releasing it still needs rm_handle.
  vnr_query_free_data(rm_handle, &query, &error);
  vnr_free_resmgr(&rm_handle, &error);
  query_status_lines.clear();
  std::fflush(stdout);
  return get_rc();
}
