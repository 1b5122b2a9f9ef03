// dprintfx: the system's log call.
// Input:  a flag word, then (with bit 0x80) the message catalog set and number,
//         then a printf format and its arguments.
// Action: writes the line when bit 1 is set or when the other bits name an
//         enabled debug category (any one of them; the two reference-count
//         traces that name two categories need both; names and the rule are
//         in DebugFlags.h, namespace debugflags).
//         Lines go to the default printer: standard error until the program's
//         log file is opened, then that file (size-limited, the previous one
//         kept as "<file>.old"), each line prefixed with the time.
// Caveat: thread-safe; never call it in a forked child before exec.
#pragma once

#include <cstdint>
#include <string>

// The debug categories, one bit each; a log call names the categories it
// belongs to (D_TRACE | D_DAEMON).  D_ALWAYS is always written; D_CATALOG
// marks the catalog form and is no category.  Their configuration names are
// the table of DebugFlags.cpp.
inline constexpr unsigned long long D_ALWAYS = 0x1ULL;
inline constexpr unsigned long long D_ERROR = 0x2ULL;
inline constexpr unsigned long long D_TRANSACTION = 0x8ULL;
inline constexpr unsigned long long D_THREAD = 0x10ULL;
inline constexpr unsigned long long D_LOCKS = 0x20ULL;
inline constexpr unsigned long long D_STREAM = 0x40ULL;
inline constexpr unsigned long long D_CATALOG = 0x80ULL;
inline constexpr unsigned long long D_CKPT = 0x200ULL;
inline constexpr unsigned long long D_ROUTE = 0x400ULL;
inline constexpr unsigned long long D_TREE = 0x8000ULL;
inline constexpr unsigned long long D_MACHINE = 0x10000ULL;
inline constexpr unsigned long long D_FULLDEBUG = 0x20000ULL;
inline constexpr unsigned long long D_CONFIGSERVICE = 0x80000ULL;
inline constexpr unsigned long long D_DAEMON = 0x100000ULL;
inline constexpr unsigned long long D_HIERARCHY = 0x200000ULL;
inline constexpr unsigned long long D_DUMPS = 0x400000ULL;
inline constexpr unsigned long long D_SPOOL = 0x1000000ULL;
inline constexpr unsigned long long D_ADAPTER = 0x2000000ULL;
inline constexpr unsigned long long D_QUEUETREE = 0x4000000ULL;
inline constexpr unsigned long long D_PROCUSAGE = 0x20000000ULL;
inline constexpr unsigned long long D_RESERVATION = 0x100000000ULL;
inline constexpr unsigned long long D_REFCOUNT = 0x200000000ULL;
inline constexpr unsigned long long D_MCLUSTER = 0x800000000ULL;
inline constexpr unsigned long long D_FAIRSHARE = 0x2000000000ULL;
inline constexpr unsigned long long D_AFFINITY = 0x4000000000ULL;
inline constexpr unsigned long long D_USAGE = 0x8000000000ULL;
inline constexpr unsigned long long D_TRACE = 0x20000000000ULL;
inline constexpr unsigned long long D_PARALLEL = 0x80000000000ULL;
inline constexpr unsigned long long D_LOCKLOG = 0x100000000000ULL;

void dprintfx(unsigned long long flags, ...);
int dprintf_flag_is_set(unsigned long long flags);

// Whether the default printer exists and has the given printer flag set
// (0x10 gates the thread-allocation trace).
int default_printer_flag_is_set(unsigned long long flag);

// The program's name as the log shows it ("Varn_schedd"); set by
// dprintf_set_program, by default the name the program was started with.
const char* dprintf_command();

// Formats like dprintfx (same flag word, catalog form included) into `buf`
// instead of the log; the category bits are not consulted.
void dprintfToBuf(std::string& buf, unsigned long long flags, ...);
class string;  // lib/util/String.h
void dprintfToBuf(string& buf, unsigned long long flags, ...);

// --- Log configuration (a daemon calls these from its configuration) ---

// Program name used by dprintf_command().
void dprintf_set_program(const char* name);

// Opens `path` as the program's log: appended to, or emptied first when
// `truncate_on_open` is non-zero; when `max_size` > 0 and a line would take
// the file past it, the file is renamed to "<path>.old" and a new one begun.
// Answers 0, or -errno (the log stays where it was).
int dprintf_open_log(const char* path, long long max_size, int truncate_on_open);

// Keeps the newest `bytes` of debug lines that are not written (0: none),
// for dprintf_dump_log_buffer (Printer::dumpLogsToFile) to write out when
// the program fails.
void dprintf_set_log_buffer(long long bytes);
int dprintf_dump_log_buffer();

// Back to standard error.
void dprintf_close_log();

// The path of the open log file, or "" while the log is standard error.
std::string dprintf_log_path();

// Enables the debug categories named in `text`: names such as "D_LOCKS
// D_STREAM" or numbers ("0x20"), separated by blanks, commas or tabs.
// Replaces the previous set.  Answers the number of words not understood
// (each is logged once and ignored).
int dprintf_set_debug(const char* text);
void dprintf_set_debug_flags(unsigned long long flags);
unsigned long long dprintf_debug_flags();

// --- Test hook ---
// While a capture runs, every line that is written (without the time
// prefix) is also appended to an in-memory buffer; dprintf_capture_end
// answers the buffer and stops the capture.
void dprintf_capture_begin();
std::string dprintf_capture_end();
