// A JSON document read with the line of each field, for the readers of
// configuration files (the bridge's, the emulator's responders, a player's
// outputs): the document, the lines of the fields its rules name, and a
// field reader whose failures carry the field's path and line.
//
// A path is "outputs[2].rate": members joined with '.', elements as [N], a
// key cut to 40 bytes. Time and memory are linear in the size of the text.
#ifndef DMXUSB_FRONT_CONFIG_READER_H
#define DMXUSB_FRONT_CONFIG_READER_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace dmxusb {

// What is wrong with a document: the field's path ("" for the whole), the
// line where the text gave it (from 1; 0 where there is none, such as a file
// that cannot be read) and why. The message is safe to print: what it quotes
// of the text is escaped, and it holds no more of the text than a key or a
// token.
struct ConfigError {
    std::string path;
    int line = 0;
    std::string message;
    bool Ok() const { return message.empty(); }
};

// What a reader accepts. The noun names the document in messages ("the
// configuration is one JSON object"). The top's members always get lines;
// `recorded` names the values whose members or elements get them too, an
// element of a list written "list[]": {"outputs", "outputs[]"} gives the
// lines of each output's members. Nothing else gets a path, so the paths
// kept stay short whatever the text holds.
struct ConfigRules {
    std::string noun = "configuration";
    size_t maxBytes = 1 << 20;
    std::string maxBytesText = "1 MiB";
    int maxDepth = 16;
    std::string depthNote;  // after "nested deeper than N levels", such as " (a configuration has 3)"
    bool topArray = false;  // a list at the top is read (else refused as it is read)
    std::vector<std::string> recorded;
};

// The map's objects find a key in log time whatever their size.
using ConfigJson = nlohmann::json;

struct ConfigDoc {
    bool ok = false;
    ConfigJson root;
    std::unordered_map<std::string, int> lines;  // by path
    ConfigError error;  // !ok: where the text is no document
};

// The text parsed: refused when over maxBytes, empty, no JSON (the parser's
// message without the text's bytes; a comment, NaN and Infinity said as
// such), with a duplicate key, nested deeper than maxDepth, or a list at the
// top unless topArray.
ConfigDoc ReadConfigDoc(const std::string& text, const ConfigRules& rules);

// A file's text: read only when it is a regular file (looked at before it is
// opened, and again once open), opened without blocking, of at most
// maxBytes. Nothing is opened but the file.
struct ConfigFileText {
    bool ok = false;
    std::string text;
    ConfigError error;  // line 0
};
ConfigFileText ReadConfigFileText(const std::string& path, const ConfigRules& rules);

// "path.key" (the key cut to 40 bytes with "…"); "key" at the top.
std::string ConfigPath(const std::string& path, const std::string& key);

// "FILE:LINE: PATH: MESSAGE", leaving out what the error has not; FILE and
// PATH escaped. FILE "" leaves it out too.
std::string ConfigErrorText(const std::string& file, const ConfigError& error);

// Reads a document's fields: each call reads obj[key] (obj at `path`) into
// *out, leaves *out as it is when the key is absent, and on a fault keeps
// the first error (with the field's line) and returns false.
class ConfigFields {
public:
    explicit ConfigFields(const std::unordered_map<std::string, int>& lines) : lines_(lines) {}

    // The line of the path, else of the nearest value above it that has
    // one, else 1.
    int LineOf(std::string path) const;
    // Records the error; false.
    bool Fail(const std::string& path, const std::string& message);

    // obj is an object of these keys only (the first unknown key in the
    // text's order is named); its "comment", if any, a text or a list of
    // texts.
    bool Keys(const ConfigJson& obj, const std::string& path, const std::vector<std::string>& known);
    // A string without a NUL byte.
    bool Text(const ConfigJson& obj, const std::string& key, const std::string& path, std::string* out);
    // A whole number that fits an int.
    bool Whole(const ConfigJson& obj, const std::string& key, const std::string& path, int* out);
    // A whole number in lo..hi.
    bool Int(const ConfigJson& obj, const std::string& key, const std::string& path, int lo, int hi,
             int* out);
    // true or false.
    bool Bool(const ConfigJson& obj, const std::string& key, const std::string& path, bool* out);
    // One of two texts: *out 0 for a, 1 for b.
    bool Choice(const ConfigJson& obj, const std::string& key, const std::string& path, const char* a,
                const char* b, int* out);
    // v holds no NUL byte (the field at `at`).
    bool NoNul(const std::string& v, const std::string& at);

    ConfigError error;

private:
    const std::unordered_map<std::string, int>& lines_;
};

}  // namespace dmxusb

#endif
