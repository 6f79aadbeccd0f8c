#include "levels.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "text.h"

namespace dmxusb {

namespace {

// A whole decimal number of digits only (no sign, no blanks).
bool ParseDigits(const std::string& text, long max, long* out)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > max)
        return false;
    *out = v;
    return true;
}

bool ParseSlot(const std::string& text, int* out)
{
    long v = 0;
    if (!ParseDigits(text, 512, &v) || v < 1)
        return false;
    *out = int(v);
    return true;
}

// Fields apart by commas and/or blanks; an empty field between two commas
// (or after a last comma) is kept, so that it is reported.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        const size_t comma = line.find(',', pos);
        const std::string part = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t before = fields.size();
        size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i])))
                ++i;
            size_t j = i;
            while (j < part.size() && !std::isspace(static_cast<unsigned char>(part[j])))
                ++j;
            if (j > i)
                fields.push_back(part.substr(i, j - i));
            i = j;
        }
        if (fields.size() == before && line.find(',') != std::string::npos)
            fields.push_back(std::string());
        if (comma == std::string::npos)
            return fields;
        pos = comma + 1;
    }
}

}  // namespace

bool ParseLevel(const std::string& text, uint8_t* out)
{
    long v = 0;
    if (!text.empty() && text.back() == '%') {
        // A plain decimal: digits, then at most one point with digits after it.
        const std::string number = text.substr(0, text.size() - 1);
        const size_t point = number.find('.');
        const std::string whole = number.substr(0, point);
        const std::string part = point == std::string::npos ? "0" : number.substr(point + 1);
        long ignored = 0;
        if (!ParseDigits(whole, 100, &ignored) || part.empty() ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const double p = std::strtod(number.c_str(), nullptr);
        if (p > 100)
            return false;
        *out = uint8_t(std::lround(p * 255.0 / 100.0));
        return true;
    }
    if (!ParseDigits(text, 255, &v))
        return false;
    *out = uint8_t(v);
    return true;
}

bool ParseSlotLevel(const std::string& token, SlotLevel* out, std::string* error)
{
    const size_t eq = token.find('=');
    if (eq == std::string::npos) {
        *error = "'" + Shown(token) + "' is not SLOTS=LEVEL";
        return false;
    }
    const std::string slots = token.substr(0, eq);
    const std::string level = token.substr(eq + 1);
    SlotLevel s;
    const size_t dash = slots.find('-');
    const bool ok = dash == std::string::npos
                        ? ParseSlot(slots, &s.first) && (s.last = s.first, true)
                        : ParseSlot(slots.substr(0, dash), &s.first) &&
                              ParseSlot(slots.substr(dash + 1), &s.last);
    if (!ok) {
        *error = "'" + Shown(token) + "': slots are N or N-M, from 1 to 512";
        return false;
    }
    if (s.first > s.last) {
        *error = "'" + Shown(token) + "': a span N-M needs N <= M";
        return false;
    }
    if (!ParseLevel(level, &s.level)) {
        *error = "'" + Shown(token) + "': a level is 0 to 255 or a percentage such as 50%";
        return false;
    }
    *out = s;
    return true;
}

bool ParseBatchLine(const std::string& line, std::vector<SlotLevel>* out, std::string* error)
{
    out->clear();
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#')
        return true;
    const std::vector<std::string> fields = Fields(line);
    size_t withEq = 0;
    for (const std::string& f : fields)
        withEq += f.find('=') != std::string::npos;
    if (withEq != 0 && withEq != fields.size()) {
        *error = "mixes SLOTS=LEVEL fields and bare levels";
        return false;
    }
    if (withEq == 0 && fields.size() > 512) {
        *error = "more than 512 levels";
        return false;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        SlotLevel s;
        if (withEq != 0) {
            if (!ParseSlotLevel(fields[i], &s, error))
                return false;
        } else {
            if (!ParseLevel(fields[i], &s.level)) {
                *error = "level " + std::to_string(i + 1) + " '" + Shown(fields[i]) +
                         "': a level is 0 to 255 or a percentage such as 50%";
                return false;
            }
            s.first = s.last = int(i) + 1;
        }
        out->push_back(s);
    }
    return true;
}

bool ApplyBatch(const std::vector<SlotLevel>& batch, uint8_t universe[512], int* first, int* last)
{
    if (batch.empty())
        return false;
    int lo = 512, hi = 1;
    for (const SlotLevel& s : batch) {
        for (int slot = s.first; slot <= s.last; ++slot)
            universe[slot - 1] = s.level;
        lo = s.first < lo ? s.first : lo;
        hi = s.last > hi ? s.last : hi;
    }
    *first = lo;
    *last = hi;
    return true;
}

}  // namespace dmxusb
