/*
 * Reads levels, batches and timed lines from text, and writes slots back as text. ParseInputLine
 * looks for a leading fade or wait and leaves the rest to ParseBatchLine, which splits it into
 * fields and reads each one with ParseSlotLevel or ParseLevel. The resulting SlotLevel list can
 * then be expanded by BatchSlots or written into a universe by ApplyBatch. ApplyBatch does not
 * check slots again, so it relies on the 1 to 512 range the parsers enforce. The functions share
 * no state.
 */
#include "levels.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "text.h"

namespace dmxusb {

namespace {

// A whole decimal number of digits only (no sign, no blanks).
bool ParseDigits(const std::string& text, long max, long* out)
{
    // At most nine digits, so the value is below 1000000000 and strtol cannot overflow even a
    // 32-bit long. Leading zeros count towards the nine; "007" is read as 7.
    if (text.empty() || text.size() > 9)
        return false;
    // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can be.
    // The same holds for isspace in Fields.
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
    // ParseDigits has only an upper limit, so slot 0 is refused here.
    if (!ParseDigits(text, 512, &v) || v < 1)
        return false;
    *out = int(v);
    return true;
}

// Fields apart by commas and/or blanks; an empty field between two commas
// (or after a last comma) is kept, so that it is reported.
std::vector<std::string> Fields(const std::string& line)
{
    // The outer loop cuts at commas, the inner one at blanks: "1, ,3" gives "1", "" and "3", while
    // "10 20" gives two fields.
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
        const size_t comma = line.find(',', pos);
        const std::string part =
            line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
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
        // Nothing was added for this part, so it was empty or blank. It counts as an empty field
        // only if the line has a comma somewhere; a line of blanks alone yields no fields.
        if (fields.size() == before && line.find(',') != std::string::npos)
            fields.push_back(std::string());
        if (comma == std::string::npos)
            return fields;
        pos = comma + 1;
    }
}

// The line with the blanks around each '=' taken out: "6 = 3" is "6=3".
std::string JoinedAtEquals(const std::string& line)
{
    // A run of blanks at a time, so that a long line of blanks costs its length.
    std::string out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] != ' ' && line[i] != '\t') {
            out += line[i++];
            continue;
        }
        // find_first_not_of gives npos when the blanks run to the end; min turns that into the
        // line's length, which the test below checks before it looks at line[end].
        const size_t end = std::min(line.find_first_not_of(" \t", i), line.size());
        // Blanks go if an '=' stands on either side or the line ends after them; other blanks stay
        // as field separators. "1 = 5 2" becomes "1=5 2".
        const bool atEquals =
            (!out.empty() && out.back() == '=') || end == line.size() || line[end] == '=';
        if (!atEquals)
            out.append(line, i, end - i);
        i = end;
    }
    return out;
}

}  // namespace

bool ParseLevel(const std::string& text, uint8_t* out)
{
    long v = 0;
    if (!text.empty() && text.back() == '%') {
        // A plain decimal: digits, then at most one point with digits after it.
        const std::string number = text.substr(0, text.size() - 1);
        // Without a point, npos makes whole the entire number, and the "0" put in for part passes
        // the digit check. "50.%" fails on an empty part, ".5%" on an empty whole, and "1.2.3%" on
        // the second point left in part.
        const size_t point = number.find('.');
        const std::string whole = number.substr(0, point);
        const std::string part = point == std::string::npos ? "0" : number.substr(point + 1);
        long ignored = 0;
        if (!ParseDigits(whole, 100, &ignored) || part.empty() ||
            part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // strtod also accepts signs, exponents, hexadecimal and "inf"; the digit checks above have
        // ruled these out.
        const double p = std::strtod(number.c_str(), nullptr);
        // The limit on whole lets "100.5" through, so the full value is tested as well. Then 50%
        // is 127.5, which lround takes away from zero to 128.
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
    // The split is at the first '=', so a second one ends up in the level and is refused there.
    const size_t eq = token.find('=');
    if (eq == std::string::npos) {
        *error = "'" + Shown(token) + "' is not SLOTS=LEVEL";
        return false;
    }
    const std::string slots = token.substr(0, eq);
    const std::string level = token.substr(eq + 1);
    // Filled locally and copied out at the end, so *out keeps its old value on failure.
    SlotLevel s;
    const size_t dash = slots.find('-');
    // For a single slot the comma expression copies first to last and yields true. A span is cut
    // at its first dash: "1-2-3" leaves "2-3" as the end, which is not all digits.
    const bool ok = dash == std::string::npos ? ParseSlot(slots, &s.first) && (s.last = s.first, true)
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
    // Fields are added as they are read, so after a failure the list may hold those before the bad
    // one; a caller must not apply it.
    out->clear();
    // '\r' counts as blank, so an empty line with a CR LF ending is still an empty batch.
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#')
        return true;
    const std::vector<std::string> fields = Fields(JoinedAtEquals(line));
    size_t withEq = 0;
    for (const std::string& f : fields)
        withEq += f.find('=') != std::string::npos;
    if (withEq != 0 && withEq != fields.size()) {
        *error = "mixes SLOTS=LEVEL fields and bare levels";
        return false;
    }
    // Bare levels take their slot from their position, so this limit keeps the slots within 512.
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
            // Positions count from 0 and slots from 1: "10,20" sets slot 1 to 10 and slot 2 to 20.
            s.first = s.last = int(i) + 1;
        }
        out->push_back(s);
    }
    return true;
}

