#include "config_reader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "text.h"

namespace dmxusb {

namespace {

using Doc = ConfigJson;

// What the parser has read: the line of the last byte taken is known in
// constant time.
struct Counter {
    const char* base = nullptr;
    size_t consumed = 0;
    size_t newlines = 0;
    // A newline belongs to the line it ends.
    int LineOfLast() const
    {
        if (consumed == 0)
            return 1;
        return 1 + int(newlines) - (base[consumed - 1] == '\n' ? 1 : 0);
    }
};

struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* p;
    Counter* count;
    reference operator*() const { return *p; }
    CountingIterator& operator++()
    {
        count->newlines += *p == '\n';
        ++p;
        ++count->consumed;
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// The most of a token (a key, a value) a message shows, as the man page says.
const size_t kTokenShown = 40;
// The most of the parser's own message kept.
const size_t kSyntaxShown = 200;

// A key cut to kTokenShown bytes (at a character's start) with "…": a path
// shows no more of the text than that.
std::string CutToken(const std::string& key)
{
    if (key.size() <= kTokenShown)
        return key;
    size_t cut = kTokenShown;
    while (cut > 0 && (uint8_t(key[cut]) & 0xC0) == 0x80)
        --cut;
    return key.substr(0, cut) + "\u2026";
}

// The parser's message for a syntax error, without the bytes it last read
// (a line of whatever file it was given).
std::string SyntaxMessage(const nlohmann::detail::exception& e)
{
    // A number beyond a double: the parser's message holds all its digits.
    if (e.id == 406)
        return "a number too large for any field";
    const std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 5: MESSAGE"
    const size_t colon = what.find(": ");
    std::string m = colon == std::string::npos ? what : what.substr(colon + 2);
    const size_t read = m.find("; last read: '");
    if (read == std::string::npos)
        return m;
    std::string kept = m.substr(0, read);
    // What it expected is one of the parser's own token names, or nothing.
    static const char* const kNames[] = {"true literal",
                                         "false literal",
                                         "null literal",
                                         "string literal",
                                         "number literal",
                                         "'['",
                                         "'{'",
                                         "']'",
                                         "'}'",
                                         "':'",
                                         "','",
                                         "end of input",
                                         "'[', '{', or a literal"};
    const std::string expected = "'; expected ";
    const size_t at = m.rfind(expected);
    if (at != std::string::npos && at > read)
        for (const char* name : kNames)
            if (m.compare(at + expected.size(), std::string::npos, name) == 0)
                return kept + "; expected " + name;
    return kept;
}

// The parser's message as a configuration error shows it: nothing of the
// text, a value that JSON has not (NaN, Infinity: json.dumps writes them)
// said as such, escaped and bounded.
std::string ParseErrorMessage(const std::string& lastToken, const nlohmann::detail::exception& e)
{
    // What it last read ends with the byte it could not take.
    if (!lastToken.empty() && (lastToken.back() == '/' || lastToken.back() == '#'))
        return "a comment: JSON has none; explanatory text goes in a \"comment\" key";
    if (!lastToken.empty() && (lastToken.back() == 'N' || lastToken.back() == 'I'))
        return "not a number JSON has (NaN and Infinity are not JSON)";
    return Shown(SyntaxMessage(e), kSyntaxShown);
}

// Builds the document, and notes the line of each field the configuration
// can have: the top's members, the elements of its lists, the members of
// each output and input. Nothing deeper gets a path, so the paths kept are
// short whatever the text holds, and the work stays linear in its size.
class DocSax {
public:
    DocSax(const Counter* counter, const ConfigRules& rules) : counter_(counter), rules_(rules) {}

    bool null() { return Value(nullptr); }
    bool boolean(bool v) { return Value(v); }
    bool number_integer(Doc::number_integer_t v) { return Value(v); }
    bool number_unsigned(Doc::number_unsigned_t v) { return Value(v); }
    bool number_float(Doc::number_float_t v, const std::string&) { return Value(v); }
    bool string(std::string& v) { return Value(std::move(v)); }
    bool binary(Doc::binary_t&) { return Value(nullptr); }
    bool start_object(size_t) { return Open(Doc::object()); }
    bool end_object() { return Close(); }
    bool start_array(size_t) { return Open(Doc::array()); }
    bool end_array() { return Close(); }
    bool key(std::string& k)
    {
        Frame& f = stack_.back();
        const int line = Line();
        const std::string at = f.hasPath ? ConfigPath(f.path, k) : std::string();
        if (f.value->contains(k)) {
            auto first = lines.find(at);
            const std::string where = f.hasPath ? at : Nearest();
            return Stop(where, line,
                        "duplicate key" +
                            (f.hasPath && first != lines.end()
                                 ? " (first given on line " + std::to_string(first->second) + ")"
                                 : std::string()));
        }
        if (f.record)
            lines[at] = line;
        key_ = k;
        afterKey_ = true;
        return true;
    }
    bool parse_error(size_t, const std::string& lastToken, const nlohmann::detail::exception& e)
    {
        error = {Here(), Line(), ParseErrorMessage(lastToken, e)};
        return false;
    }

    Doc root;
    std::unordered_map<std::string, int> lines;
    ConfigError error;

private:
    struct Frame {
        Doc* value;
        std::string path;
        std::string shape;  // the path with each element as "[]", for the rules
        bool hasPath;  // path is this value's
        bool record;  // the lines of its members or elements are kept
    };
    int Line() const { return counter_->LineOfLast(); }
    // The field whose value is being read: after a key, that member; in a
    // list of the configuration, its next element; else the innermost
    // value that has a path.
    std::string Here() const
    {
        if (stack_.empty())
            return "";
        const Frame& f = stack_.back();
        if (f.hasPath && f.value->is_object() && afterKey_)
            return ConfigPath(f.path, key_);
        if (f.record && f.value->is_array())
            return f.path + "[" + std::to_string(f.value->size()) + "]";
        return Nearest();
    }
    // The path of the innermost value that has one.
    std::string Nearest() const
    {
        for (auto f = stack_.rbegin(); f != stack_.rend(); ++f)
            if (f->hasPath)
                return f->path;
        return "";
    }
    bool Stop(const std::string& path, int line, const std::string& message)
    {
        error = {path, line, message};
        return false;
    }
    // Where the next value goes.
    Doc* Slot()
    {
        if (stack_.empty())
            return &root;
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            if (f.record)
                lines[f.path + "[" + std::to_string(f.value->size()) + "]"] = Line();
            f.value->push_back(nullptr);
            return &f.value->back();
        }
        return &(*f.value)[key_];
    }
    template <class T>
    bool Value(T&& v)
    {
        *Slot() = std::forward<T>(v);
        afterKey_ = false;
        return true;
    }
    bool Open(Doc v)
    {
        if (stack_.empty() && v.is_array() && !rules_.topArray)
            return Stop("", Line(), "the " + rules_.noun + " is one JSON object ({...}), not an array");
        if (stack_.size() >= size_t(rules_.maxDepth))
            return Stop(Nearest(), Line(),
                        "nested deeper than " + std::to_string(rules_.maxDepth) + " levels" +
                            rules_.depthNote);
        Frame child{nullptr, "", "", stack_.empty(), stack_.empty()};
        if (!stack_.empty()) {
            const Frame& f = stack_.back();
            if (f.record) {
                const bool element = f.value->is_array();
                child.path = element ? f.path + "[" + std::to_string(f.value->size()) + "]"
                                     : ConfigPath(f.path, key_);
                child.shape = element ? f.shape + "[]" : (f.shape.empty() ? key_ : f.shape + "." + key_);
                child.hasPath = true;
                child.record = std::find(rules_.recorded.begin(), rules_.recorded.end(), child.shape) !=
                               rules_.recorded.end();
            }
        }
        child.value = Slot();
        *child.value = std::move(v);
        stack_.push_back(std::move(child));
        afterKey_ = false;
        return true;
    }
    bool Close()
    {
        stack_.pop_back();
        afterKey_ = false;
        return true;
    }

    const Counter* counter_;
    const ConfigRules& rules_;
    std::vector<Frame> stack_;
    std::string key_;
    bool afterKey_ = false;  // a key read, its value not yet
};

ConfigDoc Refused(const std::string& message)
{
    ConfigDoc d;
    d.error = {"", 0, message};
    return d;
}

}  // namespace

std::string ConfigPath(const std::string& path, const std::string& key)
{
    return path.empty() ? CutToken(key) : path + "." + CutToken(key);
}

ConfigDoc ReadConfigDoc(const std::string& text, const ConfigRules& rules)
{
    if (text.size() > rules.maxBytes)
        return Refused(std::to_string(text.size()) + " bytes: a " + rules.noun + " has at most " +
                       rules.maxBytesText);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return Refused("empty: a " + rules.noun + " is one JSON " +
                       (rules.topArray ? "object ({...}) or list ([...])" : "object ({...})"));
    Counter counter;
    counter.base = text.data();
    DocSax sax(&counter, rules);
    CountingIterator first{text.data(), &counter}, last{text.data() + text.size(), &counter};
    ConfigDoc d;
    if (!Doc::sax_parse(first, last, &sax)) {
        d.error = sax.error;
        return d;
    }
    d.ok = true;
    d.root = std::move(sax.root);
    d.lines = std::move(sax.lines);
    return d;
}

int ConfigFields::LineOf(std::string path) const
{
    for (;;) {
        auto it = lines_.find(path);
        if (it != lines_.end())
            return it->second;
        const size_t cut = path.find_last_of(".[");
        if (cut == std::string::npos)
            return 1;
        path.resize(cut);
    }
}

bool ConfigFields::Fail(const std::string& path, const std::string& message)
{
    error = {path, LineOf(path), message};
    return false;
}

bool ConfigFields::Keys(const Doc& obj, const std::string& path, const std::vector<std::string>& known)
{
    if (!obj.is_object())
        return Fail(path, "not a JSON object");
    // The first unknown key in the text's order.
    std::string unknown;
    int unknownLine = INT_MAX;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
            const int line = LineOf(ConfigPath(path, it.key()));
            if (line < unknownLine) {
                unknown = it.key();
                unknownLine = line;
            }
        }
    if (unknownLine != INT_MAX) {
        std::string list;
        for (const std::string& k : known)
            list += (list.empty() ? "" : ", ") + k;
        return Fail(ConfigPath(path, unknown), "unknown key (the keys are " + list + ")");
    }
    if (obj.contains("comment")) {
        const Doc& v = obj["comment"];
        bool ok = v.is_string() || v.is_array();
        if (v.is_array())
            for (const Doc& line : v)
                ok = ok && line.is_string();
        if (!ok)
            return Fail(ConfigPath(path, "comment"), "not a text nor a list of texts");
    }
    return true;
}

