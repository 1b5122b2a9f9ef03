// CtlParms: receiving the parameters of a control request.
#include "lib/model/CtlParms.h"

#include <cstring>

#include "lib/log/dprintfx.h"
#include "lib/net/VnStream.h"

CtlParms* CtlParms::receive(VnStream& stream, const char* who, const char* what) {
  stream.decode();
  Element* e = nullptr;
  bool ok = Element::route_decode(stream, e) && e;
  auto* parms = ok ? dynamic_cast<CtlParms*>(e) : nullptr;
  if (!parms) {
    if (e) Element::discard(e);
    dprintfx(D_ALWAYS, "%s: Cannot receive %s parameters, command not executed.\n", who, what);
    return nullptr;
  }
  stream.skiprecord();
  return parms;
}

namespace {

bool same(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

}  // namespace

int CtlParms::setResmgrCtlParms(int argc, char** argv, int optind) {
  if (optind >= argc || !argv[optind]) return -1;
  const char* key = argv[optind];
  char** rest = argv + optind + 1;
  const int more = argc - optind - 1;
  const char* next = more > 0 ? rest[0] : nullptr;
  auto words = [&](int from) {
    for (int i = from; i < more; ++i) command_list.insert(string(rest[i]));
  };
  struct Plain {
    const char* word;
    CtlType type;
  };
  static const Plain plain[] = {{"stop", SHUTDOWN},  {"recycle", RECYCLE}, {"reconfig", REREAD_CONFIG},
                                {"flush", FLUSH},    {"suspend", SUSPEND}, {"version", VERSION},
                                {"ckconfig", CKCONFIG}, {"rmshm", RMSHM}};
  for (const Plain& p : plain)
    if (same(key, p.word)) {
      if (more > 0) return -1;
      ctl_type = p.type;
      return 0;
    }
  if (same(key, "start")) {
    if (more == 0) ctl_type = BOOT;
    else if (more == 1 && same(next, "drained")) ctl_type = BOOTDRAINED;
    else return -1;
    return 0;
  }
  if (same(key, "drain") || same(key, "resume")) {
    const bool drain = key[0] == 'd';
    if (more == 0) {
      ctl_type = drain ? DRAIN : RESUME;
    } else if (same(next, "jobmgr") || same(next, "schedd")) {
      if (more > 1) return -1;
      ctl_type = drain ? DRAINSCHEDD : RESUMESCHEDD;
    } else if (same(next, "startd")) {
      if (more == 1) {
        ctl_type = drain ? DRAINSTARTD : RESUMESTARTD;
      } else if (same(rest[1], "class") && more > 2) {
        ctl_type = drain ? DRAINCLASS : RESUMECLASS;
        words(2);
      } else {
        return -1;
      }
    } else {
      return -1;
    }
    return 0;
  }
  if (same(key, "capture")) {
    if (more == 0 || !next || !*next) return -2;
    if (more > 1) return -1;
    ctl_type = CAPTURE;
    words(0);
    return 0;
  }
  if (same(key, "dumplogs")) {
    if (more == 0 || same(next, "buffer")) ctl_type = DUMPLOGS;
    else if (same(next, "locks")) ctl_type = DUMPLOCKS;
    else return -3;
    return more > 1 ? -3 : 0;
  }
  if (same(key, "purge") || same(key, "purgeschedd")) {
    if (more == 0) return -1;
    ctl_type = key[5] == '\0' ? PURGE : PURGESCHEDD;
    words(0);
    return 0;
  }
  return -1;
}
