// The bridge's configuration reader (front/bridge_config): faults
// named with the field and the line, files that are not regular files
// refused without blocking, and messages that quote no more of the text than
// a key or a token.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_config.h"
#include "monotonic_clock.h"

namespace {

using dmxusb::BridgeConfigErrorText;
using dmxusb::BridgeConfigRead;
using dmxusb::ReadBridgeConfigFile;
using dmxusb::ReadBridgeConfigText;

// Gives the reader small JSON texts and files and compares the error's path, line and message with
// what the user should see. The two builders wrap one fragment in an output that is otherwise
// complete, so the fault under test is the only one. Refusal rows go through one common check, and
// longer cases are written out in their tests. Errors come back raw from the reader, and
// BridgeConfigErrorText turns them into the printed form, so both stages are tested. The tests
// share no state, and the one that needs files makes and removes its own.
std::string Output(const std::string& rest)
{
    return "{\"device\": \"/dev/ttyUSB0\"" + (rest.empty() ? "" : ", " + rest) + "}";
}

std::string Outputs(const std::string& rest) { return "{\"outputs\": [" + Output(rest) + "]}"; }

struct Refusal {
    const char* what;
    std::string text;
    // Empty when the fault lies in the text as a whole and not in one field.
    std::string path;
    // Counted from 1; 0 means that the error has no line, as for an empty text.
    int line;
    std::string message;  // the start of it
};

void ExpectRefusals(const std::vector<Refusal>& cases)
{
    for (const Refusal& c : cases) {
        const BridgeConfigRead r = ReadBridgeConfigText(c.text);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error.path, c.path) << c.what << ": " << r.error.message;
        EXPECT_EQ(r.error.line, c.line) << c.what << ": " << r.error.message;
        // Compares just the beginning, so a row can leave out the tail of a message, such as a
        // list of valid keys or the parser's own details. A message shorter than expected still
        // fails.
        EXPECT_EQ(r.error.message.compare(0, c.message.size(), c.message), 0)
            << c.what << ": " << r.error.message;
    }
}

