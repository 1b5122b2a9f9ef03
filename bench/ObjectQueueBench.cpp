// ObjectQueueBench: raw store and scan speed of one object queue.
// Usage: ObjectQueueBench [records] [bytes per record] [spool dir]
// Prints records/s for one-commit-per-record stores, for batched stores and
// for the scan, and the database size per record.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/store/ObjectQueue.h"

namespace {
// Elapsed time on the monotonic clock, so waits for the disk count as well as CPU, and a change of
// the system time does not distort a figure.
double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}
// Not recursive: files in a subfolder of the spool would not be counted.
uintmax_t spoolBytes(const std::string& dir) {
  uintmax_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}
}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 2000;
  int bytes = argc > 2 ? std::atoi(argv[2]) : 2000;
  std::string base = argc > 3 ? argv[3] : "/tmp";
  char tmpl[4096];
  // mkdtemp replaces the six X's in place, so the template must be a writable array.
  std::snprintf(tmpl, sizeof tmpl, "%s/oqbench-XXXXXX", base.c_str());
  std::string dir = mkdtemp(tmpl);
  std::string payload(static_cast<size_t>(bytes), 'j');
  {
    objectq::ObjectQueue q(dir, "single", O_RDWR | O_CREAT, 0660, nullptr);
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < records; ++i) q.storeRecord(std::to_string(i), payload);
    double s = seconds(t);
    std::printf("store, one commit each: %d records of %d bytes in %.2f s = %.0f records/s\n",
                records, bytes, s, records / s);
  }
  {
    objectq::ObjectQueue q(dir, "batched", O_RDWR | O_CREAT, 0660, nullptr);
    std::vector<std::pair<std::string, std::string>> batch;
    auto t = std::chrono::steady_clock::now();
    // The timed span includes copying the payload into the batch, not just the commits.
    for (int i = 0; i < records; ++i) {
      batch.emplace_back(std::to_string(i), payload);
      if (batch.size() == 100) { q.storeRecords(batch); batch.clear(); }
    }
    // Stores the remainder: with 250 records the loop commits two batches of 100 and this call the
    // last 50.
    if (!batch.empty()) q.storeRecords(batch);
    double s = seconds(t);
    std::printf("store, 100 per commit:  %d records in %.2f s = %.0f records/s\n", records, s,
                records / s);
    // The scan reads the batched records through the queue object that has just written them, not
    // a reopened one.
    t = std::chrono::steady_clock::now();
    int n = q.scanRecords([](const std::string&, std::string_view) { return 0; });
    s = seconds(t);
    std::printf("scan:                   %d records in %.3f s = %.0f records/s\n", n, s, n / s);
  }
  // Both queues share the folder and each stored every record, hence the 2.0: 2000 records mean
  // 4000 stored copies.
  std::printf("spool size per record: %.0f bytes\n", spoolBytes(dir) / 2.0 / records);
  std::filesystem::remove_all(dir);
  return 0;
}
