// VnrConfig: the cluster configuration held in the configuration database.
// Input:  an open configuration database; configuration files to load;
//         keyword changes and displays for machines ("default": the
//         cluster-wide keywords).
// Action: loadFiles() parses the files (every one must parse) and replaces
//         the database's configuration with their keywords and stanzas in
//         one transaction; configText() rebuilds the configuration file's
//         text from the rows, which the configuration file reader reads as
//         it reads a file; changeKeywords() and displayKeywords() are the
//         command's keyword operations.
// Caveat: the rows refuse line breaks and "#", so no value can add a line
//         or a stanza to the rebuilt text.  Answers 0 or a negative code
//         (-2: a database operation failed; -3: configuration errors) with
//         the reason in `error`.
#pragma once

#include <string>
#include <vector>

#include "lib/store/VnDatabase.h"

class ConfigFile;

namespace vnrcfg {

// Stanza type and name of the cluster-wide keywords.
inline const char* const kClusterType = "cluster";

int loadFiles(vndb::VnDatabase& db, const std::vector<std::string>& files, std::string* error);
int configText(vndb::VnDatabase& db, std::string& text, std::string* error);
// Parses the configuration held in the database `dsn` (the master file's
// VarnDB) into `file`; throws VnError naming `master_file` when the database
// cannot be read or its text does not parse.
// items: "keyword=value" texts; hosts: machine names or "default".
int changeKeywords(vndb::VnDatabase& db, const std::vector<std::string>& items,
                   const std::vector<std::string>& hosts, std::string* error);
// Appends "host:keyword=value" per host and keyword; "NULL" for a value not
// set; a machine without its own value shows the default's as "#default#v".
int displayKeywords(vndb::VnDatabase& db, const std::vector<std::string>& keywords,
                    const std::vector<std::string>& hosts, std::vector<std::string>& results,
                    std::string* error);

void parseDatabase(const std::string& dsn, const std::string& master_file, ::ConfigFile& file);

}  // namespace vnrcfg
