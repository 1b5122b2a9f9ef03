// ForwardedMachines: the layout of a forward of machine information
// (command 228) between the managers: for each machine group its name, the
// group object and the count of machines that follow, then each machine
// (its type, its name first, then its values); the text "END" closes it.
// Input:  a decode stream over a forward's buffer, routing word set by the
//         caller to what the encoder used.
// Action: decode() reads the entries in order and hands each machine to the
//         caller's apply with the stream standing at the machine's values
//         after its name; apply must read them (into a machine of its own or
//         a scratch one) and answer whether they decoded.
//         encodeGroup() writes one group's entry, as both managers send it.
// Caveat: the counts and texts are bounded; the first fault ends the
//         decoding (the entries before it stay applied) and is described in
//         `error`.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/log/DebugFlags.h"
#include "lib/log/dprintfx.h"
#include "lib/model/Element.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/net/VnStream.h"

namespace forwarded {

constexpr int kMaxMachinesPerGroup = 1 << 16;
constexpr unsigned kMaxNameBytes = 1024;

using ApplyMachine = std::function<bool(const std::string& group, const std::string& machine, VnStream& in)>;

// True when "END" was reached.
bool decode(VnStream& in, const ApplyMachine& apply, std::string& error);

// Reads a machine's values (after its name) into a scratch machine that is
// dropped again: the reader stays in step with the entries that follow.
bool skipMachineValues(VnStream& in);

// One group's entry: the name of `group`, the group object, the count of
// `sent`, then each machine of `sent` under a `Lock` of its own (labelled
// `who`), whose change bits are cleared once it is written.  False at the
// first fault, logged.
template <class Lock, class M>
bool encodeGroup(VnStream& out, VnMachineGroup& group, const std::vector<M*>& sent, const char* who) {
  string name = group._name;
  if (!out.route(name)) {
    dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer machine group name.\n");
    return false;
  }
  dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Buffer machine group name %s success.\n", name.c_str());
  int n = static_cast<int>(sent.size());
  bool ok = Element::route_encode(out, &group) && out.route(n);
  for (size_t i = 0; ok && i < sent.size(); ++i) {
    Lock hold(sent[i], who);
    ok = Element::route_encode(out, sent[i]);
    if (ok) sent[i]->resetChangeBits();
  }
  if (!ok) dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to buffer VnMachineGroup.\n");
  return ok;
}

}  // namespace forwarded