TEST(BridgeConfigReader, BadInputIsRefusedWithItsFieldAndLine)
{
    // The frame that does not fit: 513 slots, start code included, of 44 us each make 22572 us,
    // and break and mark of 1000 us each bring it to 24572 us. 1/44 s is 22727 us, which is too
    // short, and 1000000 / 24572 = 40.7 gives the "40 at most". The huge values are 2^64 - 1,
    // which a 64-bit integer still holds, and 2^70, which none does; both must be refused and not
    // wrapped into range.
    ExpectRefusals({
        {"a key twice", "{\"outputs\": [{\"device\": \"/dev/ttyUSB0\", \"sacn\": 1,\n\"sacn\": 5}]}",
         "outputs[0].sacn", 2, "duplicate key (first given on line 1)"},
        {"a kind twice",
         "{\"outputs\": [{\"device\": \"/dev/ttyUSB0\", \"sacn\": 1,\n\"kind\": \"open\",\n\n"
         "\"kind\": \"pro\"}]}",
         "outputs[0].kind", 4, "duplicate key (first given on line 2)"},
        {"a top key twice", "{\"name\": \"a\",\n\"outputs\": [],\n\"name\": \"b\"}", "name", 3,
         "duplicate key (first given on line 1)"},
        {"a key twice deep in an unknown key", "{\"x\": {\"y\": {\"a\": 1,\n\"a\": 2}}}", "x", 2,
         "duplicate key"},
        {"hold without blackout", Outputs("\"sacn\": 1, \"hold\": 3"), "outputs[0].hold", 1,
         "only with \"loss\": \"blackout\""},
        {"hold with loss hold", Outputs("\"sacn\": 1, \"loss\": \"hold\", \"hold\": 0"),
         "outputs[0].hold", 1, "only with \"loss\": \"blackout\""},
        {"a relative device", "{\"outputs\": [{\"device\": \"ttyUSB0\", \"sacn\": 1}]}",
         "outputs[0].device", 1, "'ttyUSB0' is a relative path"},
        {"a relative input", "{\"inputs\": [{\"device\": \"./ttyUSB0\", \"sacn\": 1}]}",
         "inputs[0].device", 1, "'./ttyUSB0' is a relative path"},
        {"a NUL in a device", "{\"outputs\": [{\"device\": \"/dev/ttyUSB0\\u0000x\", \"sacn\": 1}]}",
         "outputs[0].device", 1, "holds a NUL byte"},
        {"a NUL in the bind address", "{\"bind\": \"127.0.0.1\\u0000x\"}", "bind", 1,
         "holds a NUL byte"},
        {"an array", "[" + Output("\"sacn\": 1") + "]", "", 1,
         "the configuration is one JSON object ({...}), not an array"},
        {"a number", "7", "", 1, "the configuration is one JSON object"},
        {"a line comment", "{\"outputs\": [\n// stage left\n" + Output("\"sacn\": 1") + "]}",
         "outputs[0]", 2, "a comment: JSON has none; explanatory text goes in a \"comment\" key"},
        {"a block comment", "/* rig */ {}", "", 1, "a comment: JSON has none"},
        {"a shell comment", "# rig\n{}", "", 1, "a comment: JSON has none"},
        {"nothing", " \n", "", 0, "empty"},
        {"a comment of a number", "{\"comment\": 7}", "comment", 1, "not a text nor a list of texts"},
        {"a comment list with a number", "{\"comment\": [\"a\",\n 7]}", "comment", 1,
         "not a text nor a list of texts"},
        {"unknown keys: the first in the text", "{\"zz\": 1,\n\"aa\": 2}", "zz", 1, "unknown key"},
        {"an unknown key", Outputs("\"sacn\": 1,\n\"colour\": 2"), "outputs[0].colour", 2,
         "unknown key"},
        {"a float universe", Outputs("\"sacn\": 1.0"), "outputs[0].sacn", 1, "not a whole number"},
        {"a huge universe", Outputs("\"sacn\": 18446744073709551615"), "outputs[0].sacn", 1,
         "18446744073709551615 is out of range"},
        {"a huge port-address", Outputs("\"artnet\": 18446744073709551615"), "outputs[0].artnet", 1,
         "not a port-address"},
        // The stream's ranges are the library's (CheckStreamOptionFields), at the key's line.
        {"a PRO's rate", Outputs("\"sacn\": 1, \"rate\": 41"), "outputs[0].rate", 1,
         "41 is outside 1..40"},
        {"an OPEN's rate", Outputs("\"sacn\": 1, \"kind\": \"open\", \"rate\": 45"), "outputs[0].rate",
         1, "45 is outside 1..44"},
        {"an OPEN's break", Outputs("\"sacn\": 1, \"kind\": \"open\", \"break\": 91"),
         "outputs[0].break", 1, "91 is outside 92..1000"},
        {"an OPEN's mab", Outputs("\"sacn\": 1, \"kind\": \"open\", \"mab\": 1001"), "outputs[0].mab", 1,
         "1001 is outside 12..1000"},
        {"no slots", Outputs("\"sacn\": 1, \"slots\": 0"), "outputs[0].slots", 1, "0 is outside 1..512"},
        {"a frame too long for the rate",
         Outputs("\"sacn\": 1, \"kind\": \"open\", \"rate\": 44, \"break\": 1000, \"mab\": 1000"),
         "outputs[0].rate", 1, "break, mark and 512 slots do not fit in 1/44 s (40 at most)"},
        // A PRO times its own break and mark: refused even at the values the stream's range takes.
        {"a PRO's break",
         Outputs("\"sacn\": 1, \"break\": " + std::to_string(enttec::DmxStreamOptions().breakUs)),
         "outputs[0].break", 1, "only for an OPEN DMX USB (\"kind\": \"open\")"},
        {"a PRO's mab",
         Outputs("\"sacn\": 1, \"mab\": " + std::to_string(enttec::DmxStreamOptions().mabUs)),
         "outputs[0].mab", 1, "only for an OPEN DMX USB (\"kind\": \"open\")"},
        {"a port-address with a leading zero", Outputs("\"artnet\": \"00.0.1\""), "outputs[0].artnet", 1,
         "not a port-address"},
        {"a rate of 2**70", Outputs("\"sacn\": 1, \"rate\": 1180591620717411303424"), "outputs[0].rate",
         1, "out of range"},
        {"a device twice (the library's check, at its line)",
         "{\"outputs\": [" + Output("\"sacn\": 1") + ",\n" + Output("\"sacn\": 2") + "]}",
         "outputs[1].device", 2, "'/dev/ttyUSB0' is given twice"},
    });
}

