// The front end's JSON reader with lines (front/config_reader): the lines of
// the fields its rules name, the fields' faults at their own line, and
// documents of another shape than the bridge's (a list at the top).
#include <string>

#include <gtest/gtest.h>

#include "config_reader.h"

namespace {

using dmxusb::ConfigDoc;
using dmxusb::ConfigError;
using dmxusb::ConfigFields;
using dmxusb::ConfigRules;
using dmxusb::ReadConfigDoc;

// A list of responders, as the emulator's file has.
ConfigRules ListRules()
{
    ConfigRules r;
    // The noun goes into the reader's messages, as in "a responder file is one JSON object"; with
    // topArray set, that message also offers a list.
    r.noun = "responder file";
    r.topArray = true;
    // The top list counts as level 1. kList reaches exactly 5 (list, object, sensors, its element,
    // extra) and passes; "[{\"sensors\": [[[[1]]]]}]" opens a sixth and is refused.
    r.maxDepth = 5;
    // Each entry names a container whose direct children get lines, with [] for any index: "[]"
    // gives [0].footprint its line, "[].sensors" gives [1].sensors[1] its own.
    r.recorded = {"[]", "[].sensors"};
    return r;
}

// The tests count lines in this text, starting at 1 for the opening bracket, so adding or joining
// a line moves the expected numbers. The second footprint, 600, is out of range on purpose.
const char kList[] = "[\n"
                     "  {\"uid\": \"7a70:00000001\",\n"
                     "   \"footprint\": 4},\n"
                     "  {\"uid\": \"7a70:00000002\",\n"
                     "   \"sensors\": [\n"
                     "     {\"type\": 1},\n"
                     "     {\"type\": 2, \"extra\": {\"deep\": 1}}],\n"
                     "   \"footprint\": 600}\n"
                     "]\n";

TEST(FrontConfigReader, LinesOfTheRecordedFieldsAndFaultsAtThem)
{
    // The document reads as ok despite the 600: ranges are checked later, by the ConfigFields
    // calls that give them.
    const ConfigDoc d = ReadConfigDoc(kList, ListRules());
    ASSERT_TRUE(d.ok) << d.error.message;
    EXPECT_EQ(d.lines.at("[0]"), 2);
    EXPECT_EQ(d.lines.at("[0].footprint"), 3);
    EXPECT_EQ(d.lines.at("[1].sensors[1]"), 7);
    // Not named by the rules: no path of its own.
    EXPECT_EQ(d.lines.count("[1].sensors[1].type"), 0u);

    ConfigFields f(d.lines);
    int footprint = 0;
    EXPECT_TRUE(f.Int(d.root[0], "footprint", "[0]", 0, 512, &footprint));
    EXPECT_EQ(footprint, 4);
    EXPECT_FALSE(f.Int(d.root[1], "footprint", "[1]", 0, 512, &footprint));
    // A refused value is not stored, so the 4 from the first call is still there.
    EXPECT_EQ(footprint, 4);
    EXPECT_EQ(f.error.path, "[1].footprint");
    EXPECT_EQ(f.error.line, 8);
    EXPECT_EQ(f.error.message, "600 is outside 0..512");
    // A field without a line of its own is at its nearest recorded value's.
    EXPECT_EQ(f.LineOf("[1].sensors[1].extra.deep"), 7);
    EXPECT_EQ(dmxusb::ConfigErrorText("r.json", f.error),
              "r.json:8: [1].footprint: 600 is outside 0..512");
    EXPECT_EQ(dmxusb::ConfigErrorText("", {"", 0, "empty"}), "empty");
}

TEST(FrontConfigReader, FieldReadersRefuseTheWrongTypeAndNameTheFirstUnknownKey)
{
    const ConfigDoc d =
        ReadConfigDoc("{\"b\": 1,\n \"zz\": 2,\n \"aa\": 3,\n \"t\": \"x\",\n \"on\": 1,\n"
                      " \"c\": \"up\",\n \"comment\": [1]}",
                      ConfigRules());
    ASSERT_TRUE(d.ok);
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; what they need
        // comes in as arguments.
        bool (*read)(ConfigFields&, const dmxusb::ConfigJson&);
        std::string path;
        int line;
        std::string message;
    } const cases[] = {
        {"unknown key, first in the text",
         [](ConfigFields& f, const dmxusb::ConfigJson& o) {
             return f.Keys(o, "", {"b", "t", "on", "c"});
         },
         "zz", 2, "unknown key (the keys are b, t, on, c)"},
        {"comment not texts",
         [](ConfigFields& f, const dmxusb::ConfigJson& o) {
             // Every key is allowed here, so the only fault left is the value of comment, a list
             // holding a number.
             return f.Keys(o, "", {"b", "zz", "aa", "t", "on", "c", "comment"});
         },
         "comment", 7, "not a text nor a list of texts"},
        {"text",
         [](ConfigFields& f, const dmxusb::ConfigJson& o) {
             std::string s;
             return f.Text(o, "b", "", &s);
         },
         "b", 1, "not a string"},
        {"bool",
         [](ConfigFields& f, const dmxusb::ConfigJson& o) {
             // The document gives 1 for this key, which must not pass as true.
             bool b = false;
             return f.Bool(o, "on", "", &b);
         },
         "on", 5, "neither true nor false"},
        {"choice",
         [](ConfigFields& f, const dmxusb::ConfigJson& o) {
             int c = 0;
             return f.Choice(o, "c", "", "left", "right", &c);
         },
         "c", 6, "'up' is neither left nor right"},
        {"whole",
         [](ConfigFields& f, const dmxusb::ConfigJson& o) {
             int n = 0;
             return f.Whole(o, "t", "", &n);
         },
         "t", 4, "not a whole number"},
    };
    for (const Case& c : cases) {
        // New for each case, so that an error left by one reader cannot satisfy the next case.
        ConfigFields f(d.lines);
        EXPECT_FALSE(c.read(f, d.root)) << c.what;
        EXPECT_EQ(f.error.path, c.path) << c.what;
        EXPECT_EQ(f.error.line, c.line) << c.what;
        EXPECT_EQ(f.error.message, c.message) << c.what;
    }
    // An absent key leaves the value as it was.
    ConfigFields f(d.lines);
    // 7 lies outside the 0..1 passed below, which shows that the range applies to a value in the
    // document and not to the caller's default.
    int n = 7;
    EXPECT_TRUE(f.Int(d.root, "none", "", 0, 1, &n));
    EXPECT_EQ(n, 7);
}

