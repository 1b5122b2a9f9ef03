// MetricsFixture: builds small kernel trees (sysfs processors and nodes,
// proc files) in a private temporary directory and points KernelRoot at it.
// Input:  a description of CPUs (number, node, core id, online state) and
//         node memory; file contents for proc files.
// Action: writes the files the kernel would show, with node entries linked
//         to their CPU directories as sysfs does.
// Caveat: one tree per test; the directory is removed when the fixture ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/util/KernelRoot.h"


class KernelTree {
 public:
  KernelTree() {
    char tmpl[] = "/tmp/varn-metrics-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    if (!d) throw std::runtime_error("mkdtemp failed");
    root_ = d;
    KernelRoot::setRoot(root_);
  }
  ~KernelTree() {
    KernelRoot::setRoot("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  KernelTree(const KernelTree&) = delete;
  KernelTree& operator=(const KernelTree&) = delete;

  const std::string& root() const { return root_; }

  // Writes a file below the root (kernel path), making its directories.
  void write(const std::string& kernel_path, const std::string& text) {
    std::filesystem::path p = root_ + kernel_path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string read(const std::string& kernel_path) const {
    std::ifstream in(root_ + kernel_path);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return s;
  }
  void remove(const std::string& kernel_path) {
    std::error_code ec;
    std::filesystem::remove_all(root_ + kernel_path, ec);
  }

  // One logical CPU: its sysfs directory, core id and (online >= 0) its
  // "online" file; linked into its node's directory.
  void cpu(int n, int node, int core_id, int online = 1) {
    std::string c = "/sys/devices/system/cpu/cpu" + std::to_string(n);
    write(c + "/topology/core_id", std::to_string(core_id) + "\n");
    if (online >= 0) write(c + "/online", std::to_string(online) + "\n");
    std::string nd = "/sys/devices/system/node/node" + std::to_string(node);
    std::filesystem::create_directories(root_ + nd);
    std::error_code ec;
    std::filesystem::create_directory_symlink("../../cpu/cpu" + std::to_string(n),
                                              root_ + nd + "/cpu" + std::to_string(n), ec);
  }
  // A node's memory (kilobytes) in its meminfo.
  void nodeMemory(int node, long long kb) {
    write("/sys/devices/system/node/node" + std::to_string(node) + "/meminfo",
          "Node " + std::to_string(node) + " MemTotal:       " + std::to_string(kb) +
              " kB\nNode " + std::to_string(node) + " MemFree:        1024 kB\n");
  }
  // `cores` cores per node, `threads` threads per core, CPUs numbered the
  // usual Linux way: first threads of all cores, then second threads...
  void machine(int nodes, int cores, int threads, long long kb_per_node = 4 << 20) {
    int total_cores = nodes * cores;
    for (int t = 0; t < threads; ++t)
      for (int nd = 0; nd < nodes; ++nd)
        for (int c = 0; c < cores; ++c) cpu(t * total_cores + nd * cores + c, nd, c);
    for (int nd = 0; nd < nodes; ++nd) nodeMemory(nd, kb_per_node);
  }

 private:
  std::string root_;
};

// The fixture directory committed with the tests.
inline std::string fixtureDir() { return std::string(VARN_SOURCE_DIR) + "/startd/tests/fixtures/metrics"; }
