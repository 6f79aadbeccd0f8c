// SysfsFixture: a throw-away sysfs and /dev tree in a temporary folder, with
// real directories and relative symlinks laid out as the kernel lays them out,
// for discovery tests and benchmarks:
//
//   sys/devices/pci0000:00/0000:00:14.0/usb1/1-P/            USB device (idVendor, ...)
//   .../1-P/1-P:1.0/                                        USB interface
//   .../1-P/1-P:1.0/ttyUSB0/            usb-serial port (port_number, latency_timer,
//                                       subsystem, driver links)
//   .../1-P/1-P:1.0/ttyUSB0/tty/ttyUSB0/device -> ../../../ttyUSB0
//   .../1-P/1-P:1.0/tty/ttyACM0/device -> ../../../1-P:1.0  (cdc_acm binds the interface)
//   sys/class/tty/NAME -> ../../devices/.../tty/NAME
//   sys/bus/{usb,usb-serial,platform}/drivers/DRIVER
//   dev/NAME (an empty file standing in for the node)
//   dev/serial/by-id/LINK -> ../../NAME
//   dev/dmx/LINK -> ../NAME  (AddDmxLink)
//
// Header only; include it from any test or benchmark and point the code under
// test at Sys() and Dev() (DMXUSB_SYSFS / DMXUSB_DEV for the dmxusb program).
// From a shell: make_sysfs_fixture DIR N leaves N FTDI nodes in DIR/sys, DIR/dev;
// dmxemu --sysfs DIR lays its own node out the same way.
#ifndef DMX_TESTBENCH_SYSFS_FIXTURE_H
#define DMX_TESTBENCH_SYSFS_FIXTURE_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

// What the USB device of a node holds; absent strings make no file.
struct SysfsUsb {
    std::string idVendor = "0403", idProduct = "6001";
    std::optional<std::string> manufacturer = std::string("FTDI");
    std::optional<std::string> product = std::string("FT232R USB UART");
    std::optional<std::string> serial = std::string("A6008isP");
    // The usb-serial port's latency_timer (ftdi_sio's attribute, in ms; the
    // driver's default); absent makes none.
    std::optional<std::string> latencyTimer = std::string("16");
};

class SysfsFixture {
public:
    using Usb = SysfsUsb;

    SysfsFixture()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sysfs-fixture-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) {
            std::error_code ec;
            root_ = std::filesystem::canonical(tmpl, ec);
        }
        mkdirs(Sys() + "/class/tty");
        mkdirs(Dev() + "/serial/by-id");
    }
    // The tree in `root` (made if missing), left in place afterwards.
    explicit SysfsFixture(const std::string& root) : keep_(true)
    {
        std::error_code ec;
        std::filesystem::create_directories(root, ec);
        root_ = std::filesystem::canonical(root, ec);
        mkdirs(Sys() + "/class/tty");
        mkdirs(Dev() + "/serial/by-id");
    }
    ~SysfsFixture()
    {
        std::error_code ec;
        if (!root_.empty() && !keep_)
            std::filesystem::remove_all(root_, ec);
    }
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    bool Ok() const { return !root_.empty(); }
    std::string Root() const { return root_.string(); }
    std::string Sys() const { return (root_ / "sys").string(); }
    std::string Dev() const { return (root_ / "dev").string(); }

    // A usb-serial port (e.g. ftdi_sio) NAME on USB port `port` of bus 1.
    // byId non-empty: dev/serial/by-id/byId -> ../../NAME.
    void AddUsbSerial(const std::string& name, int port, const Usb& usb = Usb(),
                      const std::string& driver = "ftdi_sio", const std::string& byId = "")
    {
        AddUsbSerialDevice(name, port, usb, driver);
        addDevNode(name, byId);
    }
    // The same in sys alone, for a node whose /dev side is made elsewhere.
    void AddUsbSerialDevice(const std::string& name, int port, const Usb& usb = Usb(),
                            const std::string& driver = "ftdi_sio")
    {
        const std::string intf = addUsbDevice(port, usb, driver);
        const std::string serialPort = intf + "/" + name;
        mkdirs(serialPort);
        write(serialPort + "/port_number", "0\n");
        if (usb.latencyTimer)
            write(serialPort + "/latency_timer", *usb.latencyTimer + "\n");
        link(Sys() + "/bus/usb-serial", serialPort + "/subsystem");
        link(driverDir("usb-serial", driver), serialPort + "/driver");
        addTty(name, serialPort + "/tty/" + name, serialPort);
    }
    // The latency_timer of tty NAME's port, as a write to the attribute
    // leaves it (the text is written as given, a newline added).
    void SetLatencyTimer(const std::string& name, const std::string& text)
    {
        write(Sys() + "/class/tty/" + name + "/device/latency_timer", text + "\n");
    }
    // What an unplug leaves in sys: USB device 1-P and the class entry of its
    // tty NAME are gone.
    void RemoveUsbDevice(const std::string& name, int port)
    {
        std::error_code ec;
        std::filesystem::remove(Sys() + "/class/tty/" + name, ec);
        std::filesystem::remove_all(
            Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port), ec);
    }

    // A cdc_acm node NAME: its device link is the USB interface itself.
    void AddAcm(const std::string& name, int port, const Usb& usb, const std::string& byId = "")
    {
        const std::string intf = addUsbDevice(port, usb, "cdc_acm");
        addTty(name, intf + "/tty/" + name, intf);
        addDevNode(name, byId);
    }

    // A tty of the platform (ttyS0 and the like): a device that is not USB.
    void AddPlatformTty(const std::string& name)
    {
        const std::string dev = Sys() + "/devices/platform/serial8250";
        mkdirs(dev);
        link(Sys() + "/bus/platform", dev + "/subsystem");
        link(driverDir("platform", "serial8250"), dev + "/driver");
        addTty(name, dev + "/tty/" + name, dev);
        addDevNode(name, "");
    }

    // A class entry whose device link points at a device that is gone.
    void AddDanglingTty(const std::string& name)
    {
        const std::string gone = Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-99/1-99:1.0/" + name;
        addTty(name, Sys() + "/devices/virtual/vanished/" + name, gone);
        addDevNode(name, "");
    }

    // A by-id link of its own (e.g. one pointing nowhere).
    void AddByIdLink(const std::string& linkName, const std::string& target)
    {
        std::error_code ec;
        std::filesystem::create_symlink(target, Dev() + "/serial/by-id/" + linkName, ec);
    }
    // dev/dmx/NAME -> ../NODE, as the package's udev rule names an interface.
    void AddDmxLink(const std::string& name, const std::string& node)
    {
        mkdirs(Dev() + "/dmx");
        std::error_code ec;
        std::filesystem::create_symlink("../" + node, Dev() + "/dmx/" + name, ec);
    }

    // n FTDI usb-serial nodes ttyUSB0..ttyUSB<n-1>, each with its own serial
    // FT<i> and by-id link usb-FTDI_FT232R_USB_UART_FT<i>-if00-port0.
    void AddFtdiNodes(int n)
    {
        for (int i = 0; i < n; ++i) {
            Usb usb;
            usb.serial = "FT" + std::to_string(i);
            AddUsbSerial("ttyUSB" + std::to_string(i), i + 1, usb, "ftdi_sio", FtdiById(i));
        }
    }
    static std::string FtdiById(int i)
    {
        return "usb-FTDI_FT232R_USB_UART_FT" + std::to_string(i) + "-if00-port0";
    }

