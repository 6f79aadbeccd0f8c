/*
 * Turns the text of a JSON configuration into a BridgeConfig, or into one error with a path, a
 * line and a message. The text passes through three stages: the parser pulls its bytes through a
 * counting iterator, a handler builds the document and a map from field path to line, and a walker
 * then checks that document and fills the configuration. The byte counter links the first two
 * stages and the line map the last two, so both sides have to spell a path the same way. The first
 * fault met ends the work, so the order of the checks decides which fault is reported.
 */
#include "bridge_config.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include <enttec/net/artnet.h>
#include <enttec/net/sacn.h>
#include "text.h"

namespace dmxusb {

using namespace enttec;
using namespace enttec::net;

namespace {

// std::map objects: a key is found in log time whatever the object's size
// (ordered_json's is a linear search).
using Doc = nlohmann::json;

// The wording of kBridgeConfigMaxBytes in the refusal; nothing ties the two together, so a new
// limit needs new text here too.
const char kMaxBytesText[] = "1 MiB";
const char kNotAnArray[] = "the configuration is one JSON object ({...}), not an array";

// What the parser has read: the line of the last byte taken is known in
// constant time.
struct Counter {
    // Start of the text being parsed; it has to be set before any byte is consumed, because
    // LineOfLast looks back into it.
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

// Feeds the parser while counting. Copies share one Counter through the pointer, so the parser may
// work on its own copy, but only one copy may be advanced or bytes are counted twice.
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
        // Looks at the byte before p moves on, so that consumed and newlines cover the same bytes.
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
    // Bytes of the form 10xxxxxx continue a UTF-8 character. With a two-byte character at bytes 39
    // and 40, key[40] is such a byte, cut falls back to 39 and the whole character is dropped
    // rather than split.
    while (cut > 0 && (uint8_t(key[cut]) & 0xC0) == 0x80)
        --cut;
    return key.substr(0, cut) + "\u2026";
}

// Both the recorded lines and the error paths are spelled here, which is what lets a lookup match:
// "outputs[0]" and "device" give "outputs[0].device", and a key of the top object stands alone
// without a dot.
std::string Join(const std::string& path, const std::string& key)
{
    return path.empty() ? CutToken(key) : path + "." + CutToken(key);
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
    // Drops the parser's prefix up to the first colon and space, its own line and column included;
    // the line shown comes from Counter instead.
    std::string m = colon == std::string::npos ? what : what.substr(colon + 2);
    // The quoted bytes of the text start here. The first match is taken, as the quoted part could
    // hold the same words; for the same reason the search for the expected token runs from the
    // end.
    const size_t read = m.find("; last read: '");
    if (read == std::string::npos)
        return m;
    std::string kept = m.substr(0, read);
    // What it expected is one of the parser's own token names, or nothing.
    static const char* const kNames[] = {"true literal", "false literal", "null literal", "string literal",
                                         "number literal", "'['", "'{'", "']'", "'}'", "':'", "','",
                                         "end of input", "'[', '{', or a literal"};
    const std::string expected = "'; expected ";
    const size_t at = m.rfind(expected);
    // A tail is added back only if it equals one of the names in full, so nothing of the quoted
    // text can ride along with it.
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
    // The parser gives up at the first byte that fits no value, so NaN leaves "N" as the last
    // token and -Infinity leaves "-I".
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
    explicit DocSax(const Counter* counter) : counter_(counter) {}

    // The handlers from here on are called by the parser; one that returns false stops the parse,
    // and error has to be filled by then.
    bool null() { return Value(nullptr); }
    bool boolean(bool v) { return Value(v); }
    bool number_integer(Doc::number_integer_t v) { return Value(v); }
    bool number_unsigned(Doc::number_unsigned_t v) { return Value(v); }
    bool number_float(Doc::number_float_t v, const std::string&) { return Value(v); }
    // The parser hands over its own buffer as a non-const reference, so the text can be moved out
    // instead of copied.
    bool string(std::string& v) { return Value(std::move(v)); }
    bool binary(Doc::binary_t&) { return Value(nullptr); }
    bool start_object(size_t) { return Open(Doc::object()); }
    bool end_object() { return Close(); }
    bool start_array(size_t) { return Open(Doc::array()); }
    bool end_array() { return Close(); }
    bool key(std::string& k)
    {
        // A key comes only inside an object, so the stack has at least one frame here.
        Frame& f = stack_.back();
        const int line = Line();
        const std::string at = f.hasPath ? Join(f.path, k) : std::string();
        // The member is created only when its value arrives, so finding the key now means it came
        // earlier in the same object. In {"a":1,"a":2} the second "a" stops the parse; otherwise
        // the later value would silently replace the first. The whole key is compared, not its
        // shortened path.
        if (f.value->contains(k)) {
            auto first = lines.find(at);
            const std::string where = f.hasPath ? at : Nearest();
            return Stop(where, line,
                        "duplicate key" + (f.hasPath && first != lines.end()
                                               ? " (first given on line " + std::to_string(first->second) + ")"
                                               : std::string()));
        }
        // Members of a value that is not recorded, such as "http", get no entry; a fault in them
        // is later shown at the line of the nearest recorded parent.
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
    // Line of each recorded field by path, such as "outputs[0].device"; read after the parse by
    // Walker.
    std::unordered_map<std::string, int> lines;
    BridgeConfigError error;

private:
    struct Frame {
        // Points into the tree under root. It stays valid because a list grows only while it is
        // the innermost open value, so no element still being filled is moved by a push_back.
        Doc* value;
        std::string path;
        bool hasPath;   // path is this value's
        bool record;    // the lines of its members or elements are kept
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
        // afterKey_ separates a fault in a member's value from one between members, where key_
        // still holds the previous name.
        if (f.hasPath && f.value->is_object() && afterKey_)
            return Join(f.path, key_);
        if (f.record && f.value->is_array())
            return f.path + "[" + std::to_string(f.value->size()) + "]";
        return Nearest();
    }
    // The path of the innermost value that has one.
    std::string Nearest() const
    {
        // The top object's frame has the empty path, so the search ends there at the latest once
        // anything is open.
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
            // The size before push_back is the index of the new element, so the path has to be
            // built first.
            if (f.record)
                lines[f.path + "[" + std::to_string(f.value->size()) + "]"] = Line();
            f.value->push_back(nullptr);
            return &f.value->back();
        }
        // Creates the member as null; the caller assigns the value through the returned pointer.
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
        // Refused at the opening bracket, before any of the list is built.
        if (stack_.empty() && v.is_array())
            return Stop("", Line(), kNotAnArray);
        // The stack holds the values already open, so at the limit one more is refused. The top
        // object, the "outputs" list and one output make three levels.
        if (stack_.size() >= size_t(kBridgeConfigMaxDepth))
            return Stop(Nearest(), Line(),
                        "nested deeper than " + std::to_string(kBridgeConfigMaxDepth) +
                            " levels (a configuration has 3)");
        // The first value opened is the top object: its path is empty but counts as a path, and
        // its members are recorded.
        Frame child{nullptr, "", stack_.empty(), stack_.empty()};
        if (!stack_.empty()) {
            const Frame& f = stack_.back();
            if (f.record) {
                // Has to come before Slot() below, which appends the element: after that, size()
                // would name the next index.
                child.path = f.value->is_array() ? f.path + "[" + std::to_string(f.value->size()) + "]"
                                                 : Join(f.path, key_);
                child.hasPath = true;
            }
            // The top's lists, and each output and input.
            const size_t depth = stack_.size();
            // For "outputs" the depth is 1 and the list is recorded; for "outputs[0]" the depth is
            // 2 and the parent is "outputs", so its members are recorded as well. A list inside an
            // output still has a path, but its elements get no lines.
            child.record = child.hasPath && ((depth == 1 && (child.path == "outputs" || child.path == "inputs" ||
                                                             child.path == "allow" || child.path == "comment")) ||
                                             (depth == 2 && (f.path == "outputs" || f.path == "inputs")));
        }
        child.value = Slot();
        *child.value = std::move(v);
        // Ends the use of any reference to the parent frame, since the vector may move its frames
        // when it grows.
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
    // The objects and lists still open, outermost first.
    std::vector<Frame> stack_;
    // Last key read. A nested object overwrites it, which does no harm: the outer member's slot
    // was already made when that object opened.
    std::string key_;
    bool afterKey_ = false;   // a key read, its value not yet
};

// The document walked into a BridgeConfig; the first fault found stops it.
class Walker {
public:
    explicit Walker(const std::unordered_map<std::string, int>& lines) : lines_(lines) {}

    // Fills *c as it goes, so after false it may hold part of a configuration and the caller has
    // to discard it.
    bool Top(const Doc& root, BridgeConfig* c)
    {
        if (root.is_array())
            return Fail("", kNotAnArray);
        // A lone value such as 5 is valid JSON and passes the parser, so it is refused here; the
        // lookups below need an object.
        if (!root.is_object())
            return Fail("", "the configuration is one JSON object ({...})");
        if (!Keys(root, "", {"bind", "allow", "name", "outputs", "inputs", "http", "comment"}) ||
            !Text(root, "bind", "", &c->bind) || !Text(root, "name", "", &c->name))
            return false;
        if (root.contains("allow")) {
            const Doc& allow = root["allow"];
            if (!allow.is_array())
                return Fail("allow", "not a list of networks");
            for (size_t i = 0; i < allow.size(); ++i) {
                const std::string at = "allow[" + std::to_string(i) + "]";
                if (!allow[i].is_string())
                    return Fail(at, "not a string");
                if (!NoNul(allow[i].get_ref<const std::string&>(), at))
                    return false;
                c->allow.push_back(allow[i].get<std::string>());
            }
        }
        // Both types are checked before any element is read, because indexing by number throws on
        // a value that is not a list.
        for (const char* list : {"outputs", "inputs"})
            if (root.contains(list) && !root[list].is_array())
                return Fail(list, "not a list");
        if (root.contains("outputs"))
            for (size_t i = 0; i < root["outputs"].size(); ++i) {
                // A new object for each element: a key left out keeps the type's own default and
                // takes nothing from the output before.
                BridgeOutput o;
                if (!Output(root["outputs"][i], "outputs[" + std::to_string(i) + "]", &o))
                    return false;
                c->outputs.push_back(std::move(o));
            }
        if (root.contains("inputs"))
            for (size_t i = 0; i < root["inputs"].size(); ++i) {
                BridgeInput in;
                if (!Input(root["inputs"][i], "inputs[" + std::to_string(i) + "]", &in))
                    return false;
                c->inputs.push_back(std::move(in));
            }
        return true;
    }

    // "http": {"listen", "token_file", "comment"}; the listen address is
    // its program's to judge.
    bool Http(const Doc& root, std::string* listen, std::string* tokenFile)
    {
        // No "http" is no fault: both strings stay as they were. Top has to have passed first, as
        // it makes sure that root is an object.
        if (!root.contains("http"))
            return true;
        const Doc& h = root["http"];
        if (!Keys(h, "http", {"listen", "token_file", "comment"}) || !Text(h, "listen", "http", listen) ||
            !Text(h, "token_file", "http", tokenFile))
            return false;
        // Catches an empty "listen" as well as a missing one, given that the caller's string
        // starts empty.
        if (listen->empty())
            return Fail("http.listen", "missing: the page's [ADDR:]PORT, such as \"127.0.0.1:8512\"");
        return true;
    }

    // The library's check, its message at the field's line.
    bool Check(const BridgeConfig& c)
    {
        const BridgeConfigError problem = CheckBridgeConfig(c);
        if (problem.Ok())
            return true;
        // A configuration that runs nothing is one (the packaged file, until edited).
        if (problem.path == "outputs" && c.outputs.empty() && c.inputs.empty())
            return true;
        return Fail(problem.path, Shown(problem.message, 400));
    }

    BridgeConfigError error;

private:
    int LineOf(std::string path) const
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
    bool Fail(const std::string& path, const std::string& message)
    {
        error = {path, LineOf(path), message};
        return false;
    }
    bool Keys(const Doc& obj, const std::string& path, const std::vector<std::string>& known)
    {
        // Once this has passed, the callers may look up members by name, which would throw on
        // another type.
        if (!obj.is_object())
            return Fail(path, "not a JSON object");
        // The first unknown key in the text's order.
        std::string unknown;
        int unknownLine = INT_MAX;
        // The map yields keys in sorted order, not the text's, so the smallest line wins; keys on
        // the same line are reported in sorted order.
        for (auto it = obj.begin(); it != obj.end(); ++it)
            if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
                const int line = LineOf(Join(path, it.key()));
                if (line < unknownLine) {
                    unknown = it.key();
                    unknownLine = line;
                }
            }
        // The line tells whether one was found, not the name, since an unknown key may itself be
        // the empty string.
        if (unknownLine != INT_MAX) {
            std::string list;
            for (const std::string& k : known)
                list += (list.empty() ? "" : ", ") + k;
            return Fail(Join(path, unknown), "unknown key (the keys are " + list + ")");
        }
        if (obj.contains("comment")) {
            const Doc& v = obj["comment"];
            bool ok = v.is_string() || v.is_array();
            // Each element has to be a string; an empty list passes.
            if (v.is_array())
                for (const Doc& line : v)
                    ok = ok && line.is_string();
            if (!ok)
                return Fail(Join(path, "comment"), "not a text nor a list of texts");
        }
        return true;
    }
    bool NoNul(const std::string& v, const std::string& at)
    {
        // JSON can write this byte and std::string keeps it, but whatever reads the value as a C
        // string would stop there and see a shorter text.
        if (v.find('\0') != std::string::npos)
            return Fail(at, "holds a NUL byte (\\u0000)");
        return true;
    }
    // A whole number that fits in an int; false (with the error) when not.
    bool Whole(const Doc& obj, const std::string& key, const std::string& path, int* out)
    {
        if (!obj.contains(key))
            return true;
        const Doc& v = obj[key];
        const std::string at = Join(path, key);
        // Beyond 64 bits the parser gives a double (2**70 from json.dumps).
        if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) >= 1e19 &&
            std::floor(v.get<double>()) == v.get<double>())
            return Fail(at, "out of range: a whole number far beyond any field's");
        // A number written as 8.0 is a double to the parser, so it is refused here although its
        // value is whole.
        if (!v.is_number_integer())
            return Fail(at, "not a whole number");
        // Unsigned values are compared as unsigned first: 18446744073709551615 read as int64_t
        // would turn into -1 and pass. 3000000000 is above INT_MAX and is refused.
        if ((v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT_MAX)) ||
            (!v.is_number_unsigned() && (v.get<int64_t>() < INT_MIN || v.get<int64_t>() > INT_MAX)))
            return Fail(at, v.dump() + " is out of range");
        *out = int(v.get<int64_t>());
        return true;
    }
    bool Int(const Doc& obj, const std::string& key, const std::string& path, int lo, int hi, int* out)
    {
        // An absent key is a success that leaves *out alone, so the default is whatever the caller
        // had there; Whole, Text and Choice work the same way.
        if (!obj.contains(key))
            return true;
        int n = 0;
        if (!Whole(obj, key, path, &n))
            return false;
        // Both ends are allowed: with 10..3600, 10 passes and 5 gives "5 is outside 10..3600".
        // *out is written only after this test.
        if (n < lo || n > hi)
            return Fail(Join(path, key), std::to_string(n) + " is outside " + std::to_string(lo) + ".." +
                                             std::to_string(hi));
        *out = n;
        return true;
    }
    bool Text(const Doc& obj, const std::string& key, const std::string& path, std::string* out)
    {
        if (!obj.contains(key))
            return true;
        const std::string at = Join(path, key);
        if (!obj[key].is_string())
            return Fail(at, "not a string");
        if (!NoNul(obj[key].get_ref<const std::string&>(), at))
            return false;
        *out = obj[key].get<std::string>();
        return true;
    }
    bool Device(const Doc& obj, const std::string& path, std::string* out)
    {
        // Text accepts an absent key, so a required one has to be tested for first.
        if (!obj.contains("device"))
            return Fail(Join(path, "device"), "missing");
        if (!Text(obj, "device", path, out))
            return false;
        if (!out->empty() && (*out)[0] != '/')
            return Fail(Join(path, "device"), "'" + Shown(*out) +
                                                  "' is a relative path: give it from / (a service runs in /)");
        return true;
    }
    // Sets *out to 0 for a and 1 for b. Callers start from 0, which makes a the choice when the
    // key is absent.
    bool Choice(const Doc& obj, const std::string& key, const std::string& path, const char* a, const char* b,
                int* out)
    {
        std::string v;
        if (!obj.contains(key))
            return true;
        if (!Text(obj, key, path, &v))
            return false;
        if (v != a && v != b)
            return Fail(Join(path, key), "'" + Shown(v) + "' is neither " + a + " nor " + b);
        *out = v == b;
        return true;
    }
    // The stream's options: their ranges are the library's (CheckBridgeConfig).
    bool StreamOptions(const Doc& o, const std::string& at, BridgeOutput* out)
    {
        DmxStreamOptions& s = out->stream;
        if (!Whole(o, "rate", at, &s.rate) || !Whole(o, "break", at, &s.breakUs) ||
            !Whole(o, "mab", at, &s.mabUs) || !Whole(o, "slots", at, &s.slots))
            return false;
        // Reads out->kind, so Output has to set it before this call. The mere presence of the key
        // is refused, whatever its value.
        if (out->kind != OPEN_DMX_USB && (o.contains("break") || o.contains("mab")))
            return Fail(Join(at, o.contains("break") ? "break" : "mab"),
                        "only for an OPEN DMX USB (\"kind\": \"open\")");
        return true;
    }
    bool Output(const Doc& o, const std::string& at, BridgeOutput* out)
    {
        if (!Keys(o, at,
                  {"device", "kind", "sacn", "artnet", "priority", "merge", "loss", "hold", "rate",
                   "break", "mab", "slots", "name", "rdm", "rdm_interval", "comment"}))
            return false;
        // The type is tested first because get<bool>() throws on anything else; an absent key
        // means false.
        if (o.contains("rdm") && !o["rdm"].is_boolean())
            return Fail(Join(at, "rdm"), "neither true nor false");
        out->rdm = o.contains("rdm") && o["rdm"].get<bool>();
        if (!Int(o, "rdm_interval", at, 10, 3600, &out->rdmIntervalS))
            return false;
        // These zeros are the defaults: "pro", "htp" and "hold".
        int open = 0, ltp = 0, blackout = 0;
        if (!Device(o, at, &out->device) || !Text(o, "name", at, &out->name) ||
            !Choice(o, "kind", at, "pro", "open", &open) ||
            !Int(o, "sacn", at, 1, kSacnMaxUniverse, &out->sacnUniverse) ||
            !Int(o, "priority", at, 0, kSacnMaxPriority, &out->merge.artnetPriority) ||
            !Choice(o, "merge", at, "htp", "ltp", &ltp) || !Choice(o, "loss", at, "hold", "blackout", &blackout))
            return false;
        out->kind = open ? OPEN_DMX_USB : DMX_USB_PRO;
        out->merge.merge = ltp ? MergeMode::Ltp : MergeMode::Htp;
        out->merge.loss = blackout ? LossMode::Blackout : LossMode::Hold;
        out->stream.input = InputMode::Off;
        if (!StreamOptions(o, at, out))
            return false;
        // Comes after "loss" has been read, because a hold time is accepted only together with
        // blackout.
        if (o.contains("hold")) {
            const Doc& h = o["hold"];
            if (!blackout)
                return Fail(Join(at, "hold"), "only with \"loss\": \"blackout\" (a held look stays until a "
                                              "source comes)");
            if (!h.is_number() || h.get<double>() < 0 || h.get<double>() > 86400)
                return Fail(Join(at, "hold"), "not a number of seconds, 0 to 86400");
            // Seconds to nanoseconds: 2.5 becomes 2500000000. The upper limit of 86400 gives
            // 8.64e13, well within int64_t.
            out->merge.holdNs = int64_t(std::llround(h.get<double>() * 1e9));
        }
        if (o.contains("artnet")) {
            const Doc& a = o["artnet"];
            int pa = -1;
            bool ok = false;
            // The parser stores only whole numbers without a minus sign as unsigned, so -1 and 1.0
            // match neither branch and are refused below.
            if (a.is_number_unsigned()) {
                // Compared in 64 bits before narrowing; 4294967296 cut to an int could otherwise
                // pass as 0.
                ok = a.get<uint64_t>() <= uint64_t(kArtMaxPortAddress);
                pa = ok ? int(a.get<uint64_t>()) : -1;
            } else if (a.is_string()) {
                const std::string& s = a.get_ref<const std::string&>();
                ok = s.find('\0') == std::string::npos && ParsePortAddress(s.c_str(), &pa);
            }
            if (!ok)
                return Fail(Join(at, "artnet"), "not a port-address, 0 to 32767 or \"NET.SUB.UNI\"");
            out->artnetPortAddress = pa;
        }
        // Port-address 0 is a valid one, so a negative number stands for none; 0 can stand for no
        // universe because Int refuses it in "sacn".
        if (out->sacnUniverse == 0 && out->artnetPortAddress < 0)
            return Fail(at, "needs \"sacn\" or \"artnet\"");
        return true;
    }
    bool Input(const Doc& o, const std::string& at, BridgeInput* out)
    {
        if (!Keys(o, at, {"device", "sacn", "priority", "to", "comment"}))
            return false;
        if (!Device(o, at, &out->device))
            return false;
        // An input has no other source to name, so the key is required here, while Int below would
        // let it be absent.
        if (!o.contains("sacn"))
            return Fail(Join(at, "sacn"), "missing");
        return Int(o, "sacn", at, 1, kSacnMaxUniverse, &out->sacnUniverse) &&
               Int(o, "priority", at, 0, kSacnMaxPriority, &out->priority) && Text(o, "to", at, &out->to);
    }

    // A reference to the map inside DocSax, which therefore has to outlive the walker.
    const std::unordered_map<std::string, int>& lines_;
};

