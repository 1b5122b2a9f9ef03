// VexaLibrary: see VexaLibrary.h.
#include "starter/VexaLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/log/Printer.h"
#include "lib/log/VnError.h"
#include "lib/log/dprintfx.h"

namespace vexa {

// Opens the checkpoint library at run time, stores its four entry points in shared pointers and
// sets up the printers for log output. The pointers may be called only after loadVexaLibrary has
// returned normally, since a failed open or lookup throws VnError with the message text.
// setupPrinters takes its settings from the process environment.
const char* libvexa_name = "/usr/lib64/libvexa5.so";
void* libvexa_handle = nullptr;
void* vexa_checkpoint_p = nullptr;
void* vexa_migrate_p = nullptr;
void* vexa_resume_p = nullptr;
void* vexa_halt_p = nullptr;
Printer* errorPrinter = nullptr;

void loadVexaLibrary(const char* path) {
  const char* lib = path ? path : libvexa_name;
  ::dlerror();
  libvexa_handle = ::dlopen(lib, RTLD_LAZY);
  if (!libvexa_handle) {
    const char* why = ::dlerror();
    std::string text;
    dprintfToBuf(text, D_CATALOG, 1, 20, "%1$s: 6381-027 Dynamic load of %2$s from %3$s failed. errno=%4$d [%5$s]\n",
                 dprintf_command(), lib, "", 0, why ? why : "");
    throw VnError("", 0, "", text);
  }
  struct Entry {
    const char* name;
    void** slot;
  } entries[] = {{"vexa_checkpoint", &vexa_checkpoint_p},
                 {"vexa_migrate", &vexa_migrate_p},
                 {"vexa_resume", &vexa_resume_p},
                 {"vexa_halt", &vexa_halt_p}};
  for (const Entry& e : entries) {
    ::dlerror();
    *e.slot = ::dlsym(libvexa_handle, e.name);
    // The lookup is judged by dlerror, not by a null result, which is why the old error is cleared
    // before each dlsym.
    const char* why = ::dlerror();
    if (why) {
      std::string text;
      dprintfToBuf(text, D_CATALOG, 1, 154,
                   "%1$s: 6381-713 Dynamic symbol %2$s not found in library %3$s. error was \"%4$s\"\n",
                   dprintf_command(), e.name, lib, why);
      throw VnError("", 0, "", text);
    }
  }
}

void closeVexaLibrary() {
  // Makes a second close, or one without a load, do nothing.
  if (!libvexa_handle) return;
  ::dlclose(libvexa_handle);
  libvexa_handle = nullptr;
}

void setupPrinters() {
  if (const char* s = std::getenv("VN_VEXA_SLEEP")) {
    int seconds = std::atoi(s);
    if (seconds > 0) ::sleep(unsigned(seconds));
  }
  const std::string prefix = std::string(dprintf_command()) + ":";
  bool file_default = false;
  const char* log = std::getenv("VN_VEXA_LOG");
  if (log && *log) {
    // A trial open in append mode keeps existing content. If it fails, file_default stays false
    // and the error printer becomes the default.
    if (FILE* probe = std::fopen(log, "a")) {
      std::fclose(probe);
      auto* out = new PrinterToFile(log, "a");
      auto* p = new VnPrinter(1);
      p->setOutput(out);
      p->setDebug(0x80000001ULL);
      p->get_ref();
      p->catalog("varn.cat", dprintf_command(), 0);
      p->setLabel(prefix.c_str());
      Printer::setDefPrinter(p);
      file_default = true;
    }
  }
  auto* err = new PrinterToStderr("stderr");
  // Set up again (a second load): the earlier error printer goes.
  if (errorPrinter) errorPrinter->rel_ref();
  errorPrinter = new Printer(err, 0x80000000ULL);
  // Holds the reference that rel_ref gives back when the printers are set up again.
  errorPrinter->get_ref();
  errorPrinter->catalog("varn.cat", dprintf_command(), 0);
  errorPrinter->setLabel(prefix.c_str());
  if (!file_default) Printer::setDefPrinter(errorPrinter);
}

}  // namespace vexa