private:
    std::filesystem::path root_;
    bool keep_ = false;

    static void mkdirs(const std::string& dir)
    {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
    }
    // A relative symlink at `at` to `target`, as sysfs makes them.
    static void link(const std::string& target, const std::string& at)
    {
        namespace fs = std::filesystem;
        const fs::path where(at);
        mkdirs(where.parent_path().string());
        std::error_code ec;
        fs::create_symlink(fs::path(target).lexically_relative(where.parent_path()), where, ec);
    }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    std::string driverDir(const std::string& bus, const std::string& driver)
    {
        const std::string dir = Sys() + "/bus/" + bus + "/drivers/" + driver;
        mkdirs(dir);
        return dir;
    }
    // USB device 1-P with interface 1-P:1.0 bound to `driver`; the interface's path.
    std::string addUsbDevice(int port, const Usb& usb, const std::string& driver)
    {
        const std::string dev =
            Sys() + "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
        const std::string intf = dev + "/1-" + std::to_string(port) + ":1.0";
        mkdirs(intf);
        link(Sys() + "/bus/usb", dev + "/subsystem");
        link(driverDir("usb", "usb"), dev + "/driver");
        link(Sys() + "/bus/usb", intf + "/subsystem");
        link(driverDir("usb", driver), intf + "/driver");
        write(dev + "/idVendor", usb.idVendor + "\n");
        write(dev + "/idProduct", usb.idProduct + "\n");
        if (usb.manufacturer)
            write(dev + "/manufacturer", *usb.manufacturer + "\n");
        if (usb.product)
            write(dev + "/product", *usb.product + "\n");
        if (usb.serial)
            write(dev + "/serial", *usb.serial + "\n");
        return intf;
    }
    void addTty(const std::string& name, const std::string& ttyDir, const std::string& device)
    {
        mkdirs(ttyDir);
        write(ttyDir + "/dev", "188:0\n");
        link(Sys() + "/class/tty", ttyDir + "/subsystem");
        link(device, ttyDir + "/device");
        link(ttyDir, Sys() + "/class/tty/" + name);
    }
    void addDevNode(const std::string& name, const std::string& byId)
    {
        write(Dev() + "/" + name, "");
        if (!byId.empty())
            AddByIdLink(byId, "../../" + name);
    }
};

#endif
