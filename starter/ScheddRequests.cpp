// ScheddRequests: see ScheddRequests.h.
#include "starter/ScheddRequests.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/log/LogText.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Credential.h"
#include "lib/model/Element.h"
#include "lib/model/VN_Type.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/NetFile.h"
#include "lib/net/VnStream.h"
#include "lib/process/NetProcess.h"
#include "lib/thread/Thread.h"
#include "lib/trans/AllCommands.h"
#include "starter/KeptStream.h"
#include "starter/Starter.h"
#include "starter/TextFormat.h"

namespace starter {

ScheddRequest::ScheddRequest(int command, std::string id)
    : OutboundTransAction(command, SockStream), step_id(std::move(id)) {
  retry_count = 0;
  retry_max = 3;
}

int ScheddRequest::reInit(int) {
  if (final_failure) return DEQUEUE;
  ++retry_count;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", step_id.c_str(),
           transaction_name(command), retry_count);
  return retry_count <= retry_max ? RETRY : DEQUEUE;
}

namespace {
// The connection the last request left open (a step's requests go to its
// job's daemon one after another).  Never destroyed: it ends with the
// program.
KeptStream& keptToSchedd() {
  static KeptStream* kept = new KeptStream();
  return *kept;
}
}  // namespace

int runToSchedd(const std::string& host, int port, ScheddRequest* t, const char* peer) {
  int delay_ms = 250;
  t->get_ref("runToSchedd");
  // The daemon and the user the connection's start proved.
  const std::string to = host + ":" + std::to_string(port) + ":" + std::to_string(geteuid());
  int rc = 1;
  for (int attempt = 1;; ++attempt) {
    std::string why;
    VnStream* s = nullptr;
    bool reused = false;
    if (!host.empty() && port > 0 && (s = keptToSchedd().take(to)) != nullptr) {
      reused = true;
      dprintfx(D_FULLDEBUG, "%s %s goes on the kept connection to %s.\n", t->step_id.c_str(),
               transaction_name(t->command), peer);
      // The start goes out with the request's first record.
      if (!connstart::sendNext(*s, t->command, why, false)) {
        delete s;
        s = nullptr;
        reused = false;
      }
    }
    if (!s && !host.empty() && port > 0) s = connstart::open(host, port, t->command, 10000, 30000, why, "", true);
    bool ok = false;
    if (s) {
      s->routeFlag(t->routeFlag());
      t->status = 1;
      ok = t->executeCommand(s) != 0;
      // The transaction took the global control lock; the serving threads
      // need it back.
      Thread::loseControl();
      // Kept once the request left its input at a record's start and its
      // output with the daemon.
      if (ok && s->finishInputRecord() && s->flush() && !s->failed() && s->isEnabled())
        keptToSchedd().keep(s, to);
      else
        delete s;
    } else {
      dprintfx(D_ALWAYS, "%s Cannot reach %s on %s port %d: %s\n", t->step_id.c_str(), peer,
               escapeForLog(host).c_str(), port, why.c_str());
    }
    if (ok) {
      rc = 0;
      break;
    }
    // The daemon may have closed the kept connection just as it was used:
    // the request goes again at once on a new one, and only that one
    // counts.
    if (reused && !t->final_failure) {
      --attempt;
      continue;
    }
    if (t->reInit(attempt) != OutboundTransAction::RETRY) {
      dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", t->step_id.c_str(),
               transaction_name(t->command), ("port " + std::to_string(port)).c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(delay_ms * 2, 4000);
  }
  t->rel_ref("runToSchedd");
  return rc;
}

// ---------------------------------------------------------------- 59

GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(std::string id, std::string dir,
                                                                   std::string name, uid_t u, gid_t g,
                                                                   std::string* m)
    : ScheddRequest(SendExecutableCmd, std::move(id)),
      run_dir(std::move(dir)),
      exec_name(std::move(name)),
      uid(u),
      gid(g),
      msg(m) {}

namespace {

const char* progName() {
  Starter* st = Starter::theStarter;
  return st ? st->program_name.c_str() : "Varn_starter";
}

// A new file of the owner's for the bytes, beside the name it gets.
int openPart(const std::string& path, uid_t uid) {
  if (NetProcess::setEuid(static_cast<unsigned>(uid)) != 0) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0775);
  if (fd < 0 && errno == EEXIST) {
    // Left by a starter that died while it received: it is ours to remove.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0775);
  }
  int e = errno;
  NetProcess::unsetEuid();
  errno = e;
  return fd;
}

}  // namespace

void GetExecutableOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", sid);
  stream->encode();
  string id(step_id.c_str());
  if (!stream->route(id) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->decode();
  int found = 0;
  if (!stream->route(found) || !stream->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  if (found != 1) {
    dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", sid, sid);
    final_failure = true;
    status = 0;
    return;
  }
  std::string base = exec_name.substr(exec_name.rfind('/') + 1);
  const std::string part = run_dir + "/." + base + "." + std::to_string(getpid()) + ".part";
  int fd = openPart(part, uid);
  if (fd < 0) {
    int e = errno;
    if (msg)
      *msg = starter_text::fmt("%s: Cannot open file %s in mode %o. errno=%d [%s]\n", progName(),
                 part.c_str(), O_WRONLY | O_CREAT, e, std::strerror(e));
    open_failure = 1;
    final_failure = true;
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", sid, part.c_str());
  NetFile file(exec_name, fd, *stream);
  bool ok = file.receive() > 0;
  if (!ok) dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", sid, errno);
  // The owner's file, runnable by its owner whatever the umask left.
  if (ok && (::fchown(fd, uid, gid) != 0 || ::fchmod(fd, 0775) != 0)) {
    int e = errno;
    if (msg)
      *msg = starter_text::fmt("%s: Cannot set the owner and mode of %s. errno=%d [%s]\n", progName(),
                 part.c_str(), e, std::strerror(e));
    final_failure = true;
    ok = false;
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(part.c_str(), exec_name.c_str()) != 0) {
    int e = errno;
    if (msg)
      *msg = starter_text::fmt("%s: Cannot rename %s to %s. errno=%d [%s]\n", progName(), part.c_str(),
                 exec_name.c_str(), e, std::strerror(e));
    final_failure = true;
    ok = false;
  }
  if (!ok) {
    ::unlink(part.c_str());
    status = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Received executable file, received %s bytes.\n", sid,
           std::to_string(file.bytesMoved()).c_str());
  stream->skiprecord();
  status = 1;
}

// ---------------------------------------------------------------- 81

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(std::string id)
    : ScheddRequest(SendCredentialsCmd, std::move(id)) {}

GetCredentialsOutboundTransaction::~GetCredentialsOutboundTransaction() {
  if (credential) credential->rel_ref("GetCredentialsOutboundTransaction");
}

void GetCredentialsOutboundTransaction::do_command() {
  const char* sid = step_id.c_str();
  dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", sid);
  stream->encode();
  string id(step_id.c_str());
  if (!stream->route(id) || !stream->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n", sid, errno);
    status = 0;
    return;
  }
  stream->decode();
  Element* e = nullptr;
  if (!Element::route_decode(*stream, e) || !e || e->sub_type() != VN_CredentialType) {
    dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", sid, errno);
    Element::discard(e);
    status = 0;
    return;
  }
  stream->skiprecord();
  if (credential) credential->rel_ref("GetCredentialsOutboundTransaction");
  credential = static_cast<Credential*>(e);
  credential->get_ref("GetCredentialsOutboundTransaction");
  dprintfx(D_FULLDEBUG, "%s Received credentials.\n", sid);
  status = 1;
}

}  // namespace starter
