// A small evaluator of udev rules, enough to hold the package's rule against
// a sysfs tree laid out as the kernel lays it out (SysfsFixture, dmxemu
// --sysfs): the keys that rule uses, with udev's meaning (udev(7)):
//   matches   ACTION, SUBSYSTEM, KERNEL, ENV{k} (== and !=), and the parent
//             keys SUBSYSTEMS, ATTRS{f} (==), which must all hold on one
//             device of the chain from the event's device up;
//   actions   ENV{k}=, TAG+=, GROUP=, MODE=, SYMLINK+=, IMPORT{builtin}=,
//             ATTR{f}= (a write to the event's device, recorded), GOTO=,
//             LABEL=;
//   values    globs with '|' between alternatives; $attr{f} (of the device
//             the parent keys chose, else the event's), $env{k}, $$.
// Anything else in a rule is reported as an error rather than passed over.
#ifndef DMX_TESTS_UDEV_RULES_H
#define DMX_TESTS_UDEV_RULES_H

#include <fnmatch.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace udevrules {

// One item of a rule. ATTRS{idVendor}=="0403" gives key ATTRS, attr idVendor, op == and value
// 0403; attr stays empty when the key has no braces. The value has lost its quotes and
// backslashes, but '|' and '$' are still in it, for Glob and for the substitution in Apply.
struct Token {
    std::string key, attr, op, value;
};

// line is the number of the first physical line, so an error in a rule continued over several
// lines points at where the rule starts.
struct Rule {
    int line = 0;
    std::vector<Token> tokens;
};

// A rule with a syntax error is left out of rules and leaves only its entry in errors. Apply
// copies errors into the Outcome, so a test that checks Outcome::errors also sees what Parse
// refused.
struct Rules {
    std::vector<Rule> rules;
    std::vector<std::string> errors;
};

// What the rules did to the event's device.
struct Outcome {
    std::map<std::string, std::string> env;
    std::set<std::string> tags;
    std::string group, mode;
    std::vector<std::string> symlinks;
    std::map<std::string, std::string> attrs;  // ATTR{f}= : what would be written to f
    std::vector<std::string> errors;  // what the evaluator does not model
};

struct Event {
    std::string action = "add";
    std::string sysPath;  // the device's real sysfs folder
    std::string sysRoot;  // the tree's sys folder: parents stop at its devices/
};

// A builtin's properties for a device (IMPORT{builtin}="NAME").
using Builtins = std::function<std::map<std::string, std::string>(const std::string& name,
                                                                  const std::string& sysPath)>;

inline Rules Parse(const std::string& text)
{
    Rules out;
    std::istringstream in(text);
    std::string line, joined;
    int number = 0, first = 0;
    while (std::getline(in, line)) {
        ++number;
        if (joined.empty())
            first = number;
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        const std::string text1 = joined;
        joined.clear();
        size_t i = text1.find_first_not_of(" \t");
        if (i == std::string::npos || text1[i] == '#')
            continue;
        Rule rule;
        rule.line = first;
        auto fail = [&](const std::string& why) {
            out.errors.push_back("line " + std::to_string(first) + ": " + why);
        };
        bool bad = false;
        while (i < text1.size() && !bad) {
            while (i < text1.size() && (text1[i] == ' ' || text1[i] == '\t' || text1[i] == ','))
                ++i;
            if (i >= text1.size())
                break;
            Token t;
            while (i < text1.size() &&
                   (std::isupper(static_cast<unsigned char>(text1[i])) || text1[i] == '_'))
                t.key += text1[i++];
            if (i < text1.size() && text1[i] == '{') {
                const size_t close = text1.find('}', i);
                if (close == std::string::npos) {
                    fail("unclosed {");
                    bad = true;
                    break;
                }
                t.attr = text1.substr(i + 1, close - i - 1);
                i = close + 1;
            }
            for (const char* op : {"==", "!=", "+=", "-=", ":=", "="})
                if (text1.compare(i, std::char_traits<char>::length(op), op) == 0) {
                    t.op = op;
                    break;
                }
            if (t.key.empty() || t.op.empty()) {
                fail("no key and operator at column " + std::to_string(i + 1));
                bad = true;
                break;
            }
            i += t.op.size();
            if (i >= text1.size() || text1[i] != '"') {
                fail(t.key + ": value not quoted");
                bad = true;
                break;
            }
            ++i;
            while (i < text1.size() && text1[i] != '"') {
                if (text1[i] == '\\' && i + 1 < text1.size())
                    ++i;
                t.value += text1[i++];
            }
            if (i >= text1.size()) {
                fail(t.key + ": unclosed quote");
                bad = true;
                break;
            }
            ++i;
            rule.tokens.push_back(t);
        }
        if (!bad && !rule.tokens.empty())
            out.rules.push_back(rule);
    }
    return out;
}

