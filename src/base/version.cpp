/*
 * Returns the version compiled into the library, whichever header a caller uses.
 */
#include <enttec/version.h>

namespace enttec {

const char* LibraryVersion() { return ENTTEC_LIBRARY_VERSION; }

}  // namespace enttec
