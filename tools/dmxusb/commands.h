// The dmxusb commands as tables. A command is one Command: its name, its
// operands, a line for the list of commands, its help, its options and,
// for a command of subcommands (rdm), their table. The usage line, the help,
// the lists of commands and the bash completion are all made from these, so
// an option or a subcommand is added as one row. Each command keeps its
// options in its own file, in a table of OptionRow (common.h): the Option
// and what the option does.
#ifndef DMXUSB_COMMANDS_H
#define DMXUSB_COMMANDS_H

#include <vector>

namespace dmxusb {

// One option. Its long name is its id across the tool: the same name means
// the same option in every command; the parser gives getopt its own
// numbers. A single letter, where there is one, is its short form.
struct Option {
    const char* name;  // "rate" for --rate
    char letter;  // 'r' for -r; 0 for none
    const char* value;  // the value's name ("HZ"; "htp|ltp" for the words it takes), nullptr for none
    const char* help;  // one paragraph; the help wraps it
    unsigned flags = 0;  // kRepeatable, kNotInSynopsis, kOperand, kInsteadOfOperands
};
// The option may be given more than once ("[--allow CIDR]...").
const unsigned kRepeatable = 1;
// Left out of the usage line (an option of another form of the command).
const unsigned kNotInSynopsis = 2;
// Not an option: the help's description of an operand ("SLOTS=LEVEL").
const unsigned kOperand = 4;
// With it the command takes no operands (bridge --config FILE: the file
// names the devices).
const unsigned kInsteadOfOperands = 8;

struct Command {
    const char* name;
    // The synopsis around the options: `operands` before them, `trailing`
    // after, e.g. "DEVICE" and "[SLOTS=LEVEL ...]".
    const char* operands;
    const char* trailing;
    const char* summary;  // what it does, for the list of commands
    // The help after the usage line; "@options@" stands where the options
    // go, "@commands@" where the subcommands go (both: at the end when
    // absent), "@summary@" for the summary as a sentence.
    const char* help;
    std::vector<Option> options;  // OptionsOf(its table of OptionRow)
    // A command of subcommands: the word after its name picks one (run is
    // then RunSubcommand); each subcommand's `parent` is this command.
    std::vector<const Command*> subcommands;
    const Command* parent;
    // Gets the arguments from the command's name on (argv[0] is "list",
    // "info", "get" ...) and gives the exit status.
    int (*run)(const Command& self, int argc, char** argv);
    // Words to complete for an operand (by its name in `operands`), when
    // they are not the operand's own ("on|off") nor nodes (DEVICE).
    std::vector<const char*> (*operandWords)(const char* operand) = nullptr;
};

extern const Command kListCommand;
extern const Command kInfoCommand;
extern const Command kSetCommand;
extern const Command kSendCommand;
extern const Command kMonitorCommand;
extern const Command kRdmCommand;
extern const Command kBridgeCommand;
extern const Command kSourcesCommand;
extern const Command kRecordCommand;
extern const Command kPlayCommand;

}  // namespace dmxusb

#endif
