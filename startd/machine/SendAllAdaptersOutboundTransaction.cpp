// SendAllAdaptersOutboundTransaction: the full adapter list (see header).
#include "startd/machine/SendAllAdaptersOutboundTransaction.h"

#include "lib/trans/AllCommands.h"
#include "lib/thread/ControlLock.h"
#include "lib/net/RouteDaemon.h"
#include "lib/log/dprintfx.h"
#include "lib/model/VN_Type.h"

namespace startd {

namespace {
}  // namespace

const char* adapterConnectionStateText(int state) {
  switch (state) {
    case 0: return "READY";
    case 1: return "ErrNotConnected";
    case 2: return "ErrNotInitialized";
    case 3:
    case 4: return "ErrNTBL";
    case 5:
    case 12: return "ErrAdapter";
    case 7: return "ErrPerm";
    case 8: return "ErrGHWR";
    case 11:
    case 20: return "ErrDown";
    case 14: return "ErrType";
    case 15: return "ErrNTBLVersion";
    case 16: return "NOT READY";
    case 17:
    case 18: return "ErrYMK";
    case 19: return "ErrYMKVersion";
    case 21: return "ErrNotConfigured";
    case 6:
    case 9:
    case 10:
    case 13: return "ErrInternal";
    default: return state >= 22 ? "NOT READY" : "ErrInternal";
  }
}

SendAllAdaptersOutboundTransaction::SendAllAdaptersOutboundTransaction(unsigned int dest, StartdMachine& machine)
    : OutboundTransAction(SendAllAdapters, SockStream), buf_stream(data, XDR_ENCODE), my_dest(dest) {
  retry_count = 0;
  retry_max = 3;
  origin = VN_XactStartd;
  destination = static_cast<int>(dest);
  daemonName = destinationName();
  dprintfx(D_DAEMON, "SendAllAdapters: Preparing machine object buffer with adapter list.\n");
  std::string host = machine.name.c_str();
  auto trace = [&host](VnAdapter& a) {
    if (!default_printer_flag_is_set(0x20000)) return;
    dprintfx(D_ADAPTER,
             "HB: Sending adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t connection state(%s)\n",
             host.c_str(), a.adapter_name.c_str(), a.interface_address.c_str(), a.interface_netmask.c_str(),
             adapterConnectionStateText(a.connectionState()));
  };
  buf_stream.routeFlag(origin, destination, SendAllAdapters);
  buf_stream.encode();
  if (machine.routeWhole(buf_stream, trace)) {
    buf_stream.xdrbuf_flush();
    built_ = true;
  } else {
    dprintfx(D_ALWAYS, "SendAllAdapters: Failed to buffer machine context.\n");
  }
  buf_stream.clearRouteFlag();
}

SendAllAdaptersOutboundTransaction::~SendAllAdaptersOutboundTransaction() = default;

const char* SendAllAdaptersOutboundTransaction::destinationName() const {
  if (my_dest == VN_XactRegMgr) return "Region Manager";
  if (my_dest == VN_XactResd) return "Resource Manager";
  return "Central Manager";
}

void SendAllAdaptersOutboundTransaction::set_thread_control() { fwork::loseControl(); }

void SendAllAdaptersOutboundTransaction::do_command() {
  if (!built_ || !stream) {
    status = 0;
    return;
  }
  dprintfx(D_DAEMON, "SendAllAdapters: Sending machine object buffer with adapter list to %s.\n",
           daemonName.c_str());
  stream->encode();
  status = stream->route(data);
  if (!status) {
    dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send machine's adapter list to %s.\n", daemonName.c_str());
    return;
  }
  status = stream->endofrecord(1);
  if (!status) dprintfx(D_ALWAYS, "SendAllAdapters: Failed to send endofrecord to %s.\n", daemonName.c_str());
}

int SendAllAdaptersOutboundTransaction::reInit(int) {
  if (built_ && retry_count < retry_max) {
    ++retry_count;
    return RETRY;
  }
  return DEQUEUE;
}

}  // namespace startd
