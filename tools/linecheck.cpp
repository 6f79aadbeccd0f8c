// Checks that an Enttec OPEN DMX USB node can be opened and set up.
#include "dmxcheck.h"

int main(int argc, char** argv) { return dmxcheck(OPEN_DMX_USB, argc, argv); }
