// ClusterKeywords: the keyword tables of the configuration: the global
// keywords (VnCluster) and the keywords of each stanza type.
// Input:  none; the tables are constant.
// Action: one entry per keyword: its name in the file, its kind, the member
//         it fills and its default. To add a keyword, add a row here and
//         the member to the class.
// Caveat: defaults may hold $(KEYWORD) references to other keywords.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/model/VnAdapter.h"
#include "lib/model/VnClass.h"
#include "lib/model/VnCluster.h"
#include "lib/model/VnMCluster.h"
#include "lib/model/VnMachine.h"
#include "lib/model/VnMachineGroup.h"
#include "lib/model/VnRegion.h"
#include "lib/model/VnUser.h"
#include "lib/config/ConfigKeyword.h"

const std::vector<ConfigKeyword<VnCluster>>& clusterKeywords();
// Upper-cased global keyword -> default text, for $(KEYWORD) references to
// keywords the file does not set.
const std::map<std::string, std::string>& clusterKeywordDefaults();

const std::vector<ConfigKeyword<VnMachine>>& machineKeywords();
const std::vector<ConfigKeyword<VnClass>>& classKeywords();
const std::vector<ConfigKeyword<VnUser>>& userKeywords();
const std::vector<ConfigKeyword<VnGroup>>& groupKeywords();
const std::vector<ConfigKeyword<VnAdapter>>& adapterKeywords();
const std::vector<ConfigKeyword<VnRegion>>& regionKeywords();
const std::vector<ConfigKeyword<VnMachineGroup>>& machineGroupKeywords();
const std::vector<ConfigKeyword<VnMCluster>>& mclusterKeywords();
