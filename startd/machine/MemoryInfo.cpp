// MemoryInfo: memory, paging and load figures (see MemoryInfo.h).
#include "startd/machine/MemoryInfo.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/util/KernelRoot.h"

namespace startd {

namespace {


// Reads paging counters and memory sizes from /proc into one of two snapshot records and serves
// figures from them. read_proc_fs swaps the records and fills the newer one; the size figures come
// from cur_mem alone, while the paging rates compare it with old_mem. Callers therefore run
// read_proc_fs first, and must keep it from overlapping with the figures, as no lock is taken
// here. The load average is read separately and keeps no state.
struct MeminfoField {
  const char* prefix;
  int64_t memstruct::*field;
};

// Both the zeroing and the parsing loop in read_proc_fs walk this table, so reading one more line
// takes only a new entry.
const MeminfoField meminfo_fields[] = {
    {"MemTotal:", &memstruct::total_real_mem},       {"MemFree:", &memstruct::free_real_mem},
    {"SwapTotal", &memstruct::total_virt_mem},       {"SwapFree:", &memstruct::free_virt_mem},
    {"Hugepagesize:", &memstruct::large_page_size},  {"HugePages_Total:", &memstruct::large_page_count},
    {"HugePages_Free:", &memstruct::large_page_free},
};

// Paging counters: "pswpin"/"pswpout" of /proc/vmstat; on kernels that
// have none, the "swap" line of /proc/stat.  1 found, 0 not found, -1 a line
// that does not parse.
int readPagingCounters(memstruct& m) {
  if (FILE* f = std::fopen(KernelRoot::path("/proc/vmstat").c_str(), "re")) {
    char name[64];
    unsigned long long v;
    bool in = false, out = false;
    while (std::fscanf(f, "%63s %llu", name, &v) == 2) {
      if (std::strcmp(name, "pswpin") == 0) {
        m.pages_paged_in = v;
        in = true;
      } else if (std::strcmp(name, "pswpout") == 0) {
        m.pages_paged_out = v;
        out = true;
      }
      if (in && out) break;
    }
    std::fclose(f);
    // Both counters are needed; with just one found, /proc/stat is tried as well.
    if (in && out) return 1;
  }
  FILE* f = std::fopen(KernelRoot::path("/proc/stat").c_str(), "re");
  if (!f) {
    dprintfx(D_ALWAYS, "%s: fopen of /proc/stat failed.\n", "int read_proc_fs()");
    return -1;
  }
  char line[4096];
  int result = 0;
  for (int n = 0; n < 100 && std::fgets(line, sizeof line, f); ++n) {
    if (std::strncmp(line, "swap", 4) != 0) continue;
    char word[32];
    unsigned long long a, b;
    // "swap 12 34" gives 12 in and 34 out. A swap line with fewer numbers gives -1, which fails
    // the whole read_proc_fs call.
    result = std::sscanf(line, "%31s %llu %llu", word, &a, &b) == 3 ? 1 : -1;
    if (result == 1) {
      m.pages_paged_in = a;
      m.pages_paged_out = b;
    }
    break;
  }
  std::fclose(f);
  return result;
}

}  // namespace

MemoryInfo::MemoryInfo() : cur_mem(&records_[0]), old_mem(&records_[1]) {}

MemoryInfo& MemoryInfo::local() {
  static MemoryInfo m;
  return m;
}

int MemoryInfo::read_proc_fs() {
  struct timespec ts;
  // The monotonic clock keeps changes of the wall clock out of the rates. Callers of the
  // two-argument form must stay with one clock, since its times are compared with those stored.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return read_proc_fs(ts.tv_sec, ts.tv_nsec / 1000);
}

int MemoryInfo::read_proc_fs(long sec, long usec) {
  static const char* fn = "int read_proc_fs()";
  // A good snapshot younger than half a second is reused. One taken at 10 s 800000 us and asked
  // for at 11 s 200000 us is 1000000 - 600000 = 400000 us old, so nothing is read. A negative age
  // forces a new read.
  long long since = (static_cast<long long>(sec) - cur_mem->time_sec) * 1000000LL + (usec - cur_mem->time_usec);
  if (cur_mem->read_flag == 0 && (cur_mem->time_sec || cur_mem->time_usec) && since >= 0 && since < 500000)
    return 0;

  memstruct* prev = cur_mem;
  cur_mem = old_mem;
  old_mem = prev;
  memstruct& m = *cur_mem;
  m.time_sec = static_cast<int>(sec);
  m.time_usec = static_cast<int>(usec);
  // The record counts as failed until all of meminfo has been parsed; only then is the flag set to
  // 0.
  m.read_flag = -1;
  // Counters a kernel does not show stay as the last snapshot had them, so
  // their rate is 0 rather than a figure from an older snapshot.
  m.pages_paged_in = prev->pages_paged_in;
  m.pages_paged_out = prev->pages_paged_out;

  // A failed read keeps the last complete snapshot as the newest one.
  auto fail = [&] {
    // The half-filled record becomes old_mem with read_flag -1, so rate() gives 0 until the next
    // good read reuses it.
    cur_mem = prev;
    old_mem = &m;
    return -1;
  };

  if (readPagingCounters(m) < 0) return fail();

  FILE* f = std::fopen(KernelRoot::path("/proc/meminfo").c_str(), "re");
  if (!f) {
    dprintfx(D_ALWAYS, "%s: fopen of /proc/meminfo failed.\n", fn);
    return fail();
  }
  // The record still holds numbers from an earlier read, so a line the kernel does not show must
  // be reset to 0.
  for (const auto& fld : meminfo_fields) m.*fld.field = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    for (const auto& fld : meminfo_fields) {
      if (std::strncmp(line, fld.prefix, std::strlen(fld.prefix)) != 0) continue;
      char word[64];
      long long v;
      // word takes the label and v the number; the unit after it is ignored. One line without a
      // number fails the whole read.
      if (std::sscanf(line, "%63s %lld", word, &v) != 2) {
        std::fclose(f);
        return fail();
      }
      m.*fld.field = v;
      break;
    }
  }
  m.read_flag = 0;
  std::fclose(f);
  dprintfx(D_FULLDEBUG,
           "%s: total_real_mem: %lld KB, free_real_mem: %lld KB, total_virt_mem: %lld KB, free_virt_mem: %lld KB "
           "large_page_size %lld KB, large_page_count %lld, large_page_free %lld\n",
           fn, (long long)m.total_real_mem, (long long)m.free_real_mem, (long long)m.total_virt_mem,
           (long long)m.free_virt_mem, (long long)m.large_page_size, (long long)m.large_page_count,
           (long long)m.large_page_free);
  return 0;
}

