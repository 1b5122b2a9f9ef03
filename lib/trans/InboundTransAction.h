// InboundTransAction: a request a daemon received on a connection.
// Input:  the connection's stream and peer machine (never null), from the
//         listener through CommandDriver<T>::run.
// Action: the defaults every inbound class inherits: accept (commandFilter 0),
//         validateFailure marks success, every element routed, the routing
//         word the receiver set on the stream; acknowledgement records.
// Caveat: the peer's user and host are the ones its credential proved
//         (identity()), never what the request says of itself.
#pragma once

#include <string>

#include "lib/thread/ControlLock.h"
#include "lib/trans/TransAction.h"

class VnStream;
class Machine;

class InboundTransAction : public TransAction {
 public:
  InboundTransAction(VnStream* stream, Machine* machine);

  void setParm(void* p) { param = p; }
  virtual int commandFilter();
  // The sender failed the rule of the command's row (the transaction never
  // runs): a class that explains its refusal in a line of its own logs it
  // here.
  virtual void senderRefused() {}
  virtual int validateFailure();
  int enableRoute(Element* e) override;
  unsigned routeFlag() override;

  // One int alone in a record, flushed at once.
  int send_ack(int ack);
  int send_ack() { return send_ack(1); }

  // The authenticated sender of this connection.
  const PeerIdentity& identity() const { return identity_; }

  VnStream* stream;
  Machine* machine;
  void* param;

 protected:
  ~InboundTransAction() override;

 private:
  PeerIdentity identity_;
};

// A command from a user: `CmdUser` is the authenticated user of the
// connection.
class VnUserCommand : public InboundTransAction {
 public:
  VnUserCommand(VnStream* stream, Machine* machine);
  std::string CmdUser;

 protected:
  ~VnUserCommand() override;
};
