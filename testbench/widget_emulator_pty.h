// The emulator's pseudo-terminal, shared by its files (not for tests).
#ifndef DMX_TESTBENCH_WIDGET_EMULATOR_PTY_H
#define DMX_TESTBENCH_WIDGET_EMULATOR_PTY_H

#include <string>

namespace testbench {
namespace emulator {

// Straight to the kernel: in a test binary, close() of the slave would be
// seen by the driver stand-in when it models this node.
void CloseQuietly(int fd);

struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
};

// A raw pseudo-terminal with its slave held open and a non-blocking master.
bool OpenPty(Pty* p);

}  // namespace emulator
}  // namespace testbench

#endif