BridgeConfigRead Refused(const std::string& message)
{
    BridgeConfigRead r;
    r.error = {"", 0, message};
    return r;
}

}  // namespace

BridgeConfigRead ReadBridgeConfigText(const std::string& text)
{
    // Tested before parsing, so the size of the text bounds the work and memory of everything
    // after it.
    if (text.size() > kBridgeConfigMaxBytes)
        return Refused(std::to_string(text.size()) + " bytes: a configuration has at most " + kMaxBytesText);
    // These four characters are all the white space JSON has; a blank text gets this plain message
    // instead of a syntax error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return Refused("empty: a configuration is one JSON object ({...})");
    Counter counter;
    counter.base = text.data();
    DocSax sax(&counter);
    // Both ends carry the same counter, but only first is advanced; last serves for comparison.
    CountingIterator first{text.data(), &counter}, last{text.data() + text.size(), &counter};
    BridgeConfigRead r;
    // The whole text has to be one value: by default the parser also refuses anything but white
    // space after it.
    if (!Doc::sax_parse(first, last, &sax)) {
        r.error = sax.error;
        return r;
    }
    Walker walker(sax.lines);
    // The order matters: Http relies on the object test in Top, and Check needs the configuration
    // that Top has filled.
    if (!walker.Top(sax.root, &r.config) || !walker.Http(sax.root, &r.httpListen, &r.httpTokenFile) ||
        !walker.Check(r.config)) {
        r.error = walker.error;
        // Throws away what was filled in before the fault, so a failed read never hands out half a
        // configuration.
        r.config = BridgeConfig();
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace dmxusb
