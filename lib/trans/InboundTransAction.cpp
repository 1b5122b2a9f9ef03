// InboundTransAction: defaults and acknowledgement records.
#include "lib/trans/InboundTransAction.h"

#include "lib/net/VnStream.h"

InboundTransAction::InboundTransAction(VnStream* s, Machine* m)
    : TransAction(1), stream(s), machine(m), param(nullptr) {
  // Copies the identity that is current at construction, so later changes to it do not reach this
  // transaction; with none, identity_ stays as default constructed.
  if (const PeerIdentity* id = fwork::currentIdentity()) identity_ = *id;
}

InboundTransAction::~InboundTransAction() = default;

int InboundTransAction::commandFilter() { return 0; }

int InboundTransAction::validateFailure() {
  // Non-zero status keeps CommandDriver from counting this as a failed transaction.
  status = 1;
  return 1;
}

int InboundTransAction::enableRoute(Element*) { return 1; }

unsigned InboundTransAction::routeFlag() {
  return stream ? stream->routeFlag() : 0;
}

int InboundTransAction::send_ack(int ack) {
  if (!stream) return 0;
  stream->encode();
  int rc = stream->routeInt(ack) ? 1 : 0;
  // A failed route returns 0 before the record is ended.
  if (!rc) return rc;
  return stream->endofrecord(1);
}

VnUserCommand::VnUserCommand(VnStream* s, Machine* m) : InboundTransAction(s, m) {
  CmdUser = identity().user;
}

VnUserCommand::~VnUserCommand() = default;
