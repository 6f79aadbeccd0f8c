// The library's version, for programs that print what they run with.
#ifndef ENTTECDMXUSB_VERSION_H
#define ENTTECDMXUSB_VERSION_H

namespace enttec {

// "MAJOR.MINOR.PATCH" of the library linked in (the CMake project's version
// when it was built), which may differ from that of the headers compiled
// against when the library is shared.
const char* LibraryVersion();

}  // namespace enttec

#endif
