// VnAdapterConfig: what a daemon learns of its own machine's adapters (the
// harvest) and whether they changed since.
// Input:  the machine's adapters from its stanzas; the system's network
//         interfaces (by adapter name); for switch adapters the switch
//         network services' answer (SWITCH_NETWORK_SERVICES: a file of lines
//         "<adapter name> <window id>...").
// Action: buildLocalAdapters keeps the adapter objects the machine had
//         before for the stanzas that are still configured (their run-time
//         state, bad windows included, stays with them), fills a plain
//         adapter's address and netmask from its interface when the stanza
//         gives none, and gives each switch adapter the windows the network
//         services name (none, and not connected, when they cannot be
//         asked or do not name it).  evaluateDynamicAdapters looks again and
//         answers the result bits: DO_RECONFIG when what it sees differs
//         from the last harvest, GHWR_FAILURE while the network services
//         cannot be asked, IOCTL_FAILURE when the interfaces cannot be read.
// Caveat: the system is asked with no lock held; the machine's adapter
//         list changes only under the lock the caller names, which the
//         caller takes after the machine's own lock (the harvest marks the
//         machine changed only once it has released the list's lock).  With
//         `ioctl_only` the network services are not asked.
#pragma once

#include <shared_mutex>

class VnConfig;
class VnMachine;

enum AdapterStatusEvalRetCodes {
  EVAL_DYNAMIC_ADAPTERS_SUCCESS = 0,
  EVAL_DYNAMIC_ADAPTERS_GENERAL_FAILURE = 1,
  EVAL_DYNAMIC_ADAPTERS_IOCTL_FAILURE = 2,
  EVAL_DYNAMIC_ADAPTERS_GHWR_FAILURE = 4,
  EVAL_DYNAMIC_ADAPTERS_DO_RECONFIG = 8,
};

class VnAdapterConfig {
 public:
  // The harvest for `local` (its adapter list guarded by `list_lock`);
  // 0, or non-zero when the interfaces or the network services could not
  // be asked (the adapters are then set up with what is known).
  static int buildLocalAdapters(VnConfig* config, bool ioctl_only, VnMachine* local,
                                std::shared_mutex* list_lock);
  // The result bits above, against the last harvest (0 before any).
  static int evaluateDynamicAdapters(bool ioctl_only);
  // Forgets the last harvest and the adapters it kept (tests, shutdown).
  static void reset();
};
