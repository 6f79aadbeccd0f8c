#include <enttec/discovery.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "fs_read.h"
#include "hex_digit.h"
#include "open_holder.h"

namespace enttec {

namespace {

const char kByIdFolder[] = "serial/by-id";
const char kDmxFolder[] = "dmx";

std::string join(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string parentOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The canonical path, "" when it does not resolve (missing, dangling link).
// realpath(3) reads each component of the deep sysfs paths with a readlink
// of its own; opening with O_PATH lets the kernel walk the path once, and
// /proc/self/fd gives back where it ended. O_PATH does not open the file
// itself, so a tty's driver is never called. realpath when /proc is not there.
std::string resolved(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[PATH_MAX];
    const std::string fdLink = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t len = ::readlink(fdLink.c_str(), buf, sizeof buf);
    ::close(fd);
    if (len > 0 && size_t(len) < sizeof buf)
        return std::string(buf, size_t(len));
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return "";
    std::string out(real);
    std::free(real);
    return out;
}

// Basename of what a sysfs link (subsystem, driver) points at.
std::optional<std::string> linkName(const std::string& path)
{
    const std::string target = resolved(path);
    if (target.empty())
        return std::nullopt;
    return baseName(target);
}

// idVendor / idProduct: four hex digits, given in lower case.
std::optional<std::string> usbId(const std::string& path)
{
    std::string id = ReadAttribute(path).value_or("");
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
        id.pop_back();
    if (id.size() != 4)
        return std::nullopt;
    for (char& c : id) {
        if (HexDigit(c) < 0)
            return std::nullopt;
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

// The links of a folder under the /dev root (serial/by-id, dmx) with what each
// resolves to, in name order so that the first of several links to one node
// is always the same.
std::vector<std::pair<std::string, std::string>> linksIn(const std::string& devRoot, const char* folder)
{
    const std::string dir = join(devRoot, folder);
    std::vector<std::string> names = ListDirectory(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string& name : names) {
        const std::string link = join(dir, name);
        const std::string target = resolved(link);
        if (!target.empty())
            links.emplace_back(target, link);
    }
    return links;
}

std::optional<std::string> linkFor(const std::string& nodeReal,
                                   const std::vector<std::pair<std::string, std::string>>& links)
{
    if (nodeReal.empty())
        return std::nullopt;
    for (const auto& link : links)
        if (link.first == nodeReal)
            return link.second;
    return std::nullopt;
}

bool isUsbSerialName(const std::string& name)
{
    return name.compare(0, 6, "ttyUSB") == 0 || name.compare(0, 6, "ttyACM") == 0;
}

}  // namespace

std::vector<SerialNode> ListSerialNodes(const std::string& sysRoot, const std::string& devRoot)
{
    const std::string classDir = join(sysRoot, "class/tty");
    std::vector<std::string> names = ListDirectory(classDir);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return !isUsbSerialName(n); }),
                names.end());
    std::sort(names.begin(), names.end(), NaturalLess);

    const auto links = linksIn(devRoot, kByIdFolder);
    const auto dmxLinks = linksIn(devRoot, kDmxFolder);
    std::vector<SerialNode> nodes;
    for (const std::string& name : names) {
        // A tty without a device link (or with one that no longer resolves:
        // unplugged while we look) is not a device's port.
        const std::string device = resolved(join(join(classDir, name), "device"));
        if (device.empty())
            continue;

        SerialNode node;
        node.node = join(devRoot, name);
        const std::string real = resolved(node.node);
        node.byId = linkFor(real, links);
        node.dmxName = linkFor(real, dmxLinks);

        // usb-serial drivers (ftdi_sio, pl2303, ...) put a port device between
        // the tty and the USB interface; cdc_acm binds the interface itself.
        const std::string subsystem = linkName(join(device, "subsystem")).value_or("");
        std::string usbInterface;
        if (subsystem == "usb-serial")
            usbInterface = parentOf(device);
        else if (subsystem == "usb")
            usbInterface = device;
        node.driver = linkName(join(device, "driver"));

        if (!usbInterface.empty()) {
            const std::string usbDevice = parentOf(usbInterface);
            node.vendorId = usbId(join(usbDevice, "idVendor"));
            node.productId = usbId(join(usbDevice, "idProduct"));
            node.manufacturer = ReadAttribute(join(usbDevice, "manufacturer"));
            node.product = ReadAttribute(join(usbDevice, "product"));
            node.serial = ReadAttribute(join(usbDevice, "serial"));
            node.ftdi = node.vendorId == "0403" && node.productId == "6001";
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::string FindByIdLink(const std::string& nodePath, const std::string& devRoot)
{
    return linkFor(resolved(nodePath), linksIn(devRoot, kByIdFolder)).value_or("");
}

std::string FindDmxLink(const std::string& nodePath, const std::string& devRoot)
{
    return linkFor(resolved(nodePath), linksIn(devRoot, kDmxFolder)).value_or("");
}

std::string FindStableLink(const std::string& nodePath, const std::string& devRoot)
{
    const std::string dmx = FindDmxLink(nodePath, devRoot);
    return dmx.empty() ? FindByIdLink(nodePath, devRoot) : dmx;
}

std::optional<NodeHolder> FindNodeHolder(const std::string& nodePath)
{
    struct stat node;
    if (::stat(nodePath.c_str(), &node) != 0)
        return std::nullopt;
    std::optional<ProcessHolder> holder = FindLockHolder(node);
    if (!holder)
        holder = FindOpenHolder(node);
    if (!holder)
        return std::nullopt;
    return NodeHolder{holder->pid, holder->name};
}

std::optional<NodeHolder> FindNodeLockHolder(const std::string& nodePath)
{
    struct stat node;
    if (::stat(nodePath.c_str(), &node) != 0)
        return std::nullopt;
    const std::optional<ProcessHolder> holder = FindLockHolder(node);
    if (!holder)
        return std::nullopt;
    return NodeHolder{holder->pid, holder->name};
}

}  // namespace enttec
