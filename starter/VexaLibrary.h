// VexaLibrary: the checkpoint/restart component's library and the printers
// of a process that works with the component.
// Input:  the library at libvexa_name (a test names another file).
// Action: loadVexaLibrary opens it and resolves its four entry points, in
//         order, throwing a VnError with the loader's text when it cannot be
//         opened or an entry point is missing (the entry points after it are
//         not resolved; the library stays open); closeVexaLibrary unloads
//         it.  setupPrinters makes a standard-error printer (and, with
//         VN_VEXA_LOG, a file printer that becomes the default).
// Caveat: the calling conventions of the entry points are the component's;
//         only their addresses are kept here.
#pragma once

class Printer;

namespace vexa {

extern const char* libvexa_name;
extern void* libvexa_handle;
extern void* vexa_checkpoint_p;
extern void* vexa_migrate_p;
extern void* vexa_resume_p;
extern void* vexa_halt_p;
extern Printer* errorPrinter;

void loadVexaLibrary(const char* path = nullptr);
void closeVexaLibrary();
void setupPrinters();

}  // namespace vexa