TEST(BridgeConfigReader, NestingBeyondTheLimitIsRefusedAndDeepTextIsCheap)
{
    auto nested = [](int depth) {
        // The object is the first level, so depth - 1 arrays are put inside it: 15 brackets for a
        // depth of 16.
        return "{\"x\": " + std::string(size_t(depth - 1), '[') + std::string(size_t(depth - 1), ']') +
               "}";
    };
    // At the limit the parser goes on (and the key is unknown); one more is refused.
    BridgeConfigRead r = ReadBridgeConfigText(nested(dmxusb::kBridgeConfigMaxDepth));
    // rfind with position 0 can match just at the start, so the result 0 means that the message
    // begins with this text.
    EXPECT_EQ(r.error.message.rfind("unknown key", 0), 0u) << r.error.message;
    r = ReadBridgeConfigText(nested(dmxusb::kBridgeConfigMaxDepth + 1));
    EXPECT_EQ(r.error.message.rfind("nested deeper than 16 levels", 0), 0u) << r.error.message;
    // The path stops at the top-level key, however deep inside it the limit was passed.
    EXPECT_EQ(r.error.path, "x");
    // A megabyte of brackets (1.5 GB once) is refused as it is read.
    r = ReadBridgeConfigText("{\"x\":" + std::string(dmxusb::kBridgeConfigMaxBytes - 10, '['));
    EXPECT_EQ(r.error.message.rfind("nested deeper", 0), 0u) << r.error.message;
    // An array at the top is refused for being an array, before its depth matters, so the message
    // is not the one about nesting.
    r = ReadBridgeConfigText(std::string(dmxusb::kBridgeConfigMaxBytes, '['));
    EXPECT_EQ(r.error.message, "the configuration is one JSON object ({...}), not an array");
    // 1048576 + 1 bytes. Blanks alone would otherwise be reported as empty, so this message shows
    // that the size is checked before the text is looked at.
    r = ReadBridgeConfigText(std::string(dmxusb::kBridgeConfigMaxBytes + 1, ' '));
    EXPECT_EQ(r.error.message, "1048577 bytes: a configuration has at most 1 MiB");
}

TEST(BridgeConfigReader, CommentsAreIgnoredAndAConfigurationMayRunNothing)
{
    BridgeConfigRead r =
        ReadBridgeConfigText("{\"comment\": [\"Run nothing until edited.\", \"See dmxusb(1).\"],\n"
                             " \"outputs\": [], \"inputs\": []}");
    ASSERT_TRUE(r.ok) << r.error.message;
    // Empty lists are valid, so a configuration can be installed before any device is named in it.
    EXPECT_TRUE(r.config.outputs.empty() && r.config.inputs.empty());
    r = ReadBridgeConfigText("{}");
    EXPECT_TRUE(r.ok) << r.error.message;
    // Still checked as a whole: a bad address with no outputs is refused.
    r = ReadBridgeConfigText("{\"bind\": \"127.0.0\"}");
    EXPECT_FALSE(r.ok);
    // The address has three parts instead of four. It is refused although no output would use it.
    EXPECT_EQ(r.error.path, "bind");
    r = ReadBridgeConfigText("{\"comment\": \"stage left\", \"outputs\": [" +
                             Output("\"comment\": \"the dimmers\", \"sacn\": 3, \"artnet\": \"1.2.3\"") +
                             "]}");
    ASSERT_TRUE(r.ok) << r.error.message;
    ASSERT_EQ(r.config.outputs.size(), 1u);
    EXPECT_EQ(r.config.outputs[0].sacnUniverse, 3);
    // The text "1.2.3" is net, sub-net and universe: 256 + 32 + 3 = 291.
    EXPECT_EQ(r.config.outputs[0].artnetPortAddress, (1 << 8) | (2 << 4) | 3);
    // An output configured here does not read from its interface.
    EXPECT_EQ(r.config.outputs[0].stream.input, enttec::InputMode::Off);
}

