// ConfigBuffers: the six configuration buffers of the shared-memory
// segment: the stanzas of one kind each, in the segment's order.
// Input:  the objects of a configuration read (ConfigObjects).
// Action: prepareShmBuffers() writes each kind into its own buffer of XDR
//         items: the routing word, then for each stanza a string element
//         with its name followed by the stanza's values (the default stanza
//         first when the kind has one), then an integer element -1.
//         readShmBuffers() builds the objects back from the buffers without
//         parsing any text. The cluster buffer carries the cluster object:
//         its global values, its adapters, regions and machines.
// Caveat: both sides must be the same build of the keyword tables:
//         schemaStamp() names that build and the segment records it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/config/ConfigObjects.h"

enum config_buf_index_t {
  CLASSLIST_BUFFER_INDEX = 0,
  USERLIST_BUFFER_INDEX = 1,
  GROUPLIST_BUFFER_INDEX = 2,
  MCLUSTERLIST_BUFFER_INDEX = 3,
  MACHINE_GROUPLIST_BUFFER_INDEX = 4,
  CLUSTERLIST_BUFFER_INDEX = 5,
  SHM_CONFIG_BUFFER_COUNT = 6,
  NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX = 6,
  EXPANDABLE_CONFIG_STRING_BUFFER_INDEX = 7,
  RAW_CONFIG_BUFFER_COUNT = 8,
  MAX_CONFIG_BUFFER_COUNT = 9,
};

namespace config_buffers {

// Routing words: configurator to buffer, with the command in the low bits.
constexpr uint32_t kShmRouting = 0xDA000073u;  // ShmCmd (115)
constexpr uint32_t kRawRouting = 0xDA00004Fu;  // RawCfgCmd (79)

// The stanza type of each buffer, in index order.
int bufferType(int index);
// Names the keyword tables and the buffer format of this build.
uint64_t schemaStamp();

// The six buffers of `h`; throws VnError when a stanza cannot be written.
std::vector<std::string> prepareShmBuffers(const ConfigObjects& h, uint32_t routing = kShmRouting);
// Fills `h` (empty) from the six buffers; throws VnError naming the buffer
// when one is cut or holds something else.
void readShmBuffers(const std::vector<std::string_view>& buffers, ConfigObjects& h,
                    uint32_t routing = kShmRouting);

// The eight raw buffers of `h`, routed with kRawRouting: the six of the
// segment, then the configuration strings (the global keywords as
// "KEYWORD = value" texts) whose values name no other value (buffer 6) and
// those that do, "$(...)" (buffer 7).  Throws VnError.
std::vector<std::string> prepareRawBuffers(const ConfigObjects& h,
                                           const std::vector<std::pair<std::string, std::string>>& globals);
// Fills `h` (empty) from the eight raw buffers and answers the strings of
// buffers 6 and 7; throws VnError naming the buffer that does not decode.
void readRawBuffers(const std::vector<std::string>& buffers, ConfigObjects& h, std::vector<std::string>& strings);

}  // namespace config_buffers