TEST(FrontConfigReader, DocumentsRefusedAtTheirLine)
{
    const struct {
        const char* what;
        std::string text;
        ConfigRules rules;
        ConfigError error;
    } cases[] = {
        {"list at the top",
         "\n[1]",
         ConfigRules(),
         {"", 2, "the configuration is one JSON object ({...}), not an array"}},
        {"empty list file",
         " \n",
         ListRules(),
         {"", 0, "empty: a responder file is one JSON object ({...}) or list ([...])"}},
        {"duplicate key",
         "[{\"a\": 1,\n \"a\": 2}]",
         ListRules(),
         {"[0].a", 2, "duplicate key (first given on line 1)"}},
        {"too deep",
         "[{\"sensors\": [[[[1]]]]}]",
         ListRules(),
         {"[0].sensors[0]", 1, "nested deeper than 5 levels"}},
        {"too long",
         std::string(2000, ' '),
         [] {
             // The 2000 spaces would also count as empty, so the expected message shows that the
             // length is checked first.
             ConfigRules r;
             r.maxBytes = 1000;
             r.maxBytesText = "1000 bytes";
             return r;
         }(),
         {"", 0, "2000 bytes: a configuration has at most 1000 bytes"}},
    };
    for (const auto& c : cases) {
        const ConfigDoc d = ReadConfigDoc(c.text, c.rules);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_EQ(d.error.path, c.error.path) << c.what;
        EXPECT_EQ(d.error.line, c.error.line) << c.what;
        EXPECT_EQ(d.error.message, c.error.message) << c.what;
    }
}

}  // namespace
