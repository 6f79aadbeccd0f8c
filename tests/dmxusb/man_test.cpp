// dmxusb's man page against its command tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dmxusb_fixture.h"

namespace {

using namespace dmxusbtest;

// The man page and the tables: every option of every command's table
// (as its help, made from the table, lists it) has an entry (.TP) in the
// command's section of the man page, and every entry there is one of them.

const std::regex kOptionRow("^  (-[a-zA-Z0-9], |    )--([a-z0-9-]+)");
const std::regex kCommandRow("^  ([a-z]+)( |$)");

// The options a help lists (-h, --help left out: every command has it) and
// the commands or subcommands it lists.
void ReadHelp(const std::string& help, std::set<std::string>* options,
              std::vector<std::string>* commands)
{
    std::istringstream in(help);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, m, kOptionRow) && m[2] != "help")
            options->insert(m[2]);
        else if (commands && std::regex_search(line, m, kCommandRow))
            commands->push_back(m[1]);
    }
}

// The options of the entries (the line after .TP or .TQ) of each command's
// section (.SS "NAME ..."), by the section's first word.
std::map<std::string, std::set<std::string>> ManEntries(const std::string& path)
{
    std::map<std::string, std::set<std::string>> entries;
    std::istringstream in(Slurp(path));
    const std::regex section("^\\.SS \"?([a-z]+)"), option("\\\\-\\\\-([a-z0-9\\\\-]+)");
    std::string name, previous;
    std::smatch m;
    for (std::string line; std::getline(in, line); previous = line) {
        if (line.rfind(".SH", 0) == 0)
            name.clear();
        if (std::regex_search(line, m, section))
            entries[name = m[1]];
        if (name.empty() || (previous != ".TP" && previous != ".TQ"))
            continue;
        for (auto it = std::sregex_iterator(line.begin(), line.end(), option);
             it != std::sregex_iterator(); ++it)
            entries[name].insert(std::regex_replace((*it)[1].str(), std::regex("\\\\-"), "-"));
    }
    return entries;
}

std::string Listed(const std::set<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += " --" + n;
    return text;
}

TEST(ManPageTest, HoldsEveryOptionOfEveryTableAndNoOther)
{
    const std::map<std::string, std::set<std::string>> man = ManEntries(DMXUSB_MAN_PATH);
    std::vector<std::string> commands;
    std::set<std::string> ignored;
    ReadHelp(Dmxusb({"--help"}).out, &ignored, &commands);
    ASSERT_GE(commands.size(), 7u);
    for (const std::string& c : commands) {
        std::set<std::string> table;
        std::vector<std::string> subcommands;
        ReadHelp(Dmxusb({c, "--help"}).out, &table, &subcommands);
        for (const std::string& sub : subcommands)
            ReadHelp(Dmxusb({c, sub, "--help"}).out, &table, nullptr);
        ASSERT_FALSE(table.empty()) << c;
        const std::set<std::string> entries = man.count(c) ? man.at(c) : std::set<std::string>();
        std::set<std::string> missing, extra;
        std::set_difference(table.begin(), table.end(), entries.begin(), entries.end(),
                            std::inserter(missing, missing.end()));
        std::set_difference(entries.begin(), entries.end(), table.begin(), table.end(),
                            std::inserter(extra, extra.end()));
        EXPECT_TRUE(missing.empty()) << "dmxusb " << c << ": not in the man page:" << Listed(missing);
        EXPECT_TRUE(extra.empty()) << "dmxusb " << c
                                   << ": in the man page, in no table:" << Listed(extra);
    }
    for (const auto& [section, options] : man)
        EXPECT_NE(std::find(commands.begin(), commands.end(), section), commands.end())
            << "the man page's section " << section << " is no command";
}

}  // namespace
