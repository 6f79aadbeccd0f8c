// Checks for an Enttec DMX USB PRO on the device node given and prints its
// configuration.
#include "dmxcheck.h"

int main(int argc, char** argv) { return dmxcheck(DMX_USB_PRO, argc, argv); }
