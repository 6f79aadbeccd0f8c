#include "dmx_stream.h"
