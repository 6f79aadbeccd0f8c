// make_sysfs_fixture DIR N: leaves a fixture tree of N FTDI usb-serial nodes
// (ttyUSB0.., each with a by-id link) in DIR/sys and DIR/dev, for scripts and
// benchmarks that run the dmxusb program with DMXUSB_SYSFS and DMXUSB_DEV.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sysfs_fixture.h"

int main(int argc, char** argv)
{
    char* end = nullptr;
    const long n = argc == 3 ? std::strtol(argv[2], &end, 10) : -1;
    if (argc != 3 || *end != '\0' || n < 0 || n > 10000) {
        std::fprintf(stderr, "usage: make_sysfs_fixture DIR N   (N nodes, 0..10000)\n");
        return 1;
    }
    SysfsFixture tree{std::string(argv[1])};
    if (!tree.Ok()) {
        std::fprintf(stderr, "make_sysfs_fixture: cannot make %s\n", argv[1]);
        return 1;
    }
    tree.AddFtdiNodes(int(n));
    std::printf("DMXUSB_SYSFS=%s DMXUSB_DEV=%s\n", tree.Sys().c_str(), tree.Dev().c_str());
    return 0;
}
