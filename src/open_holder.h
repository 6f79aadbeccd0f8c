// The node lookup's search for a process holding a file (not installed), for
// the library's other holders: a process, other than this one, with a
// descriptor open on `file` (its st_dev and st_ino; a socket's come from
// sockfs), as /proc shows it. Absent when none can be seen.
#ifndef ENTTECDMXUSB_OPEN_HOLDER_H
#define ENTTECDMXUSB_OPEN_HOLDER_H

#include <optional>

#include <sys/stat.h>

#include <enttec/discovery.h>

namespace enttec {

std::optional<NodeHolder> FindOpenHolder(const struct stat& file);

}  // namespace enttec

#endif