int64_t MemoryInfo::value(int64_t v) const {
  if (cur_mem->read_flag == -1 || v < 0) return 0;
  return v;
}

int64_t MemoryInfo::calc_total_regular_real_mem() const { return value(cur_mem->total_real_mem); }

int64_t MemoryInfo::calc_total_config_real_mem() const {
  int64_t kb = value(cur_mem->total_real_mem);
  // Rounds kilobytes to the nearest megabyte, as bit 9 is the half: 1536 KB gives 1 + 1 = 2, 1535
  // KB gives 1 + 0 = 1.
  return (kb >> 10) + ((kb >> 9) & 1);
}

int64_t MemoryInfo::calc_free_real_mem() const { return value(cur_mem->free_real_mem); }
int64_t MemoryInfo::calc_total_virt_mem() const { return value(cur_mem->total_virt_mem); }
int64_t MemoryInfo::calc_free_virt_mem() const { return value(cur_mem->free_virt_mem); }

int64_t MemoryInfo::calc_large_page_free() const {
  int64_t v = value(cur_mem->large_page_free);
  dprintfx(D_FULLDEBUG, "virt_mem: Number of free Large Page blocks = %lld.\n", (long long)v);
  return v;
}

int64_t MemoryInfo::calc_large_page_count() const {
  int64_t v = value(cur_mem->large_page_count);
  dprintfx(D_FULLDEBUG, "virt_mem: Total number of configured Large Page blocks = %lld.\n", (long long)v);
  return v;
}

