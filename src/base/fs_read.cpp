/*
 * Reads small kernel text files and folder listings, and orders names the way people count.
 * Failures come back as an absent or empty result, not as an error, so callers cannot tell a
 * missing file from an empty one.
 */
#include "fs_read.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include <dirent.h>

namespace enttec {

std::optional<std::string> ReadAttribute(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    // Strips every trailing line end, so a file holding only a newline becomes empty and counts as
    // absent.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    return text;
}

std::vector<std::string> ListDirectory(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return names;
    // readdir gives null at the end and on an error alike, so a failure midway returns the names
    // read so far.
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(d);
    return names;
}

bool NaturalLess(const std::string& a, const std::string& b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
        const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            // Leading zeros are skipped but the last digit stays, so "007" becomes "7" and "000"
            // becomes "0".
            size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            const std::string na = a.substr(si, ei - si), nb = b.substr(sj, ej - sj);
            // Without leading zeros the longer run is the larger number, so "2" sorts before "10",
            // and runs of any length compare without overflowing an integer.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name ran out first, and the shorter sorts first: ttyUSB before ttyUSB1.
    if (i < a.size() || j < b.size())
        return j < b.size();
    return a < b;  // equal by value (ttyUSB01, ttyUSB1): a fixed order still
}

}  // namespace enttec
