// SysfsFile: small readers for the kernel's sysfs and proc trees, shared by
// the processor inventories.
// Input:  kernel paths ("/sys/devices/system/cpu/cpu3/online"); every path is
//         mapped through KernelRoot, so tests point them at a fixture tree.
// Action: reads the first line of a file through a fixed small buffer, lists
//         a directory, recognises "cpuN" and "nodeN" entries.
// Caveat: results carry errno so callers can log the texts they own.
#pragma once

#include <string>
#include <vector>


namespace SysfsFile {

enum class Read { Ok, OpenFailed, ReadFailed };

// Reads at most bufsize - 1 bytes of the file and keeps the first line.
Read firstLine(const std::string& kernel_path, int bufsize, std::string& line, int& err);

// Entry names of a directory (without "." and ".."); false when it cannot be
// opened (err set).
bool list(const std::string& kernel_dir, std::vector<std::string>& names, int& err);

// True when the text is a whole decimal number (an optional sign, then
// digits only).
bool isint(const std::string& text);

// "cpuN": the name contains "cpu" and the text after its first three
// characters is a whole number; N returned through num.
bool cpuEntry(const std::string& name, int& num);

// "nodeN": likewise with "node" and four characters.
bool nodeEntry(const std::string& name, int& num);

// Entries of a directory that are CPU (resp. node) entries, as numbers in
// ascending order.  false when the directory cannot be opened.
bool cpuNumbers(const std::string& kernel_dir, std::vector<int>& cpus, int& err);
bool nodeNumbers(const std::string& kernel_dir, std::vector<int>& nodes, int& err);

}  // namespace SysfsFile