int64_t MemoryInfo::calc_large_page_size() const {
  int64_t v = value(cur_mem->large_page_size) * 1024;
  dprintfx(D_FULLDEBUG, "virt_mem: Size of a Large Page block = %lld (byte).\n", (long long)v);
  return v;
}

int64_t MemoryInfo::calc_total_large_page_real_mem() const {
  int64_t v = 0;
  // Works on the raw fields, so it repeats the checks value() makes. Pages of 2048 KB times 512
  // are 1048576 KB, or 1024 MB.
  if (cur_mem->read_flag != -1 && cur_mem->large_page_size >= 0 && cur_mem->large_page_count >= 0)
    v = (cur_mem->large_page_size * cur_mem->large_page_count) >> 10;
  dprintfx(D_FULLDEBUG, "virt_mem: Total Large Page real memory = %lld MB\n", (long long)v);
  return v;
}

// Turns the growth of one counter between the two snapshots into a rate per second. The first call
// for each counter returns 0 whatever the snapshots hold, hence a separate flag for each. ~0ULL
// means that time stood still or ran backwards, so callers must check for it before using the
// number.
uint64_t MemoryInfo::rate(uint64_t memstruct::*counter, bool& first, const char* what) {
  if (first) {
    first = false;
    return 0;
  }
  if (cur_mem->read_flag == -1 || old_mem->read_flag == -1) return 0;
  int seconds = cur_mem->time_sec - old_mem->time_sec;
  if (seconds < 0) return ~0ULL;
  if (counter == &memstruct::pages_paged_in)
    dprintfx(D_FULLDEBUG, "%s: seconds_incr=%d\n", "uint64_t calc_pages_paged_in()", seconds);
  uint64_t diff = cur_mem->*counter - old_mem->*counter;
  uint32_t r;
  // Above 999 seconds the microseconds are dropped as too small to matter. Below, they count: 900
  // pages between 10.5 s and 12.3 s are 900 * 1000000 / 1800000 = 500 per second.
  if (seconds > 999) {
    r = static_cast<uint32_t>(diff / static_cast<uint64_t>(seconds));
  } else {
    long long elapsed = static_cast<long long>(seconds) * 1000000LL + cur_mem->time_usec - old_mem->time_usec;
    if (elapsed < 1) return ~0ULL;
    r = static_cast<uint32_t>(static_cast<double>(diff) * 1000000.0 / static_cast<double>(elapsed));
  }
  // what is used as the format, so it must hold exactly one %u to match the 32-bit r.
  dprintfx(D_FULLDEBUG, what, r);
  return r;
}

uint64_t MemoryInfo::calc_pages_paged_in() {
  return rate(&memstruct::pages_paged_in, first_in_,
              "virt_mem: Pages paged in from paging space per second = %u\n");
}

uint64_t MemoryInfo::calc_pages_paged_out() {
  return rate(&memstruct::pages_paged_out, first_out_,
              "virt_mem: Pages paged out to paging space per second = %u\n");
}

float get_linux_load_avg() {
  FILE* f = std::fopen(KernelRoot::path("/proc/loadavg").c_str(), "re");
  if (!f) return -1.0f;
  float a, b, c;
  int n = std::fscanf(f, "%f %f %f", &a, &b, &c);
  std::fclose(f);
  // Returns the first figure, the one-minute average, but only if all three parse. -1 marks
  // failure, as a real load is not negative.
  return n == 3 ? a : -1.0f;
}

float calc_load_avg() { return get_linux_load_avg(); }

}  // namespace startd
