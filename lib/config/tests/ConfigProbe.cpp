// ConfigProbe: a small program that reads the configuration the way every
// daemon does (vn_read_config_or_exit) and prints a few values; the tests
// run it to check exit codes and messages.
#include <cstdio>

#include "lib/config/VnConfig.h"

int main() {
  VnConfig* cfg = vn_read_config_or_exit();
  VnCluster* c = VnConfig::this_cluster;
  std::printf("SCHEDD_STREAM_PORT=%d\n", c->schedd_stream_port);
  std::printf("SPOOL=%s\n", c->spool_dir.c_str());
  std::printf("MACHINES=%d\n", c->machine_list.count);
  delete cfg;
  return 0;
}