bool ConfigFields::NoNul(const std::string& v, const std::string& at)
{
    if (v.find('\0') != std::string::npos)
        return Fail(at, "holds a NUL byte (\\u0000)");
    return true;
}

bool ConfigFields::Whole(const Doc& obj, const std::string& key, const std::string& path, int* out)
{
    if (!obj.contains(key))
        return true;
    const Doc& v = obj[key];
    const std::string at = ConfigPath(path, key);
    // Beyond 64 bits the parser gives a double (2**70 from json.dumps).
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) >= 1e19 &&
        std::floor(v.get<double>()) == v.get<double>())
        return Fail(at, "out of range: a whole number far beyond any field's");
    if (!v.is_number_integer())
        return Fail(at, "not a whole number");
    if ((v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT_MAX)) ||
        (!v.is_number_unsigned() && (v.get<int64_t>() < INT_MIN || v.get<int64_t>() > INT_MAX)))
        return Fail(at, v.dump() + " is out of range");
    *out = int(v.get<int64_t>());
    return true;
}

bool ConfigFields::Int(const Doc& obj, const std::string& key, const std::string& path, int lo, int hi,
                       int* out)
{
    if (!obj.contains(key))
        return true;
    int n = 0;
    if (!Whole(obj, key, path, &n))
        return false;
    if (n < lo || n > hi)
        return Fail(ConfigPath(path, key),
                    std::to_string(n) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    *out = n;
    return true;
}

bool ConfigFields::Bool(const Doc& obj, const std::string& key, const std::string& path, bool* out)
{
    if (!obj.contains(key))
        return true;
    if (!obj[key].is_boolean())
        return Fail(ConfigPath(path, key), "neither true nor false");
    *out = obj[key].get<bool>();
    return true;
}

bool ConfigFields::Text(const Doc& obj, const std::string& key, const std::string& path,
                        std::string* out)
{
    if (!obj.contains(key))
        return true;
    const std::string at = ConfigPath(path, key);
    if (!obj[key].is_string())
        return Fail(at, "not a string");
    if (!NoNul(obj[key].get_ref<const std::string&>(), at))
        return false;
    *out = obj[key].get<std::string>();
    return true;
}

bool ConfigFields::Choice(const Doc& obj, const std::string& key, const std::string& path, const char* a,
                          const char* b, int* out)
{
    std::string v;
    if (!obj.contains(key))
        return true;
    if (!Text(obj, key, path, &v))
        return false;
    if (v != a && v != b)
        return Fail(ConfigPath(path, key), "'" + Shown(v) + "' is neither " + a + " nor " + b);
    *out = v == b;
    return true;
}

}  // namespace dmxusb
