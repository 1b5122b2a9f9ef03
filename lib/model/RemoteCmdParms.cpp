// RemoteCmdParms: the bounds of relay fields a peer sent.
#include "lib/model/RemoteCmdParms.h"

#include "lib/log/dprintfx.h"

// Tests the texts first and then the two numbers, logging and returning 0 at the first breach. A
// text of exactly kMaxText bytes still passes.
int RemoteCmdParms::verify_content() {
  for (const string* s : {&orig_cluster_name, &remote_cluster, &orig_host_name, &target_host, &local_outbound_schedd,
                          &remote_inbound_schedd, &orig_user_name, &spare1, &spare2}) {
    if (s->length() > kMaxText) {
      dprintfx(D_ALWAYS, "%s: a text longer than %d bytes; record refused.\n", "RemoteCmdParms", kMaxText);
      return 0;
    }
  }
  // Both numbers accept -1, their default when nothing was set; port 65536 is refused.
  if (socket_port < -1 || socket_port > 65535 || orig_cmd < -1 || orig_cmd > 0xFFFFFF) {
    dprintfx(D_ALWAYS, "%s: a port of %d or a command of %d; record refused.\n", "RemoteCmdParms", socket_port,
             orig_cmd);
    return 0;
  }
  return 1;
}