TEST(BridgeConfigReader, MessagesQuoteATokenEscapedAndNeverALine)
{
    // A syntax error names no bytes of the text (the parser's "last read").
    BridgeConfigRead r =
        ReadBridgeConfigText("{\"outputs\": [{\"device\": \"/dev/x\",\nsecret-line-of-a-file}]}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.line, 2);
    // The parser's own message would quote the text it read last, and that text may come from any
    // file that was named by mistake.
    EXPECT_EQ(r.error.message.find("secret"), std::string::npos) << r.error.message;
    EXPECT_EQ(r.error.message.rfind("syntax error", 0), 0u) << r.error.message;
    // The literal is split because a hex escape takes as many digits as follow: written in one
    // piece, \x01cd would be a single escape.
    r = ReadBridgeConfigText("{\"name\": \"ab\x01"
                             "cd\"}");
    EXPECT_EQ(r.error.message.find("cd"), std::string::npos) << r.error.message;
    r = ReadBridgeConfigText("root:x:0:0:root:/root:/bin/bash\n");
    // A text that is no JSON at all gets an error without any of its content.
    EXPECT_EQ(r.error.message.find("root"), std::string::npos) << r.error.message;
    // A token is escaped: control bytes, U+202E.
    r = ReadBridgeConfigText(Outputs("\"sacn\": 1, \"kind\": \"\\u202eorp\\u001b[2J\""));
    // The right-to-left override becomes its three UTF-8 bytes and ESC becomes \x1b, all as plain
    // characters. Printed raw, the first would reverse the rest of the line and the second could
    // drive the terminal.
    EXPECT_EQ(r.error.message, "'\\xe2\\x80\\xaeorp\\x1b[2J' is neither pro nor open");
    // An unknown key is escaped where the error is printed.
    r = ReadBridgeConfigText("{\"\\u001b]0;x\\u0007\": 1}");
    // The printed form is file, line, path and message. The path in the error is still raw, so
    // this step has to escape it.
    EXPECT_EQ(BridgeConfigErrorText("/etc/dmxusb/bridge.json", r.error),
              "/etc/dmxusb/bridge.json:1: \\x1b]0;x\\x07: unknown key (the keys are bind, allow, name, "
              "outputs, "
              "inputs, http, comment)");
    EXPECT_EQ(BridgeConfigErrorText("a\nb.json", {"", 0, "is a directory"}),
              "a\\x0ab.json: is a directory");
}

// No raw control byte, and at most `most` bytes.
void ExpectShownBounded(const std::string& text, size_t most, const std::string& what)
{
    // Cut to 200 bytes, so that a failed check does not itself print the huge text it complains
    // about.
    EXPECT_LE(text.size(), most) << what << ": " << text.substr(0, 200);
    // Read as unsigned char, since plain char may be signed and the bytes of the UTF-8 ellipsis
    // would then be negative and count as control bytes.
    for (unsigned char c : text)
        EXPECT_FALSE(c < 0x20 || c == 0x7F) << what << ": " << text.substr(0, 200);
}

TEST(BridgeConfigReader, AValueTooLongOrNotJsonNamesItsFieldAndShowsAtMostAToken)
{
    const std::string zeros(500000, '0');
    // Each of these fails in the parser, before there is a value to check, yet the error still has
    // to name the field being read, down to the place in a list.
    ExpectRefusals({
        {"a number of 500 000 digits", Outputs("\"sacn\": 1" + zeros), "outputs[0].sacn", 1,
         "a number too large for any field"},
        // What json.dumps gives for float("nan"), float("inf") and a lone surrogate.
        {"NaN", Outputs("\"sacn\": 1, \"hold\": NaN"), "outputs[0].hold", 1, "not a number JSON has"},
        {"Infinity", Outputs("\"sacn\": 1, \"rate\": Infinity"), "outputs[0].rate", 1,
         "not a number JSON has"},
        {"-Infinity", "{\"outputs\": [" + Output("\"sacn\": -Infinity") + "]}", "outputs[0].sacn", 1,
         "not a number JSON has"},
        {"a lone surrogate", Outputs("\"sacn\": 1, \"name\": \"\\ud800\""), "outputs[0].name", 1,
         "syntax error while parsing value - invalid string: surrogate"},
        {"a syntax error in a list", "{\"allow\": [\"127.0.0.0/8\", x]}", "allow[1]", 1, "syntax error"},
    });
    // A long key and a long value are cut at 40 bytes, escaped where printed.
    const std::string key(5000, 'k'), device = "/dev/" + std::string(5000, 'd');
    BridgeConfigRead r = ReadBridgeConfigText(Outputs("\"sacn\": 1, \"" + key + "\": 1"));
    // 40 bytes of the key are kept, followed by an ellipsis that marks the cut.
    EXPECT_EQ(r.error.path, "outputs[0]." + key.substr(0, 40) + "\u2026");
    r = ReadBridgeConfigText("{\"outputs\": [{\"device\": \"" + device +
                             "\", \"sacn\": 1}, {\"device\": \"" + device + "\", \"sacn\": 2}]}");
    // The quoted part is "/dev/" and 35 of the 5000 letters, 40 bytes together.
    EXPECT_EQ(r.error.message, "'" + device.substr(0, 40) + "\u2026' is given twice");
    r = ReadBridgeConfigText("{\"bind\": \"\\u001b" + std::string(300, 'b') + "\"}");
    EXPECT_EQ(r.error.path, "bind");
    const std::string shown = BridgeConfigErrorText("/etc/dmxusb/bridge.json", r.error);
    ExpectShownBounded(shown, 120, "bind");
    // The cut comes before the escaping: ESC counts as one byte of the 40, which leaves 39
    // letters, although it is printed as four characters.
    EXPECT_NE(shown.find("'\\x1b" + std::string(39, 'b') + "\u2026' is no IPv4 address"),
              std::string::npos)
        << shown;
    // The number has 500001 digits, none of which may make the printed line long.
    r = ReadBridgeConfigText(Outputs("\"sacn\": 1" + zeros));
    ExpectShownBounded(BridgeConfigErrorText("f.json", r.error), 120, "digits");
}

std::string TempPath(const std::string& name)
{
    // The process number keeps test runs going on at the same time from using each other's files.
    return "/tmp/dmxbridge-config-" + std::to_string(getpid()) + "-" + name;
}

TEST(BridgeConfigReader, OnlyARegularFileIsReadAndNothingBlocks)
{
    const std::string fifo = TempPath("fifo"), dir = TempPath("dir"), big = TempPath("big.json"),
                      link = TempPath("link.json"), good = TempPath("good.json");
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait for ever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The text around the filler is 13 + 2 bytes, so the file has 1048576 + 15 = 1048591 bytes,
    // the number expected in the message.
    std::ofstream(big) << "{\"comment\": \"" << std::string(dmxusb::kBridgeConfigMaxBytes, 'x') << "\"}";
    // The unnamed stream is destroyed at the end of the statement, which writes the text out and
    // closes the file before it is read.
    std::ofstream(good) << Outputs("\"sacn\": 1");
    // The link itself has a harmless name, so the kind of file must be judged by what it leads to.
    // Reading /dev/zero would not come to an end.
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    struct Case {
        std::string path, message;
    };
    const Case cases[] = {
        {fifo, "is a FIFO (named pipe): a configuration is read only from a regular file"},
        {dir, "is a directory, not a configuration file"},
        {"/dev/zero", "is a device: a configuration is read only from a regular file"},
        {link, "is a device: a configuration is read only from a regular file"},
        {big, "1048591 bytes: a configuration has at most 1 MiB"},
        {TempPath("absent.json"), "cannot be read: No such file or directory"},
    };
    for (const Case& c : cases) {
        const int64_t start = monotonic::NowNs();
        const BridgeConfigRead r = ReadBridgeConfigFile(c.path);
        // A generous bound: it catches a read that waits or takes in endless data, not a slow
        // machine.
        EXPECT_LT(monotonic::NowNs() - start, 5000000000LL) << c.path;
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.error.message, c.message) << c.path;
        // These faults belong to the file and not to a place in its text.
        EXPECT_EQ(r.error.line, 0) << c.path;
    }
    const BridgeConfigRead r = ReadBridgeConfigFile(good);
    EXPECT_TRUE(r.ok) << r.error.message;
    // Removes the link and not the device behind it. The directory needs rmdir, and the absent
    // file was not made.
    for (const std::string& p : {fifo, big, link, good})
        unlink(p.c_str());
    rmdir(dir.c_str());
}

