#include "text.h"

#include <algorithm>
#include <cstdio>

namespace dmxusb {

namespace {

const char kEllipsis[] = "\xE2\x80\xA6";

// The length of the UTF-8 sequence at s[i] (0 when none starts there);
// overlong forms and surrogates count as none, and so do C1 controls unless
// `c1` is set.
size_t Utf8Length(const std::string& s, size_t i, bool c1 = false)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (c >= 0xF5 || n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    const unsigned char next = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xC2 && next < 0xA0 && !c1) || (c == 0xE0 && next < 0xA0) || (c == 0xED && next >= 0xA0) ||
        (c == 0xF0 && next < 0x90) || (c == 0xF4 && next >= 0x90))
        return 0;
    return n;
}

// The first `chars` characters of a UTF-8 text.
std::string Head(const std::string& s, size_t chars)
{
    size_t i = 0;
    for (size_t n = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == chars)
            break;
    return s.substr(0, i);
}

// The last `chars` characters of a UTF-8 text.
std::string Tail(const std::string& s, size_t chars)
{
    size_t i = s.size();
    for (size_t n = 0; i > 0 && n < chars;)
        if ((static_cast<unsigned char>(s[--i]) & 0xC0) != 0x80)
            ++n;
    return s.substr(i);
}

}  // namespace

namespace {

// Characters that reorder or break the text around them on a terminal
// (bidirectional controls, line and paragraph separators): a name with
// U+202E would show the rest of a line reversed.
bool Reorders(const std::string& s, size_t i, size_t n)
{
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s.data() + i);
    if (n == 2)
        return u[0] == 0xD8 && u[1] == 0x9C;  // U+061C
    if (n != 3 || u[0] != 0xE2)
        return false;
    return (u[1] == 0x80 &&
            (u[2] == 0x8E || u[2] == 0x8F || (u[2] >= 0xA8 && u[2] <= 0xAE))) ||  // U+200E-F, U+2028-E
           (u[1] == 0x81 && u[2] >= 0xA6 && u[2] <= 0xA9);  // U+2066-9
}

std::string Escaped(const std::string& input, size_t most, bool quote)
{
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < input.size(); ++chars) {
        if (chars == most)
            return out + kEllipsis;
        const unsigned char c = static_cast<unsigned char>(input[i]);
        const size_t n = c >= 0x80 ? Utf8Length(input, i) : 1;
        if (c == '\\') {
            out += "\\\\";
        } else if (n == 0 || c < 0x20 || c == 0x7F || (quote && c == '"') || Reorders(input, i, n)) {
            for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(input[i + k]));
                out += hex;
            }
        } else {
            out.append(input, i, n);
        }
        i += n == 0 ? 1 : n;
    }
    return out;
}

}  // namespace

std::string Shown(const std::string& input, size_t most) { return Escaped(input, most, false); }

std::string ShownQuoted(const std::string& input, size_t most)
{
    return "\"" + Escaped(input, most, true) + "\"";
}

std::string Utf8Replaced(const std::string& input)
{
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size();) {
        const size_t n = static_cast<unsigned char>(input[i]) < 0x80 ? 1 : Utf8Length(input, i, true);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            out.append(input, i, n);
            i += n;
        }
    }
    return out;
}

std::string Count(uint64_t n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

size_t Columns(const std::string& text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string FitLine(const std::string& name, const std::vector<std::string>& fields, size_t width)
{
    // ASCII, so that it takes three columns in any locale (the monitor's
    // screen included).
    const std::string cut = "...";
    // The name gives way first, down to "..." and its last path part; then
    // fields go from the last; the name then takes what room is left.
    const size_t slash = name.find_last_of('/');
    const std::string shortest = slash == std::string::npos ? name : cut + name.substr(slash + 1);
    const size_t least = std::min(Columns(name), Columns(shortest));
    std::string rest;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string part = (i == 0 ? ": " : "  ") + fields[i];
        if (least + Columns(rest) + Columns(part) > width)
            break;
        rest += part;
    }
    // A last part too long for even the first field (the state): the name's
    // tail gives way too, so the line still says how things stand.
    const size_t kNameTail = 4;
    if (rest.empty() && !fields.empty() && width > Columns(": " + fields[0]) + cut.size() + kNameTail) {
        rest = ": " + fields[0];
        return cut + Tail(name, width - Columns(rest) - cut.size()) + rest;
    }
    const size_t room = width > Columns(rest) ? width - Columns(rest) : 0;
    const std::string shown = Columns(name) <= room ? name
                              : room > least        ? cut + Tail(name, room - cut.size())
                                                    : shortest;
    const std::string line = shown + rest;
    if (Columns(line) <= width)
        return line;
    return width <= cut.size() ? cut.substr(0, width) : Head(line, width - cut.size()) + cut;
}

}  // namespace dmxusb
