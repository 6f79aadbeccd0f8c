#include "fail_rules.h"

#include <cerrno>
#include <cstdlib>

namespace testbench {
namespace {

bool ParseCount(const std::string& text, int min, int* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > 1000000000)
        return false;
    *out = int(v);
    return true;
}

bool ParseErrno(const std::string& text, const FailSyntax& syntax, int* out)
{
    for (int i = 0; i < syntax.errnoCount; ++i) {
        if (text == syntax.errnos[i].name) {
            *out = syntax.errnos[i].value;
            return true;
        }
    }
    return ParseCount(text, 1, out);
}

std::string Listed(const FailSyntax& syntax)
{
    std::string all;
    for (int i = 0; i < syntax.nameCount; ++i)
        all += std::string(i == 0 ? "" : ", ") + syntax.names[i];
    return all;
}

std::vector<std::string> Fields(const std::string& item)
{
    std::vector<std::string> parts;
    for (size_t p = 0;;) {
        const size_t c = item.find(':', p);
        parts.push_back(item.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos)
            return parts;
        p = c + 1;
    }
}

// One item; "" when taken, else what is wrong with it.
std::string ParseItem(const std::string& item, const FailSyntax& syntax, FailRule* rule)
{
    const std::vector<std::string> parts = Fields(item);
    rule->name = -1;
    for (int i = 0; i < syntax.nameCount; ++i)
        if (parts[0] == syntax.names[i])
            rule->name = i;
    const std::string form = "NAME[:SKIP[:TIMES[:ERRNO]]]";
    if (rule->name < 0)
        return std::string("unknown ") + syntax.noun + " name \"" + parts[0] + "\" in \"" + item +
               "\" (known: " + Listed(syntax) + "): " + form;
    rule->times = syntax.defaultTimes;
    if (parts.size() > 4 || (parts.size() > 1 && !ParseCount(parts[1], 0, &rule->skip)) ||
        (parts.size() > 2 && !ParseCount(parts[2], -1, &rule->times)) ||
        (parts.size() > 3 && !ParseErrno(parts[3], syntax, &rule->err)))
        return "bad failure \"" + item + "\": " + form + ", SKIP 0 or more, TIMES -1 (all) or more, " +
               "ERRNO a name such as " + (syntax.errnoCount > 0 ? syntax.errnos[0].name : "EIO") +
               " or a number";
    return "";
}

}  // namespace

bool ParseFailList(const std::string& list, const FailSyntax& syntax, std::vector<FailRule>* out,
                   std::string* error)
{
    out->clear();
    if (list.empty())
        return true;
    for (size_t pos = 0;;) {
        const size_t end = list.find(',', pos);
        const std::string item =
            list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        FailRule rule;
        const std::string wrong = ParseItem(item, syntax, &rule);
        if (!wrong.empty()) {
            if (error)
                *error = wrong;
            return false;
        }
        out->push_back(rule);
        if (end == std::string::npos)
            return true;
        pos = end + 1;
    }
}

}  // namespace testbench