// "http": the web page's settings, for the program to judge; the rest of the
// object as strictly as the others.
TEST(BridgeConfigReader, HttpKeyGivesThePageSettings)
{
    BridgeConfigRead r = ReadBridgeConfigText(
        "{\"outputs\": [], \"http\": {\"listen\": \"127.0.0.1:8512\", \"token_file\": \"/etc/t\"}}");
    ASSERT_TRUE(r.ok) << r.error.Text();
    // Both settings are handed on as plain text, apart from the bridge's own configuration.
    EXPECT_EQ(r.httpListen, "127.0.0.1:8512");
    EXPECT_EQ(r.httpTokenFile, "/etc/t");
    r = ReadBridgeConfigText("{\"outputs\": []}");
    ASSERT_TRUE(r.ok);
    // Without an "http" key the address stays empty, which is how a caller can tell that no page
    // was configured.
    EXPECT_EQ(r.httpListen, "");
    // In the third row the address "8512" passes the reader and the unknown key is what gets
    // refused, so the path is http.port. In the last row the value is a text and not an object,
    // and the path ends at http itself.
    const struct {
        const char* http;
        const char* path;
    } refused[] = {
        {"{}", "http.listen"},
        {"{\"listen\": 8512}", "http.listen"},
        {"{\"listen\": \"8512\", \"port\": 1}", "http.port"},
        {"\"127.0.0.1:8512\"", "http"},
    };
    for (const auto& c : refused) {
        // The first piece is made a std::string because two C strings cannot be joined with +.
        r = ReadBridgeConfigText(std::string("{\"http\": ") + c.http + "}");
        EXPECT_FALSE(r.ok) << c.http;
        EXPECT_EQ(r.error.path, c.path) << c.http << ": " << r.error.Text();
    }
}

}  // namespace
