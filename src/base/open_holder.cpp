/*
 * Finds which process holds a file by searching /proc. One search matches the lock table's device
 * and inode numbers, the other stats the descriptors of other processes; both pass the pid to
 * holderOf, which adds the command name. Processes come and go meanwhile, so an entry that
 * vanishes is skipped and the search goes on.
 */
#include "open_holder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/sysmacros.h>
#include <unistd.h>

#include "fs_read.h"

namespace enttec {

namespace {

bool allDigits(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::optional<ProcessHolder> holderOf(int pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    // Refuses pids that name no visible process, such as the -1 that /proc/locks shows for open
    // file description locks.
    if (pid <= 0 || ::access(dir.c_str(), F_OK) != 0)
        return std::nullopt;
    return ProcessHolder{pid, ReadAttribute(dir + "/comm").value_or("")};
}

}  // namespace

// The process named in /proc/locks as holding a lock on the file (a waiter,
// "->", holds nothing). /proc/locks gives the file as MAJOR:MINOR:INODE of
// its file system, major and minor in hex.
std::optional<ProcessHolder> FindLockHolder(const struct stat& node)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, access, file;
        int pid = 0;
        // The kind is read first because a waiter's line has "->" there, which shifts the later
        // fields. In "1: POSIX ADVISORY WRITE 1234 08:02:5678 0 EOF" the pid is 1234 and the file
        // 08:02:5678.
        if (!(in >> id >> kind) || kind == "->" || !(in >> mode >> access >> pid >> file))
            continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3)
            continue;
        if (maj == major(node.st_dev) && min == minor(node.st_dev) && ino == node.st_ino)
            if (auto holder = holderOf(pid))
                return holder;
    }
    return std::nullopt;
}

// Another process with a descriptor open on the file.
std::optional<ProcessHolder> FindOpenHolder(const struct stat& node)
{
    std::vector<std::string> pids = ListDirectory("/proc");
    pids.erase(
        std::remove_if(pids.begin(), pids.end(), [](const std::string& p) { return !allDigits(p); }),
        pids.end());
    // Ascending pids, so with several holders the lowest visible one is returned each time.
    std::sort(pids.begin(), pids.end(), NaturalLess);
    const int self = int(::getpid());
    for (const std::string& p : pids) {
        const int pid = std::atoi(p.c_str());
        if (pid == self)
            continue;
        const std::string fdDir = "/proc/" + p + "/fd";
        for (const std::string& fd : ListDirectory(fdDir)) {
            struct stat st;
            // stat follows the descriptor's link to the open file itself; it fails if the
            // descriptor was closed since the listing.
            if (::stat((fdDir + "/" + fd).c_str(), &st) == 0 && sameFile(st, node))
                if (auto holder = holderOf(pid))
                    return holder;
        }
    }
    return std::nullopt;
}

}  // namespace enttec