inline Rules ParseFile(const std::string& path)
{
    // An unreadable file becomes an error and no rules, which keeps a wrong path from looking like
    // a rule file that simply did not match.
    std::ifstream in(path);
    if (!in) {
        Rules r;
        r.errors.push_back("cannot read " + path);
        return r;
    }
    return Parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

// fnmatch over the '|' alternatives, as udev matches.
inline bool Glob(const std::string& pattern, const std::string& value)
{
    size_t start = 0;
    for (;;) {
        const size_t bar = pattern.find('|', start);
        const std::string alt =
            pattern.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (fnmatch(alt.c_str(), value.c_str(), 0) == 0)
            return true;
        if (bar == std::string::npos)
            return false;
        start = bar + 1;
    }
}

// A sysfs attribute without trailing white space; absent when not a file.
inline std::optional<std::string> Attribute(const std::string& dev, const std::string& name)
{
    std::ifstream in(dev + "/" + name);
    if (!in)
        return std::nullopt;
    std::string v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.pop_back();
    return v;
}

inline std::string SubsystemOf(const std::string& dev)
{
    // The link is read, not followed, so its target need not exist: ../../../bus/usb gives "usb".
    // An empty result means there is no link, and Chain leaves such folders out.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(dev + "/subsystem", ec);
    return ec ? std::string() : target.filename().string();
}

// The event's device and its parents that are devices (a subsystem link),
// up to and without sysRoot/devices.
inline std::vector<std::string> Chain(const Event& ev)
{
    namespace fs = std::filesystem;
    // The walk goes from the device upwards, so the nearest parent comes first and wins in Apply.
    // The comparison with parent_path() ends it at the root when sysPath does not lie below
    // sysRoot.
    const fs::path stop = fs::path(ev.sysRoot) / "devices";
    std::vector<std::string> chain;
    for (fs::path p = ev.sysPath; !p.empty() && p != stop && p != p.parent_path(); p = p.parent_path())
        if (!SubsystemOf(p.string()).empty())
            chain.push_back(p.string());
    return chain;
}

// One rule against the event: its own keys, then its parent keys, which must
// all hold on one device of the chain (*parent, "" when it has none). The
// keys that are no match are its actions.
inline bool Matches(const Rule& rule, const Event& ev, const std::vector<std::string>& chain,
                    Outcome& out, std::vector<const Token*>* actions, std::string* parent)
{
    const auto error = [&](const std::string& why) {
        out.errors.push_back("line " + std::to_string(rule.line) + ": " + why);
    };
    const std::string kernel = std::filesystem::path(ev.sysPath).filename().string();
    bool matched = true;
    std::vector<const Token*> parentKeys;
    for (const Token& t : rule.tokens) {
        const bool eq = t.op == "==", ne = t.op == "!=";
        if (t.key == "SUBSYSTEMS" || t.key == "ATTRS") {
            if (!eq)
                error(t.key + " with " + t.op);
            parentKeys.push_back(&t);
            continue;
        }
        std::optional<std::string> value;
        if (t.key == "ACTION")
            value = ev.action;
        else if (t.key == "SUBSYSTEM")
            value = SubsystemOf(ev.sysPath);
        else if (t.key == "KERNEL")
            value = kernel;
        else if (t.key == "ENV" && (eq || ne))
            value = out.env.count(t.attr) ? out.env[t.attr] : std::string();
        if (!value) {
            actions->push_back(&t);
            continue;
        }
        if (!eq && !ne)
            error(t.key + " with " + t.op);
        matched = matched && (Glob(t.value, *value) == eq);
    }
    if (!matched || parentKeys.empty())
        return matched;
    for (const std::string& dev : chain) {
        bool all = true;
        for (const Token* t : parentKeys) {
            const std::optional<std::string> v = t->key == "SUBSYSTEMS"
                                                     ? std::optional<std::string>(SubsystemOf(dev))
                                                     : Attribute(dev, t->attr);
            all = all && v && Glob(t->value, *v);
        }
        if (all) {
            *parent = dev;
            return true;
        }
    }
    return false;
}

// A value with $attr{f} (of `attrDevice`), $env{k} and $$ put in.
inline std::string Substituted(const std::string& in, const std::string& attrDevice, const Outcome& out,
                               const std::function<void(const std::string&)>& error)
{
    std::string s;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '$') {
            s += in[i];
            continue;
        }
        if (in.compare(i, 2, "$$") == 0) {
            s += '$';
            ++i;
            continue;
        }
        const size_t open = in.find('{', i), close = in.find('}', i);
        const std::string kind = open == std::string::npos ? "" : in.substr(i + 1, open - i - 1);
        if (close == std::string::npos || (kind != "attr" && kind != "env")) {
            error("substitution not modelled in '" + in + "'");
            return s;
        }
        const std::string name = in.substr(open + 1, close - open - 1);
        if (kind == "env")
            s += out.env.count(name) ? out.env.at(name) : "";
        else
            s += Attribute(attrDevice, name).value_or("");
        i = close;
    }
    return s;
}

