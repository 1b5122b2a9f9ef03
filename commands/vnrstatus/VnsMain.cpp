// VnsMain: the machine status command vnrstatus: its options, its queries
// to the resource manager and the choice of listing.
#include "commands/vnrstatus/VnsMain.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/common/CmdLineHelpers.h"
#include "commands/common/CmdMessage.h"
#include "commands/common/CmdText.h"
#include "commands/vnrstatus/VnsStatus.h"
#include "lib/config/VnConfig.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnEnergy.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/ui/VnGetOpt.h"
#include "lib/ui/VnrApi.h"

namespace vnrstatus {

namespace {

// Passed as the first argument to the messages here, whose formats pick it up as %1$s.
const char* MyName = "vnrstatus";

// Formats one usage text for both outcomes: err picks cmdErr for a wrong command line, otherwise
// cmdOut is used for help that was asked for.
void usageLine(bool err) {
  const char* u =
      "%1$s: Usage: vnrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
      "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";
  if (err) cmdErr(0, 0, u, MyName);
  else cmdOut(0, 0, u, MyName);
}

// Does not return, so callers need no break or return after it. A zero rc means usage was
// requested and prints through cmdOut; any other rc prints through cmdErr and becomes the exit
// status.
[[noreturn]] void usage(int rc) {
  usageLine(rc != 0);
  std::fflush(stdout);
  std::exit(rc);
}

// Ends the process with status 0 after printing, so the option loop in vnrstatus_main does not go
// on to later options.
void extended_usage() {
  usageLine(false);
  const char* const kHelp[] = {
      "Options:", "",
      "-?  Provides a short usage message.", "",
      "-H  Provides extended help information.", "",
      "-v  Outputs the name of the command, release number, service level,",
      "service level date, and operating system used to build the command.", "",
      "-W  Specifies that the width of columns in tabular output will be",
      "increased to fit widest entry.", "",
      "-d  Displays the current list of regions and its region managers for", "the cluster.", "",
      "-R  Displays status of consumable resources associated with", "selected machines.", "",
      "-M  Displays status of MCMs associated with the selected machines.",
      "-l  Specifies that a long listing be generated for each machine for", "which status is requested.", "",
      "-a  Displays status of the the actual physical adapters on each machine.", "",
      "-L  Selects the level of detail to be displayed.", "",
      "-e  Displays energy coefficients of the cluster.", "",
      "-f category_list", "",
      "Specifies that a short listing consisting of fields specified in",
      "category list be generated for each machine for which status is",
      "requested. Each category that you specify must be preceded by",
      "a percent sign. This flag allows you to create a customized",
      "version of the standard vnrstatus listing. The category list is a",
      "blank delimited list and can be any combinations and permutations", "of the following categories:", "",
      "%n     Machine Name", "%sca   Schedd Availability", "%sta   Startd Availability",
      "%scs   State of the schedd daemon", "%sts   State of the startd daemon",
      "%inq   Number of jobs in the queue that are", "scheduled from this machine",
      "%act   Number of jobs that the schedd has dispatched", "%l     Berkeley one-minute load average",
      "%i     Number of seconds since keyboard or mouse", "activity was detected", "%o     OpSys. Operating System",
      "%a     Arch. Hardware Architecture", "%v     Free virtual memory. Available swap space",
      "%d     Available disk space in Varnock execute directory", "%m     Physical memory",
      "%cpu   Number of CPUs on this machine", "%cm    CustomMetric", "",
      "-r category_list", "",
      "Specifies that a short raw listing consisting of fields",
      "specified in category list be generated for each machine for which",
      "status is requested. The supported categories of -r option are the",
      "same as those associated with the -f option.", "",
      "hostlist", "", "Is a blank-delimited list of machine names.", "",
      "NOTE: -e is mutually exclusive from all the other options.", "",
      "NOTE: -l, -f, -r, -R, -M options are mutually exclusive.", "",
      "NOTE: -L is mutually exclusive from -R, -F, -M, -a, -C, -P, -f, -r options.", ""};
  // Each help line is an argument to %s and not the format itself, so entries such as "%n" and
  // "%sca" print literally. An empty entry takes the second format and gives a bare newline
  // without the indent.
  for (const char* l : kHelp) std::printf(*l ? "                %s\n" : "%s\n", l);
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

// Reports the clash and exits with status 1 through usage. The list is only text for the message;
// the test is the caller's condition, so a change to one needs the same change to the other.
[[noreturn]] void flagIncompatibility(const char* option, const char* list) {
  cmdErr(1, 32, "%1$s: 6381-039 The %2$s option is not compatible with any of the following options: %3$s.\n", MyName,
         option, list);
  usage(1);
}

// Fills p from the command line and returns 0; a rejected option ends the process instead. It
// relies on the first pass in vnrstatus_main having already stored the -L level and set seen.L.
int parseOptions(int argc, char** argv, Parsed& p) {
  // Second pass: the listing options, with -L already seen in the first.
  VnGetOpt g(argc, argv, "DdlaRMr!%f!%h^eWL:T:");
  bool operands_taken = false;
  for (int c; (c = g.next()) != -1;) {
    Seen& s = p.seen;
    switch (c) {
      case 'l':
        // These tests see only options further left on the line, so an exclusive pair needs a test
        // in both cases: "-f ... -l" is caught here and "-l -f ..." under 'f'. -L is not tested
        // because -l may be combined with it, and so p.level is left alone.
        if (s.f || s.a || s.r || s.d || s.R || s.M) flagIncompatibility("-l", "-f, -r, -R, -M, -d, -a");
        s.l = true;
        p.format = STATUS_LONG_FORMAT;
        break;
      case 'a':
        if (s.l || s.f || s.L || s.r || s.d || s.R || s.M) flagIncompatibility("-a", "-l, -f, -r, -R, -M, -d, -L");
        s.a = true;
        // The level is forced to machines because this listing exists only for them, whatever
        // level p held before.
        p.level = MACHINE_LEVEL;
        p.format = STATUS_ADAPTER_LONG_FORMAT;
        break;
      case 'f':
      // The two options share one path and differ in the flag they set and the format they choose.
      // Both fill p.categories, which ListUserF or ListUserR reads later.
      case 'r': {
        if (c == 'f' && (s.l || s.a || s.L || s.r || s.d || s.R || s.M))
          flagIncompatibility("-f", "-r, -l, -a, -R, -M, -d, -L");
        if (c == 'r' && (s.l || s.a || s.L || s.f || s.d || s.R || s.M))
          flagIncompatibility("-r", "-f, -l, -R, -M, -d, -a, -L");
        (c == 'f' ? s.f : s.r) = true;
        p.level = MACHINE_LEVEL;
        p.format = c == 'f' ? STATUS_USER_F_FORMAT : STATUS_USER_R_FORMAT;
        int count = 0;
        if (GetUserFormatList(g.list(), p.categories, count, MyName) == -1) {
          // The message is added only when the failure came with a count of zero. With any other
          // count only the usage line follows from here, and both cases exit with status 1.
          if (count == 0)
            cmdErr(17, 89, "%1$s: 6381-296 An invalid category associated with -f or -r option has been specified.\n",
                   MyName);
          usage(1);
        }
        break;
      }
      case 'R':
        if (s.l || s.a || s.L || s.f || s.r || s.d || s.M) flagIncompatibility("-R", "-f, -r, -l, -a, -M, -d, -L");
        s.R = true;
        p.level = MACHINE_LEVEL;
        p.format = STATUS_MACH_RES_FORMAT;
        break;
      case 'M':
        if (s.l || s.a || s.L || s.f || s.r || s.d) flagIncompatibility("-M", "-f, -r, -l, -a, -d, -L");
        s.M = true;
        p.level = MACHINE_LEVEL;
        p.format = STATUS_MACH_MCM_FORMAT;
        break;
      case 'd':
        if (s.l || s.a || s.L || s.f || s.r || s.R || s.M || s.h)
          flagIncompatibility("-d", "-l, -a, -f, -r, -M, -R, -h, -L");
        s.d = true;
        p.level = MACHINE_LEVEL;
        p.format = STATUS_REGION_MGR_FORMAT;
        break;
      case 'h': {
        if (s.d) flagIncompatibility("-h", "-d");
        s.h = true;
        // Clearing first makes the last -h win, and also drops plain operands that came earlier.
        // With "a -h b" only b remains.
        p.hosts.clear();
        if (char** w = g.list()) {
          for (; *w; ++w) p.hosts.push_back(*w);
        }
        break;
      }
      case 'T': {
        if (s.l || s.a || s.L || s.f || s.r || s.R || s.M || s.h)
          flagIncompatibility("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L");
        const char* v = g.value();
        // A missing and an empty value are treated alike. This exits directly, so no usage line
        // follows the message.
        if (!v || !*v) {
          cmdErr(17, 158,
                 "%1$s: 6381-307 No valid topology group was specified. A valid topology group is required with the "
                 "-T option.\n",
                 MyName);
          std::exit(1);
        }
        // The topology choice is kept in opts and not in p.seen, so later code tests
        // opts.T_option, and inTopology reads the group name from there.
        opts.T_option = true;
        opts.topology_group = v;
        p.level = MACHINE_LEVEL;
        break;
      }
      case 'e':
        s.e = true;
        break;
      case 'W': opts.W_option = true; break;
      case 'D': opts.Cmd_Debug = true; break;
      // The value was handled in the first pass. The case must stay, since without it a valid -L
      // would reach the default and end in usage.
      case 'L': break;
      // Plain operands arrive under '@'. A second batch is an error, and the first is used as the
      // host list only if no -h came before it, so "-h b a" keeps b.
      case '@':
        if (operands_taken) usage(1);
        operands_taken = true;
        if (!s.h) {
          p.hosts.clear();
          if (char** w = g.list()) {
            for (; *w; ++w) p.hosts.push_back(*w);
          }
        }
        break;
      default: usage(1);
    }
  }
  const Seen& s = p.seen;
  // Tested after the loop, so the position of -e on the line does not matter.
  if (s.e) {
    // The p.hosts test catches machine names given as plain operands, which do not set seen.h.
    if (s.a || s.l || s.L || s.M || s.h || s.R || s.d || s.f || s.r || !p.hosts.empty() || opts.T_option)
      flagIncompatibility("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L");
    p.level = CLUSTER_LEVEL;
  }
  return 0;
}

namespace {

// The resource manager session. vnrstatus_main opens it before the first ask and frees it after
// the last query, as both setting and freeing a query need it.
void* handle = nullptr;

// Takes ownership of e: it is explained, deleted, and the process ends with status 1.
[[noreturn]] void explainAndExit(VnError* e) {
  vnr_explain(e);
  delete e;
  std::exit(1);
}

// One query's answer objects (kept until the query is freed).
std::vector<void*> ask(void*& query, vnr_query_type type, vnr_query_filter* filter) {
  VnError* error = nullptr;
  // A query still held in this slot is released first, which ends the life of the objects it
  // returned. Callers that need two answers at once must therefore use two query variables.
  if (query) vnr_query_free_data(handle, &query, &error);
  // At most one filter is sent; a null filter gives a count of 0 and an unrestricted query.
  if (vnr_query_set(handle, &query, type, filter ? 1 : 0, filter, &error) != 0) explainAndExit(error);
  void** objects = nullptr;
  int rc = vnr_query_get_data(handle, query, VNR_QUERY_RESMGR, nullptr, &objects, &error);
  // Tested before the general failure because this code gets its own message naming the daemon and
  // host. The host is left blank if there is no process object.
  if (rc == VNR_API_COMM_ERROR) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    cmdErr(17, 113, "%1$s: 6381-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Varn_resource_mgr", p ? p->resmgr_host.c_str() : "");
    std::exit(1);
  }
  if (rc != 0) explainAndExit(error);
  std::vector<void*> out;
  // The answer is an array ended by a null entry, and a null array gives an empty vector. Only
  // pointers are copied, so the query must outlive the use of the result.
  for (void** o = objects; o && *o; ++o) out.push_back(*o);
  return out;
}

// Keeps the order of the answer and silently drops objects that are not a T. The pointers must
// have been stored as Element*, because a cast from void* cannot adjust an address that points to
// another base.
template <class T>
std::vector<T*> as(const std::vector<void*>& objs) {
  std::vector<T*> out;
  for (void* o : objs)
    if (auto* t = dynamic_cast<T*>(static_cast<Element*>(o))) out.push_back(t);
  return out;
}

// True if one of the machine's topology names equals the -T value exactly, including case.
bool inTopology(const VnMachine& m) {
  for (const std::string& n : topologyNames(m))
    if (n == opts.topology_group) return true;
  return false;
}

}  // namespace

// Reads the command line twice, with the resource manager set up in between, then queries and
// prints one listing. The level and format in Parsed decide which query is sent and which branch
// prints the answer.
int vnrstatus_main(int argc, char** argv) {
  Parsed p;
  initialQueryLevel(p.level);
  cmdHelpersProgram(MyName);
  if (!startCommand(MyName, argc, argv, true)) return 1;
  {
    // The first pass deals with help, version and -L before the resource manager API is
    // initialised, and ignores other options. Knowing -L early lets parseOptions refuse "-a -L
    // cluster" just as it does "-L cluster -a".
    VnGetOpt g(argc, argv, "?HvL:");
    for (int c; (c = g.next()) != -1;) {
      if (c == '?') usage(0);
      if (c == 'H') extended_usage();
      if (c == 'v') {
        printVersionLine(MyName);
        std::fflush(stdout);
        std::exit(0);
      }
      if (c == 'L') {
        const char* v = g.value();
        // parseQueryLevel takes a cursor over a null-terminated word list, so the value is copied
        // into a writable string and wrapped as a list of one. An absent value skips the call and
        // is reported like a bad one.
        std::string word = v ? v : "";
        char* words[] = {word.data(), nullptr};
        char** cursor = words;
        if (!v || parseQueryLevel(&cursor, p.level) != 0) {
          cmdErr(17, 85,
                 "%1$s: 6381-290 No valid query level was specified. A valid query level is required with the -L "
                 "option.\n",
                 MyName);
          return 1;
        }
        p.seen.L = true;
        if (p.level == ACROSS_SUPER_LEVEL || p.level == SUPER_LEVEL) p.format = STATUS_SUPER_FORMAT;
      }
    }
  }
  VnError* error = nullptr;
  if (vnr_init_resmgr(VNR_API_VERSION, &handle, &error) != 0) explainAndExit(error);
  VnConfig* cfg = ResourceManagerApiProcess::theConfig;
  if (!cfg) {
    cmdErr(1, 17, "%1$s: 6381-023 Could not obtain configuration data.\n", MyName);
    return 1;
  }
  VnCluster* local = cfg->cluster;
  // The primary name is preferred, with resmgr_host_name as the fallback. A missing cluster leaves
  // the string empty too, so one check below covers all three cases.
  ResourceManager = local ? std::string(local->get_primary_resd().c_str()) : std::string();
  if (ResourceManager.empty() && local) ResourceManager = local->resmgr_host_name.c_str();
  if (ResourceManager.empty()) {
    cmdErr(0, 0, "%1$s: The resource manager is not defined in the Varnock configuration file.\n", MyName);
    return 1;
  }
  activeResd = ResourceManager;
  // Runs after initialisation, so an error in a listing option is reported only once the API and
  // the configuration are available.
  parseOptions(argc, argv, p);

  const bool short_or_f = p.format == STATUS_SHORT_FORMAT || p.format == STATUS_USER_F_FORMAT;
  // Totals are shown only for an unrestricted machine listing in the standard or -f format. A host
  // list or -T narrows the machines, so "-h a" prints rows without a summary.
  const bool summary_on = short_or_f && p.hosts.empty() && p.level == MACHINE_LEVEL && !opts.T_option;
  std::vector<MACH_STATUS_SUMMARY> summary;
  // local cannot be null here, since a null cluster leaves ResourceManager empty and has already
  // returned above.
  if (summary_on) summary = CreateMachStatusSummary(local);

  void* region_query = nullptr;
  std::vector<REGION_STATUS> regions;
  // Regions are fetched only for the listings that use them: -d, the long machine listing, and the
  // cluster level.
  if (p.seen.d || (p.format == STATUS_LONG_FORMAT && p.level == MACHINE_LEVEL) || p.level == CLUSTER_LEVEL) {
    for (VnRegion* r : as<VnRegion>(ask(region_query, VNR_REGIONS_QUERY, nullptr))) regions.push_back(regionStatus(*r));
    // The listing keeps its own copies.
    VnError* error = nullptr;
    vnr_query_free_data(handle, &region_query, &error);
    delete error;
    // -d is complete at this point and returns before any machine query, with status 0 even when
    // there are no regions.
    if (p.format == STATUS_REGION_MGR_FORMAT) {
      if (regions.empty()) {
        cmdOut(17, 254, "%1$s: There is currently no region status to report.\n", MyName);
      } else {
        for (const REGION_STATUS& r : regions) DisplayRegionFormat(r);
      }
      std::fflush(stdout);
      return 0;
    }
  }

  // host_filter points into host_words, so this copy and the word list are kept in function scope
  // until the queries below have been sent.
  std::vector<std::string> hosts = p.hosts;
  CharList host_words(hosts);
  vnr_query_filter host_filter{VNR_QUERY_HOST, host_words.data()};
  vnr_query_filter energy_filter{VNR_QUERY_ENERGY, nullptr};
  vnr_query_filter* filter = hosts.empty() ? nullptr : &host_filter;
  vnr_query_type type = VNR_CLUSTER_QUERY;
  // The host list narrows only the group and machine queries. The cluster level replaces the
  // filter with the energy filter or none, and the supernode levels drop it.
  switch (p.level) {
    case CLUSTER_LEVEL:
      type = VNR_CLUSTER_QUERY;
      filter = p.seen.e ? &energy_filter : nullptr;
      break;
    case MACHINE_GROUP_LEVEL: type = VNR_MACHINE_GROUP_QUERY; break;
    case MACHINE_LEVEL: type = VNR_MACHINES_QUERY; break;
    case ACROSS_SUPER_LEVEL: type = VNR_ACROSS_SUPERNODE_QUERY; filter = nullptr; break;
    case SUPER_LEVEL: type = VNR_SUPERNODE_QUERY; filter = nullptr; break;
  }
  void* query = nullptr;
  // The OTHERS row of the group table: the machines of no shown group.
  void* others_query = nullptr;
  std::vector<VnMachine*> others_machines;
  // Needed only for the short group table without a host list. It has its own query variable
  // because these machines are still read when the OTHERS row is built, after two further queries.
  if (p.level == MACHINE_GROUP_LEVEL && p.format == STATUS_SHORT_FORMAT && hosts.empty()) {
    std::vector<std::string> others_word = {"others"};
    CharList others_words(others_word);
    vnr_query_filter others_filter{VNR_QUERY_HOST, others_words.data()};
    others_machines = as<VnMachine>(ask(others_query, VNR_MACHINES_QUERY, &others_filter));
  }
  std::vector<void*> objects = ask(query, type, filter);
  // An empty answer is not an error: the message is printed and the command still ends with status
  // 0. At group level, machines for the OTHERS row alone are enough to go on.
  if (objects.empty() && !(p.level == MACHINE_GROUP_LEVEL && !others_machines.empty())) {
    cmdOut(17, 5, "%1$s: There is currently no machine status to report.\n", MyName);
  } else if (p.level == CLUSTER_LEVEL && p.seen.e) {
    // The energy coefficients of each cluster, in the answer's order.
    for (VnCoEfficients* c : as<VnCoEfficients>(objects)) {
      ENERGY_COEFFS_STATUS status;
      CreateEnergyCoeffsStatusShort(*c, status);
      DisplayEnergyCoeffsStatusShort(&status);
    }
  } else if (p.level == CLUSTER_LEVEL) {
    // The cluster's counts are taken over the machines that reported.
    void* machine_query = nullptr;
    // Sent without a filter and held in its own query, so the objects of the main query stay valid
    // while the two are combined.
    std::vector<VnMachine*> machines = as<VnMachine>(ask(machine_query, VNR_MACHINES_QUERY, nullptr));
    for (VnCluster* c : as<VnCluster>(objects)) {
      if (p.format == STATUS_LONG_FORMAT) {
        CLUSTER_STATUS_LONG r;
        CreateClusterStatusLong(*c, r, machines);
        DisplayClusterLongFormat(r, regions);
      } else if (p.format == STATUS_SHORT_FORMAT) {
        CLUSTER_STATUS_SHORT r;
        CreateClusterStatusShort(*c, r, machines, regions);
        DisplayClusterShortFormat(r);
      }
    }
    // Freed only after the loop, because the status builders read the machines through pointers
    // that belong to this query.
    vnr_query_free_data(handle, &machine_query, &error);
  } else if (p.level == MACHINE_LEVEL) {
    std::vector<VnMachine*> machines = as<VnMachine>(objects);
    if (p.format == STATUS_LONG_FORMAT) {
      for (VnMachine* m : machines) {
        const REGION_STATUS* region = nullptr;
        // Finds the region this machine is the active manager of. The first match is kept, and
        // region stays null for a machine that manages none.
        for (const REGION_STATUS& r : regions)
          if (!region && Machine::nameCompare(r.active_region_manager.c_str(), m->name.c_str()) == 0) region = &r;
        DisplayLongFormat(nullptr, nullptr);
        DisplayLongFormat(m, region);
      }
    } else if (p.format == STATUS_ADAPTER_LONG_FORMAT) {
      for (VnMachine* m : machines) {
        DisplayAdapterLongFormat(nullptr);
        DisplayAdapterLongFormat(m);
      }
    } else {
      // recs[i] describes machines[i] only until the sort below, so work that needs both the
      // record and the machine must be done in the loop.
      std::vector<MACH_STATUS_SHORT> recs(machines.size());
      std::vector<std::string> others;
      ArchSummary arch;
      const NameIndex index = summaryIndex(summary);
      for (size_t i = 0; i < machines.size(); ++i) {
        CreateMachStatusShort(*machines[i], recs[i]);
        // Machines outside the topology group are marked, not removed; their records still go to
        // the listing.
        if (opts.T_option) recs[i].in_topology = inTopology(*machines[i]);
        if (summary_on) {
          UpdateMachStatusSummary(recs[i], summary, index, others);
          AppendToArchOpsysSummary(*machines[i], arch);
        }
      }
      // Records that compare equal keep the order of the answer. With -T the sort is skipped and
      // the whole answer order is kept.
      if (!opts.T_option) std::stable_sort(recs.begin(), recs.end(), Name_Comp);
      switch (p.format) {
        case STATUS_SHORT_FORMAT: ListShort(recs); break;
        case STATUS_USER_F_FORMAT: ListUserF(recs, p.categories); break;
        case STATUS_USER_R_FORMAT: ListUserR(recs, p.categories); break;
        case STATUS_MACH_RES_FORMAT: ListResources(recs, MyName); break;
        case STATUS_MACH_MCM_FORMAT: ListMcms(recs, MyName); break;
        // The long and adapter formats were handled in earlier branches, so only a format with no
        // machine listing gets here.
        default:
          cmdErr(7, 32, "%1$s: 6381-176 Internal errors detected. Exiting.\n", MyName);
          std::exit(1);
      }
      if (summary_on) {
        cmdLine("");
        DisplaySummary(summary, arch, others);
      }
    }
  } else if (p.level == MACHINE_GROUP_LEVEL &&
             (p.format == STATUS_SHORT_FORMAT || p.format == STATUS_LONG_FORMAT)) {
    // A group's counts are taken over its machines that reported.
    void* machine_query = nullptr;
    std::vector<VnMachine*> machines = as<VnMachine>(ask(machine_query, VNR_MACHINES_QUERY, nullptr));
    std::vector<MACHINE_GROUP_STATUS_SHORT> rows;
    for (VnMachineGroup* g : as<VnMachineGroup>(objects)) {
      // Reduces the machines that reported to those of this group; the pointers still belong to
      // machine_query.
      std::vector<VnMachine*> in = groupMachines(*g, machines);
      // The long form prints each group at once and adds no row, so rows stays empty and
      // ListMachineGroups is not called.
      if (p.format == STATUS_LONG_FORMAT) {
        DisplayMachineGroupLongFormat(nullptr, in);
        DisplayMachineGroupLongFormat(g, in);
        continue;
      }
      MACHINE_GROUP_STATUS_SHORT r;
      // The group's size comes from configuredMembers and its status from the reporting machines.
      // With five configured and three reporting, the row is built from a count of 5 and a list of
      // 3.
      CreateMachineGroupStatusShort(cmdPrintable(g->_name.c_str()), in, static_cast<int>(configuredMembers(*g).size()), r);
      rows.push_back(r);
    }
    // Added last, so it follows the named groups. There is no group object to take a size from, so
    // the list supplies both the machines and the count.
    if (!others_machines.empty()) {
      MACHINE_GROUP_STATUS_SHORT r;
      CreateMachineGroupStatusShort("OTHERS", others_machines, static_cast<int>(others_machines.size()), r);
      rows.push_back(r);
    }
    if (p.format == STATUS_SHORT_FORMAT) ListMachineGroups(rows);
    // Comes after the rows are built and listed, since the machines behind them are released here.
    vnr_query_free_data(handle, &machine_query, &error);
  } else if (p.format == STATUS_SUPER_FORMAT && (p.level == SUPER_LEVEL || p.level == ACROSS_SUPER_LEVEL)) {
    // The return value counts machines left out of the tables. It is reported only with -D, and on
    // stderr so that the listing on stdout is not disturbed.
    int skipped = DisplaySuper(as<VnMachine>(objects), p.level == ACROSS_SUPER_LEVEL);
    if (skipped && opts.Cmd_Debug)
      std::fprintf(stderr, "%s: %d machines with a topology number outside the tables were not counted.\n", MyName,
                   skipped);
  }
  // Queries are released before the session, because freeing a query needs a live handle.
  vnr_query_free_data(handle, &query, &error);
  vnr_query_free_data(handle, &others_query, &error);
  vnr_query_free_data(handle, &region_query, &error);
  vnr_free_resmgr(&handle, &error);
  std::fflush(stdout);
  return 0;
}

}  // namespace vnrstatus
