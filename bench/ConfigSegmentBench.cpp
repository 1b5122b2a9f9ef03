// ConfigSegmentBench: a daemon's start-up configuration read from the
// configuration segment against from the files, for a large cluster.
// Writes a cluster configuration of N machines (default 2000, or argv[1])
// into a temporary folder, times VnConfig::read() from the files, writes the
// segment as the configurator does and times the same read from it. Each
// figure is the median of 3 reads into an empty machine table. Run as root
// it works in an IPC namespace of its own, so no other segment is touched.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/config/ClusterKeywords.h"
#include "lib/config/ConfigBuffers.h"
#include "lib/config/ConfigFile.h"
#include "lib/config/ConfigObjects.h"
#include "lib/config/VnConfig.h"
#include "lib/config/VnShmConfig.h"
#include "lib/log/dprintfx.h"

namespace {

// Writes the cluster file and a master file whose VarnConfig line points to it, and returns the
// master's path. Both streams are flushed and closed by their destructors at the return, so the
// caller can read the files at once.
std::string writeCluster(const std::string& dir, int machines) {
  std::ofstream c(dir + "/Varn.cluster");
  c << "RELEASEDIR = /opt/varn\nLOG = " << dir << "/log\nSPOOL = " << dir << "/spool\n"
    << "CENTRAL_MANAGER_LIST = node0000.example.com\nSCHEDD_STREAM_PORT = 19605\nACCT = A_ON A_DETAIL\n\n";
  for (int i = 0; i < 20; ++i)
    c << "class" << i << ": type = class\n   priority = " << i << "\n   max_jobs = 50\n"
      << "   class_comment = jobs of kind " << i << "\n\n";
  for (int i = 0; i < 10; ++i) c << "mg" << i << ": type = machine_group\n\n";
  c << "default: type = machine\n   schedd_runs_here = false\n   max_starters = 4\n\n";
  for (int i = 0; i < machines; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "node%04d", i);
    c << n << "_eth0: type = adapter\n   adapter_name = eth0\n   interface_name = " << n
      << ".example.com\n   interface_address = 10." << i / 250 << "." << i % 250 << ".1\n"
      << "   network_type = ethernet\n\n";
    c << n << ".example.com: type = machine\n   alias = " << n << "\n   machine_group = mg" << i % 10
      << "\n   adapter_stanzas = " << n << "_eth0\n   class = class" << i % 20 << " class" << (i + 1) % 20
      << "\n   feature = rack" << i / 40 << " gpu\n\n";
  }
  std::string master = dir + "/Varn.cfg";
  std::ofstream m(master);
  m << "VarnUserid = root\nVarnGroupid = root\nVarnConfig = " << dir << "/Varn.cluster\n";
  return master;
}

// Times one read alone: the table is emptied before the clock starts, and the error check and
// segment lookup follow after it stops. A failed read ends the program, since its time would mean
// nothing.
double timeRead(const std::string& master, bool& from_shm) {
  Machine::clear_machine_table();
  auto t0 = std::chrono::steady_clock::now();
  VnConfig cfg;
  std::unique_ptr<VnError> err = cfg.read(master);
  auto t1 = std::chrono::steady_clock::now();
  if (err) {
    std::fprintf(stderr, "read failed: %s\n", err->message().c_str());
    std::exit(1);
  }
  // A segment found under this configuration's key is taken as the sign that the read used it.
  from_shm = VnConfig::getShm(VnConfig::chooseShmKey(*cfg.master_config_data)) != nullptr;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Takes a copy, so sorting leaves the caller's values in run order for printing. Of {9, 4, 6} it
// returns 6; an even count gives the upper middle value, and v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int machines = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Must precede the first read, which already looks for a segment. A failure is only reported and
  // the run goes on in the current namespace.
  if (geteuid() == 0 && unshare(CLONE_NEWIPC) != 0) std::perror("unshare(CLONE_NEWIPC)");
  dprintf_open_log("/dev/null", 0, 0);
  char tmpl[] = "/tmp/ConfigSegmentBench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string master = writeCluster(dir, machines);

  bool shm = false;
  std::vector<double> files;
  // These reads must come before the segment is written, or they would find it.
  for (int i = 0; i < 3; ++i) files.push_back(timeRead(master, shm));

  // The segment, written as the configurator writes it.
  MasterConfigData md;
  md.read(master);
  // The key is chosen from the same master file as in timeRead, so reader and writer meet at the
  // same segment.
  key_t key = VnConfig::chooseShmKey(md);
  VnConfigStats stats{md.master_config_file, md.varn_config, FileStamp::of(md.master_config_file),
                      FileStamp::of(md.varn_config)};
  ConfigFile f;
  f.setDefaults(&clusterKeywordDefaults());
  f.parse(md.varn_config);
  ConfigObjects objects;
  VnConfig::objectsFromFile(f, objects);
  std::vector<std::string> buffers = config_buffers::prepareShmBuffers(objects);
  size_t bytes = 0;
  {
    VnShmConfig seg(key, VnShmConfig::SHM_WRITE, 0, 0);
    seg.lock();
    seg.attachShm();
    seg.updateConfigSourceData(stats, buffers);
    // Position i in buffers decides the type written, so the order from prepareShmBuffers must be
    // kept.
    for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) {
      seg.writeBuffer(buffers[i], config_buffers::bufferType(i));
      bytes += buffers[i].size();
    }
    seg.complete();
  }

  std::vector<double> segment;
  for (int i = 0; i < 3; ++i) {
    segment.push_back(timeRead(master, shm));
    // Without this check, a read that fell back to the files would be reported as the segment's
    // time.
    if (!shm) {
      std::fprintf(stderr, "the read did not find the segment\n");
      return 1;
    }
  }
  VnShmConfig::deleteShm(0, nullptr, nullptr);
  double fm = median(files), sm = median(segment);
  std::printf("ConfigSegmentBench: %d machines, segment buffers %zu bytes\n", machines, bytes);
  std::printf("  from the files:   %8.2f ms (median of 3: %.2f %.2f %.2f)\n", fm, files[0], files[1], files[2]);
  std::printf("  from the segment: %8.2f ms (median of 3: %.2f %.2f %.2f)\n", sm, segment[0], segment[1],
              segment[2]);
  // Below 1 the segment is faster: 5 ms against 20 ms prints 0.250.
  std::printf("  segment / files:  %8.3f\n", sm / fm);
  std::string rm = "rm -rf " + dir;
  // A failed removal of the temporary folder also makes the exit status 1.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