// A matched rule's actions; a GOTO sets *skipTo.
inline void Act(const Rule& rule, const std::vector<const Token*>& actions,
                const std::string& attrDevice, const Event& ev, const Builtins& builtins, Outcome& out,
                std::string* skipTo)
{
    const auto error = [&](const std::string& why) {
        out.errors.push_back("line " + std::to_string(rule.line) + ": " + why);
    };
    const auto subst = [&](const std::string& in) { return Substituted(in, attrDevice, out, error); };
    for (const Token* t : actions) {
        if (t->key == "ENV" && (t->op == "=" || t->op == ":="))
            out.env[t->attr] = subst(t->value);
        else if (t->key == "TAG" && t->op == "+=")
            out.tags.insert(subst(t->value));
        else if (t->key == "GROUP" && t->op == "=")
            out.group = subst(t->value);
        else if (t->key == "MODE" && t->op == "=")
            out.mode = subst(t->value);
        else if (t->key == "ATTR" && t->op == "=")
            out.attrs[t->attr] = subst(t->value);
        else if (t->key == "SYMLINK" && t->op == "+=") {
            std::istringstream names(subst(t->value));
            for (std::string n; names >> n;)
                out.symlinks.push_back(n);
        } else if (t->key == "IMPORT" && t->attr == "builtin" && t->op == "=") {
            for (const auto& kv : builtins(t->value, ev.sysPath))
                out.env[kv.first] = kv.second;
        } else if (t->key == "GOTO" && t->op == "=")
            *skipTo = t->value;
        else if (t->key != "LABEL")
            error(t->key + (t->attr.empty() ? "" : "{" + t->attr + "}") + t->op + " not modelled");
    }
}

inline Outcome Apply(const Rules& rules, const Event& ev, const Builtins& builtins)
{
    Outcome out;
    out.errors = rules.errors;
    const std::vector<std::string> chain = Chain(ev);
    if (chain.empty() || chain.front() != ev.sysPath) {
        out.errors.push_back("the event's device has no subsystem: " + ev.sysPath);
        return out;
    }
    std::string skipTo;
    for (const Rule& rule : rules.rules) {
        if (!skipTo.empty()) {
            if (rule.tokens.size() == 1 && rule.tokens[0].key == "LABEL" &&
                rule.tokens[0].value == skipTo)
                skipTo.clear();
            continue;
        }
        std::vector<const Token*> actions;
        std::string parent;
        if (Matches(rule, ev, chain, out, &actions, &parent))
            Act(rule, actions, parent.empty() ? ev.sysPath : parent, ev, builtins, out, &skipTo);
    }
    if (!skipTo.empty())
        out.errors.push_back("GOTO without its LABEL: " + skipTo);
    return out;
}

}  // namespace udevrules

#endif
