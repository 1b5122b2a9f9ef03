// StartdStartup: the node daemon's command line, its version line and its
// usage message.
// Input:  argv as the master passes it: -f, -d, -C <dir>, -c <dir>; also -v
//         and -i <arg>.
// Action: scanOptions() records the options; -v prints the version line and
//         ends the program with 0; an unknown option or an option word longer
//         than two characters ends it through usage() with 1.
// Caveat: an option that takes an argument and comes last is accepted with
//         nothing assigned; words that do not begin with "-" are skipped.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "startd/core/Startd.h"

namespace startd {

const char* const Startd::kVersion = "5.1.0.6";
const char* const Startd::kBuildLevel = "varnock";
const char* const Startd::kBuildDate = "2012/04/20";
const char* const Startd::kBuildPlatform = "RHEL  6.2";

void Startd::printVersion() {
  std::printf("%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program_name.c_str(), kVersion,
              kBuildLevel, kBuildDate, kBuildPlatform, kProtocolVersion);
  std::fflush(stdout);
}

void Startd::usage() {
  dprintfx(D_CATALOG | D_ALWAYS, 30, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n",
           program_name.c_str(), program_name.c_str());
  ::exit(1);
}

void Startd::scanOptions(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    program_path = argv[0];
    const char* slash = std::strrchr(argv[0], '/');
    program_name = slash ? slash + 1 : argv[0];
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a || a[0] != '-') continue;
    if (std::strlen(a) != 2) usage();
    switch (a[1]) {
      case 'f':
        foreground = 1;
        break;
      case 'd':
        drainStartd();
        break;
      case 'c':
        if (i + 1 < argc) comm_directory = argv[++i];
        break;
      case 'C':
        if (i + 1 < argc) core_dir = argv[++i];
        break;
      case 'i':
        if (i + 1 < argc) ++i;
        break;
      case 'v':
        printVersion();
        ::exit(0);
      default:
        usage();
    }
  }
}

void Startd::drainStartd() { Starters.drain(StarterTable::OTHERS); }

}  // namespace startd
