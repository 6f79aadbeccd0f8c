// Who holds a file, as /proc shows it (not installed): the process that owns
// a lock on it, or another process, not this one, with a descriptor open on
// it (its st_dev and st_ino; a socket's come from sockfs). Absent when none
// can be seen (a process of another user or namespace may hold it unseen).
#ifndef ENTTECDMXUSB_OPEN_HOLDER_H
#define ENTTECDMXUSB_OPEN_HOLDER_H

#include <optional>
#include <string>

#include <sys/stat.h>

namespace enttec {

struct ProcessHolder {
    int pid = 0;
    std::string name;  // its command name (/proc/PID/comm); empty when unreadable
};

std::optional<ProcessHolder> FindLockHolder(const struct stat& file);
std::optional<ProcessHolder> FindOpenHolder(const struct stat& file);

}  // namespace enttec

#endif
