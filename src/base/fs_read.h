// Small readers of /sys and /proc files and folders (not installed).
#ifndef ENTTECDMXUSB_FS_READ_H
#define ENTTECDMXUSB_FS_READ_H

#include <optional>
#include <string>
#include <vector>

namespace enttec {

// A sysfs or procfs attribute without the newline the kernel ends it with;
// absent when the file cannot be read or holds nothing.
std::optional<std::string> ReadAttribute(const std::string& path);
// The names in a folder, "." and ".." left out, in no order; empty when it
// cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir);
// Natural order: runs of digits compare by value, so ttyUSB2 < ttyUSB10.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace enttec

#endif
