/*
 * Sends a control request to the master daemon of a host and holds the administrator check and the
 * configuration session that the command classes build on. AdminSession obtains the configuration
 * and gives its handle back when destroyed. ControlCommand takes the master's path from it,
 * verifyConfig tests the local preconditions, and sendTransaction makes one bounded exchange,
 * leaving the daemon's answer in result_code or a text in error.
 */
#include "lib/ui/ControlCommand.h"

#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "lib/model/CtlParms.h"
#include "lib/model/Element.h"
#include "lib/net/ConnectionStart.h"
#include "lib/net/VnSocket.h"
#include "lib/net/VnStream.h"
#include "lib/trans/AllCommands.h"
#include "lib/ui/VnrApi.h"

namespace {

constexpr int kConnectMs = 10000;

}  // namespace

// Goes by the real user id, so a set-user-id program is judged by who started it. The match is
// exact and case-sensitive, and a user without a password entry is refused.
bool callerIsAdministrator(const VnCluster* cluster) {
  if (!cluster) return false;
  struct passwd* pw = ::getpwuid(::getuid());
  if (!pw) return false;
  for (int i = 0; i < cluster->admin_list.count; ++i)
    if (std::string(pw->pw_name) == cluster->admin_list.rep[i].c_str()) return true;
  return false;
}

AdminSession::AdminSession() {
  VnError* e = nullptr;
  // config_ is assigned only on success, while the error object is deleted either way; deleting
  // null does nothing.
  if (vnr_init_resmgr(VNR_API_VERSION, &handle_, &e) == 0) config_ = ResourceManagerApiProcess::theConfig;
  delete e;
}

AdminSession::~AdminSession() {
  VnError* e = nullptr;
  if (handle_) vnr_free_resmgr(&handle_, &e);
  delete e;
}

ControlCommand::ControlCommand(const char* name) : myName(name ? name : "") {
  my_hostname = VnSocket::localHostName();
  if (VnCluster* c = cluster()) master_path = c->master_executable.c_str();
}

int ControlCommand::verifyConfig() {
  VnCluster* c = cluster();
  if (!c) return -1;
  if (c->admin_list.count == 0) return -2;
  // Tested before the caller's rights, so an unusable master executable gives -8 even to someone
  // who is not an administrator.
  if (master_path.empty() || ::access(master_path.c_str(), X_OK) != 0) return -8;
  if (!callerIsAdministrator(c)) return -3;
  return 0;
}

// A result of 1 means only that an acknowledgement arrived; the verdict is in result_code. On a
// result of 0 result_code is 0 too, so look at the return value first.
int ControlCommand::sendTransaction(CtlParms& parms, const std::string& host) {
  result_code = 0;
  error.clear();
  VnCluster* c = cluster();
  if (!c) {
    error = "no configuration";
    return 0;
  }
  int read_ms = c->client_timeout > 0 && c->client_timeout < 3600 ? c->client_timeout * 1000 : 30000;
  std::unique_ptr<VnStream> s(connstart::open(host, c->master_stream_port, ControlCmd, kConnectMs, read_ms, error));
  if (!s) return 0;
  // Written into the caller's object, replacing any uid set there, and needed before the encoding
  // below.
  parms.uid = static_cast<int>(::getuid());
  s->encode();
  if (!Element::route_encode(*s, &parms) || !s->endofrecord(1)) {
    error = "the request could not be sent";
    return 0;
  }
  s->decode();
  int ack = 0;
  if (!s->route(ack)) {
    error = "no acknowledgement came";
    return 0;
  }
  // The daemon's -1 becomes -3, the code verifyConfig uses for a caller who is no administrator;
  // other values pass unchanged.
  result_code = ack == -1 ? -3 : ack;
  return 1;
}
