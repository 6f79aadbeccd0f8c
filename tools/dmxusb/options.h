// The dmxusb commands' option tables: the parser (getopt over a table), the
// usage lines and helps made from the tables, subcommands.
#ifndef DMXUSB_OPTIONS_H
#define DMXUSB_OPTIONS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"

namespace dmxusb {

// `lead` then `synopsis`, wrapped at 80 columns between bracketed groups,
// later lines indented to the end of `lead`; ends in a newline.
std::string WrapSynopsis(const std::string& lead, const std::string& synopsis);
// `text` from column `indent` (the first line after `lead`, which may end
// beyond it: the text then starts on the next line), wrapped at 80 columns
// between words; a newline in `text` starts a new line. Ends in a newline.
std::string WrapText(const std::string& lead, size_t indent, const std::string& text);
// What follows the command's name: the subcommands ("discover|get|..."),
// the operands, the options ("[--rate HZ]"; without `shared`, not those its
// parent has too) and the trailing operands.
std::string SynopsisOf(const Command& c, bool shared = true);
// "rdm get" for a subcommand, else the name.
std::string PathOf(const Command& c);
// "usage: dmxusb PATH SYNOPSIS\n" (wrapped).
std::string UsageText(const Command& c);
// The options, a row each ("  -r, --rate HZ    frames per second ..."),
// with -h, --help last where the table has no "help" of its own.
std::string OptionsText(const Command& c);
// The subcommands, each with its synopsis and its summary below it.
std::string CommandsText(const Command& c);
// The help's text with its options, subcommands and summary ("@summary@",
// as a sentence) put in.
std::string HelpBody(const Command& c);
// The usage line and the help body.
std::string HelpText(const Command& c);
// A bad-usage message and a usage text; gives EXIT_USAGE.
int UsageError(const std::string& text, const std::string& usage);
// The same as "NAME: TEXT" ("rdm: get: TEXT") with the command's usage.
int UsageError(const Command& c, const std::string& text);

// A row of a command's option table: the option, and what it does with the
// arguments (of the command's own type A). take gives "" when the option is
// taken, else what is wrong with its value: the usage error then reads
// "NAME: --OPTION VALUE: PROBLEM" (the value shown escaped).
template <class A>
struct OptionRow {
    Option option;
    std::string (*take)(A& args, const char* value);
};
// A flag that sets (or clears) a bool of the arguments.
template <class A, bool A::*Field>
std::string SetFlag(A& a, const char*)
{
    a.*Field = true;
    return std::string();
}
template <class A, bool A::*Field>
std::string ClearFlag(A& a, const char*)
{
    a.*Field = false;
    return std::string();
}
// The Options of a table, for its Command.
template <class A, size_t N>
std::vector<Option> OptionsOf(const OptionRow<A> (&rows)[N])
{
    std::vector<Option> options;
    for (const OptionRow<A>& r : rows)
        options.push_back(r.option);
    return options;
}

// Takes one option with its value (nullptr when it has none) by its index
// in c.options: -1 to go on, else the exit status.
using TakeOption = std::function<int(size_t index, const char* value)>;
// Parses argv (argv[0] the command's name) by c.options; what is not an
// option goes to *operands in order. -1 to go on, or the exit status (help
// printed, or a usage error). An option named "json" among them turns JSON
// failures on wherever it stands. -h and --help are every command's.
int ParseOptions(const Command& c, int argc, char** argv, const TakeOption& take,
                 std::vector<std::string>* operands);
// The usage error of an option's refused value.
int OptionError(const Command& c, const Option& o, const char* value, const std::string& problem);
// Ends the program when c.options are not `options` (a command built from
// another table than it parses with).
void CheckTable(const Command& c, const std::vector<Option>& options);
// The same with the command's table, whose rows c.options must be.
template <class A, size_t N>
int ParseOptions(const Command& c, int argc, char** argv, const OptionRow<A> (&rows)[N], A& args,
                 std::vector<std::string>* operands)
{
    CheckTable(c, OptionsOf(rows));
    return ParseOptions(
        c, argc, argv,
        [&](size_t i, const char* value) {
            const std::string problem = rows[i].take(args, value);
            return problem.empty() ? -1 : OptionError(c, rows[i].option, value, problem);
        },
        operands);
}
// The first operand as DEVICE, with at most `most` operands in all. -1 to go
// on, or the exit status of the usage error.
int TakeDevice(const Command& c, const std::vector<std::string>& operands, size_t most,
               std::string* device);
// The run of a command of subcommands: the first word that is no option
// (nor an option's value) names the subcommand, which gets the rest; with
// none, the help (for -h or --help) or a usage error.
int RunSubcommand(const Command& c, int argc, char** argv);
// The bash completion script for dmxusb, from the tables under `root` (its
// subcommands are the commands, its options dmxusb's own).
std::string CompletionScript(const Command& root);

}  // namespace dmxusb

#endif
