// A configuration's file (read only when it is a regular file, without
// blocking, of a bounded size), and the text of its errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "config_reader.h"
#include "text.h"

namespace dmxusb {

namespace {

ConfigFileText Refused(const std::string& message)
{
    ConfigFileText r;
    r.error = {"", 0, message};
    return r;
}

// Why a file of this type is not read; "" for a regular file.
std::string TypeProblem(mode_t mode, const std::string& noun)
{
    if (S_ISREG(mode))
        return "";
    if (S_ISDIR(mode))
        return "is a directory, not a " + noun + " file";
    if (S_ISFIFO(mode))
        return "is a FIFO (named pipe): a " + noun + " is read only from a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "is a device: a " + noun + " is read only from a regular file";
    if (S_ISSOCK(mode))
        return "is a socket: a " + noun + " is read only from a regular file";
    return "is not a regular file";
}

std::string Errno() { return std::string("cannot be read: ") + std::strerror(errno); }

// At most one byte past the limit, whatever its size said (a file of /proc
// says 0); "" when read whole.
std::string ReadAll(int fd, const ConfigRules& rules, std::string* text)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Errno();
        if (n == 0)
            return "";
        if (text->size() + size_t(n) > rules.maxBytes)
            return "more than " + rules.maxBytesText + ": a " + rules.noun + " has at most " +
                   rules.maxBytesText;
        text->append(buf, size_t(n));
    }
}

}  // namespace

ConfigFileText ReadConfigFileText(const std::string& path, const ConfigRules& rules)
{
    // Its type is looked at before it is opened: opening a device can change
    // a line (a serial node raises DTR), and a FIFO blocks an open without
    // O_NONBLOCK.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return Refused(Errno());
    std::string problem = TypeProblem(st.st_mode, rules.noun);
    if (!problem.empty())
        return Refused(problem);
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Refused(Errno());
    // What was opened, in case the name was swapped meanwhile.
    problem = fstat(fd, &st) != 0 ? Errno() : TypeProblem(st.st_mode, rules.noun);
    if (problem.empty() && uint64_t(st.st_size) > rules.maxBytes)
        problem = std::to_string(st.st_size) + " bytes: a " + rules.noun + " has at most " +
                  rules.maxBytesText;
    ConfigFileText r;
    if (problem.empty())
        problem = ReadAll(fd, rules, &r.text);
    close(fd);
    if (!problem.empty())
        return Refused(problem);
    r.ok = true;
    return r;
}

std::string ConfigErrorText(const std::string& file, const ConfigError& e)
{
    std::string text = file.empty() ? "" : Shown(file, 1000);
    if (e.line > 0)
        text += (text.empty() ? "line " : ":") + std::to_string(e.line);
    if (!text.empty())
        text += ": ";
    if (!e.path.empty())
        text += Shown(e.path, 80) + ": ";
    return text + e.message;
}

}  // namespace dmxusb