bool ParseFadeSeconds(const std::string& text, int64_t* ms)
{
    // A plain decimal: digits, and at most one point with digits after it.
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string part = point == std::string::npos ? "0" : text.substr(point + 1);
    long ignored = 0;
    if (!ParseDigits(whole, kFadeSecondsMax, &ignored) || part.empty() ||
        part.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The digits before the point may be exactly the maximum, so "86400.5" is caught only by the
    // comparison with the full value. 2.5 becomes 2500 ms.
    const double v = std::strtod(text.c_str(), nullptr);
    if (v > kFadeSecondsMax)
        return false;
    *ms = int64_t(std::llround(v * 1000));
    return true;
}

namespace {

// The first blank-separated word of a line, and where the rest begins.
std::string FirstWord(const std::string& line, size_t from, size_t* rest)
{
    // *rest ends up just past the word, or at the line's length if there is none, so it is a valid
    // start for the next call or for substr.
    const size_t begin = line.find_first_not_of(" \t\r", from);
    if (begin == std::string::npos) {
        *rest = line.size();
        return std::string();
    }
    size_t end = line.find_first_of(" \t\r", begin);
    if (end == std::string::npos)
        end = line.size();
    *rest = end;
    return line.substr(begin, end - begin);
}

std::string SecondsText(const char* what)
{
    return std::string(what) + " SECONDS: SECONDS is a plain decimal number, " +
           (std::string(what) == "wait" ? "above 0 and at most " : "0 to ") +
           std::to_string(kFadeSecondsMax) + " (decimals allowed, such as 2.5)";
}

}  // namespace

bool ParseInputLine(const std::string& line, InputLine* out, std::string* error)
{
    *out = InputLine();
    size_t rest = 0;
    const std::string word = FirstWord(line, 0, &rest);
    // The word must match exactly and be followed by a blank or the line's end; "fade,2" goes to
    // the batch parser, which refuses it.
    if (word != "fade" && word != "wait")
        return ParseBatchLine(line, &out->batch, error);
    const bool fade = word == "fade";
    const std::string seconds = FirstWord(line, rest, &rest);
    // The wait is tested after rounding, so "0.0004", which makes 0 ms, is refused like "0". A
    // fade of 0 is accepted.
    if (seconds.empty() || !ParseFadeSeconds(seconds, &out->ms) || (!fade && out->ms == 0)) {
        *error = seconds.empty() ? word + " SECONDS" + (fade ? " BATCH" : "") + ": SECONDS is missing"
                                 : "'" + Shown(seconds) + "': " + SecondsText(word.c_str());
        return false;
    }
    const std::string tail = line.substr(rest);
    if (!fade) {
        out->kind = InputLine::Wait;
        if (tail.find_first_not_of(" \t\r") != std::string::npos) {
            *error = "wait SECONDS takes nothing after SECONDS";
            return false;
        }
        return true;
    }
    out->kind = InputLine::Fade;
    if (!ParseBatchLine(tail, &out->batch, error))
        return false;
    // A tail that starts with '#' is an empty batch to ParseBatchLine, so it ends here too.
    if (out->batch.empty()) {
        *error = "fade SECONDS BATCH: the batch is empty";
        return false;
    }
    return true;
}

std::vector<std::pair<int, uint8_t>> BatchSlots(const std::vector<SlotLevel>& batch)
{
    // Repeated slots are kept: "1-3=5 2=9" gives {1,5} {2,5} {3,5} {2,9}, and applying them in
    // order leaves slot 2 at 9.
    std::vector<std::pair<int, uint8_t>> out;
    for (const SlotLevel& s : batch)
        for (int slot = s.first; slot <= s.last; ++slot)
            out.emplace_back(slot, s.level);
    return out;
}

std::string BatchText(std::vector<std::pair<int, uint8_t>> slots)
{
    // Runs can only be found among neighbours, hence the sort, done on the function's own copy.
    // Entries for one slot end up in level order, so which of them came last is lost.
    std::sort(slots.begin(), slots.end());
    std::string text;
    for (size_t i = 0; i < slots.size();) {
        size_t j = i + 1;
        // A repeated slot is not one above its neighbour, so it ends the run and gets a field of
        // its own.
        while (j < slots.size() && slots[j].first == slots[j - 1].first + 1 &&
               slots[j].second == slots[i].second)
            ++j;
        text += (text.empty() ? "" : " ") + std::to_string(slots[i].first) +
                (j - i > 1 ? "-" + std::to_string(slots[j - 1].first) : std::string()) + "=" +
                std::to_string(slots[i].second);
        i = j;
    }
    return text;
}

bool ApplyBatch(const std::vector<SlotLevel>& batch, uint8_t universe[512], int* first, int* last)
{
    if (batch.empty())
        return false;
    // Starting from the opposite ends makes the first field replace both. The span includes gaps:
    // "1=5 10=7" gives 1 to 10, though slots 2 to 9 keep their levels.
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
