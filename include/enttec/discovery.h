// Discovery: the USB serial nodes (ttyUSB*, ttyACM*) of the machine, read from
// sysfs as the kernel lays it out, with the USB device each belongs to. The
// sysfs and /dev roots are arguments so that a fixture tree can stand in.
// Nothing prints or throws; what cannot be read is absent.
#ifndef ENTTECDMXUSB_DISCOVERY_H
#define ENTTECDMXUSB_DISCOVERY_H

#include <optional>
#include <string>
#include <vector>

namespace enttec {

// What is not known or not there is absent, never empty.
struct SerialNode {
    std::string node;  // under the /dev root
    std::optional<std::string> byId;  // the by-id link under the /dev root
    std::optional<std::string> vendorId, productId;  // four lower-case hex digits
    std::optional<std::string> manufacturer, product, serial;  // the device's strings
    std::optional<std::string> driver;  // kernel driver name, e.g. "ftdi_sio", "cdc_acm"
    bool ftdi = false;  // 0403:6001
    std::optional<std::string> dmxName;  // the dmx/ link under the /dev root, as the
        // package's udev rule names the interfaces
        // (dmx/pro-SERIAL, dmx/open-SERIAL)
};

// Every ttyUSB* and ttyACM* under sysRoot/class/tty that has a device link,
// sorted by node name in natural order (ttyACM0, ttyUSB2, ttyUSB10).
std::vector<SerialNode> ListSerialNodes(const std::string& sysRoot = "/sys",
                                        const std::string& devRoot = "/dev");

// The stable by-id link for a node path, "" when none: the entry of
// devRoot/serial/by-id that resolves to the same file as nodePath, given as
// devRoot/serial/by-id/NAME.
std::string FindByIdLink(const std::string& nodePath, const std::string& devRoot = "/dev");
// The same in devRoot/dmx, the names the package's udev rule gives the two
// interfaces: devRoot/dmx/NAME, "" when none.
std::string FindDmxLink(const std::string& nodePath, const std::string& devRoot = "/dev");
// The name to reopen a node by after a replug, whose kernel name may change:
// its dmx/ link, else its by-id link, else "".
std::string FindStableLink(const std::string& nodePath, const std::string& devRoot = "/dev");

// A process that holds a node.
struct NodeHolder {
    int pid = 0;
    std::string name;  // its command name (/proc/PID/comm); empty when unreadable
};

// Who holds `nodePath` (a link is followed), as /proc shows it: the process
// that owns a lock on it, or else another process that has it open. Absent
// when none can be seen (a process of another user or namespace may hold it
// unseen).
std::optional<NodeHolder> FindNodeHolder(const std::string& nodePath);
// Only the process that owns a lock on `nodePath`: the one whose hold makes
// an open of it by this library fail as busy.
std::optional<NodeHolder> FindNodeLockHolder(const std::string& nodePath);

}  // namespace enttec

#endif
