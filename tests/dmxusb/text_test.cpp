// dmxusb's texts: input shown in messages, counts, and the status line
// fitted to a width.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

namespace {

using dmxusb::Columns;
using dmxusb::FitLine;
using dmxusb::Shown;

const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kCut = "...";

TEST(ShownTest, ControlBytesAreEscapedAndLongInputIsCut)
{
    struct Case {
        std::string input, shown;
    };
    const Case cases[] = {
        {"1=50%", "1=50%"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\r", "tab\\x09here\\x0d"},
        {"\x7f", "\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\xC2\xB5s", "\xC2\xB5s"},  // UTF-8 is kept
        {"\xC2\x9B"
         "31m",
         "\\xc2\\x9b31m"},  // a C1 control (CSI) is not
        {"\xFF\xC3", "\\xff\\xc3"},  // nor bytes that are no UTF-8
        {"a\xE2\x80\xAE"
         "b",
         "a\\xe2\\x80\\xaeb"},  // nor U+202E, which reverses what follows
        {"\xE2\x81\xA6\xE2\x80\xA8\xD8\x9C", "\\xe2\\x81\\xa6\\xe2\\x80\\xa8\\xd8\\x9c"},
        {"\xE2\x80\x94 \"q\"", "\xE2\x80\x94 \"q\""},  // a dash is kept; a quote outside ShownQuoted too
        {std::string(40, 'x'), std::string(40, 'x')},
        {std::string(41, 'x'), std::string(40, 'x') + kEllipsis},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Shown(c.input), c.shown) << c.shown;
}

TEST(ShownTest, QuotedEscapesTheQuoteWithin)
{
    EXPECT_EQ(dmxusb::ShownQuoted("desk \"one\"\xE2\x80\xAE"), "\"desk \\x22one\\x22\\xe2\\x80\\xae\"");
    EXPECT_EQ(dmxusb::ShownQuoted(std::string(41, 'x')), "\"" + std::string(40, 'x') + kEllipsis + "\"");
}

TEST(Utf8ReplacedTest, OnlyBytesThatAreNoUtf8AreReplaced)
{
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case {
        std::string input, replaced;
    };
    const Case cases[] = {
        {std::string("\x1b[2J\n\0", 7), std::string("\x1b[2J\n\0", 7)},  // controls stay
        {"\xC2\xB5s \xC2\x9B \xF0\x9F\x92\xA1", "\xC2\xB5s \xC2\x9B \xF0\x9F\x92\xA1"},
        {"a\xFF"
         "b",
         "a" + kReplacement + "b"},
        {"\xC3(", kReplacement + "("},  // cut short
        {"\xC0\xAF", kReplacement + kReplacement},  // overlong
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
        {"\xE2\x82", kReplacement + kReplacement},  // cut at the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(dmxusb::Utf8Replaced(c.input), c.replaced) << Shown(c.input);
}

TEST(CountTest, OneIsSingular)
{
    EXPECT_EQ(dmxusb::Count(0, "frame"), "0 frames");
    EXPECT_EQ(dmxusb::Count(1, "frame"), "1 frame");
    EXPECT_EQ(dmxusb::Count(2, "message"), "2 messages");
}

TEST(FitLineTest, TheNameIsShortenedFirstThenFieldsGo)
{
    const std::string name = "/dev/serial/by-id/usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0";
    const std::vector<std::string> fields = {"running", "40.0 frames/s", "1234 frames", "0 late",
                                             "0 reconnects"};
    const std::string whole = name + ": running  40.0 frames/s  1234 frames  0 late  0 reconnects";
    EXPECT_EQ(FitLine(name, fields, 200), whole);
    EXPECT_EQ(FitLine(name, fields, Columns(whole)), whole);
    // One column short: the name gives way, from its start.
    const std::string fit = FitLine(name, fields, Columns(whole) - 1);
    EXPECT_EQ(Columns(fit), Columns(whole) - 1);
    EXPECT_EQ(fit,
              kCut + name.substr(4) + ": running  40.0 frames/s  1234 frames  0 late  0 reconnects");
    // Narrower: the name keeps at least its last part, fields go from the end.
    for (size_t width : {79u, 60u, 40u, 20u, 5u, 1u}) {
        const std::string line = FitLine(name, fields, width);
        EXPECT_LE(Columns(line), width) << line;
        if (width >= 60) {
            EXPECT_NE(line.find("usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0: running"),
                      std::string::npos)
                << line;
        }
    }
    // Fields that cannot stay leave their room to the name.
    EXPECT_EQ(FitLine(name, fields, 79),
              kCut + name.substr(name.size() - 52) + ": running  40.0 frames/s");
    EXPECT_EQ(FitLine("/dev/ttyUSB0", fields, 40), "/dev/ttyUSB0: running  40.0 frames/s");
    EXPECT_EQ(FitLine("/dev/ttyUSB0", fields, 35), kCut + "/ttyUSB0: running  40.0 frames/s");
    EXPECT_EQ(FitLine("/dev/ttyUSB0", fields, 34), kCut + "ttyUSB0: running  40.0 frames/s");
    // A last part longer than the line: its tail, so the state still shows.
    EXPECT_EQ(FitLine(name, fields, 40), kCut + name.substr(name.size() - 28) + ": running");
    EXPECT_EQ(FitLine("/dev/ttyUSB0", fields, 12), "/dev/ttyUSB0");
    EXPECT_EQ(FitLine("/dev/ttyUSB0", fields, 9), "...tty...");
}

}  // namespace
