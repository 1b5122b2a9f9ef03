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
// Caveat: the counts and texts are bounded; the first fault ends the
//         decoding (the entries before it stay applied) and is described in
//         `error`.
#pragma once

#include <functional>
#include <string>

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

}  // namespace forwarded
