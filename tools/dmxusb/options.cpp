/*
 * Serves one table per command in two ways: as the input for getopt_long, and as the source of the
 * synopsis, usage and help texts and of the usage errors. Text is built bottom up: the wrapping
 * functions lay out what SynopsisOf and OptionLead produce, and HelpText joins the usage line with
 * the command's own help. A command with subcommands goes through RunSubcommand, which picks one
 * and calls its run with a rearranged argv. ParseOptions and TakeDevice return -1 to go on and
 * otherwise a status that the caller has to return. getopt's globals carry the state between
 * ParseOptions and OptionProblem, so only one parse can be under way at a time.
 */
#include "common.h"

#include <getopt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace dmxusb {

namespace {

// Counted in bytes without the newline. The tests below use "greater than", so a line of exactly
// 80 still fits.
const size_t kWidth = 80;

// The words of a text, a bracketed group being one ("[SLOTS=LEVEL ...]").
std::vector<std::string> Groups(const std::string& text)
{
    // Starts with one empty word so that back() is valid from the first character on.
    std::vector<std::string> words(1);
    int depth = 0;
    for (char ch : text) {
        // Spaces split only at depth 0: "FILE [--to NODE]... X" gives "FILE", "[--to NODE]..." and
        // "X".
        depth += ch == '[' ? 1 : ch == ']' ? -1 : 0;
        if (ch == ' ' && depth == 0) {
            if (!words.back().empty())
                words.emplace_back();
        } else {
            words.back() += ch;
        }
    }
    // A trailing space, or an empty text, leaves an unused last word.
    if (words.back().empty())
        words.pop_back();
    return words;
}

// Words after `lead`, wrapped at kWidth, later lines indented to `indent`.
std::string Wrap(const std::string& lead, size_t indent, const std::vector<std::string>& words)
{
    std::string text, line = lead;
    bool empty = true;  // no word on this line yet
    for (const std::string& w : words) {
        // A word longer than a whole line is put on a line of its own and overruns it; it is never
        // cut.
        if (!empty && line.size() + 1 + w.size() > kWidth) {
            text += line + "\n";
            line = std::string(indent, ' ');
            empty = true;
        }
        line += (empty ? "" : " ") + w;
        empty = false;
    }
    // Without words the line is only lead and indent; trimming turns an empty paragraph into a
    // bare newline.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return text + line + "\n";
}

// Compares names only. A command without a parent shares nothing, so all its options stay in its
// synopsis.
bool Shares(const Command* parent, const Option& o)
{
    if (!parent)
        return false;
    for (const Option& p : parent->options)
        if (std::strcmp(p.name, o.name) == 0)
            return true;
    return false;
}

std::string Join(const std::vector<std::string>& parts, const std::string& between)
{
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : between) + p;
    return out;
}

std::string SubcommandNames(const Command& c, const std::string& between)
{
    std::vector<std::string> names;
    for (const Command* s : c.subcommands)
        names.push_back(s->name);
    return Join(names, between);
}

// "  -r, --rate HZ" and the like.
std::string OptionLead(const Option& o)
{
    if (o.flags & kOperand)
        return std::string("  ") + o.name;
    // The six spaces stand where "  -r, " would, so long names line up whether or not the option
    // has a letter.
    std::string lead = o.letter ? std::string("  -") + o.letter + ", --" : std::string("      --");
    return lead + o.name + (o.value ? std::string(" ") + o.value : "");
}

}  // namespace

std::string WrapSynopsis(const std::string& lead, const std::string& synopsis)
{
    std::string text, line = lead;
    for (const std::string& w : Groups(synopsis)) {
        // The line being longer than the lead means a group is already on it. The first group
        // therefore stays beside the lead, even when it overruns the width.
        if (line.size() > lead.size() && line.size() + 1 + w.size() > kWidth) {
            text += line + "\n";
            line = std::string(lead.size(), ' ');
        }
        line += (line.size() > lead.size() ? " " : "") + w;
    }
    return text + line + "\n";
}

std::string WrapText(const std::string& lead, size_t indent, const std::string& text)
{
    std::string out, first = lead;
    std::istringstream paragraphs(text);
    for (std::string paragraph; std::getline(paragraphs, paragraph);) {
        std::vector<std::string> words;
        std::istringstream in(paragraph);
        for (std::string w; in >> w;)
            words.push_back(w);
        // A lead that reaches the text's column has a line of its own.
        if (first.size() + 2 > indent) {
            out += first + "\n";
            first.clear();
        }
        // The subtraction cannot wrap below zero: first is by now either empty or at least two
        // shorter than indent. Only the first paragraph gets the lead, as first is cleared after
        // it.
        out += Wrap(first + std::string(indent - first.size(), ' '), indent, words);
        first.clear();
    }
    // An empty text yields no paragraph at all, and the lead must still be printed.
    return out.empty() ? first + "\n" : out;
}

std::string SynopsisOf(const Command& c, bool shared)
{
    std::vector<std::string> parts;
    if (!c.subcommands.empty())
        parts.push_back(SubcommandNames(c, "|"));
    if (*c.operands)
        parts.push_back(c.operands);
    for (const Option& o : c.options) {
        // Operand rows are in the table for the help alone; their place in the synopsis comes from
        // c.operands and c.trailing.
        if ((o.flags & (kOperand | kNotInSynopsis)) || (!shared && Shares(c.parent, o)))
            continue;
        parts.push_back(std::string("[--") + o.name + (o.value ? std::string(" ") + o.value : "") + "]" +
                        (o.flags & kRepeatable ? "..." : ""));
    }
    if (*c.trailing)
        parts.push_back(c.trailing);
    return Join(parts, " ");
}

std::string PathOf(const Command& c)
{
    return c.parent ? PathOf(*c.parent) + " " + c.name : std::string(c.name);
}

std::string UsageText(const Command& c)
{
    return WrapSynopsis("usage: dmxusb " + PathOf(c) + " ", SynopsisOf(c));
}

std::string OptionsText(const Command& c)
{
    // A copy, because the help row added below is for display only and must not change the table
    // that CheckTable compares.
    std::vector<Option> rows = c.options;
    bool ownHelp = false;
    for (const Option& o : rows)
        ownHelp = ownHelp || std::strcmp(o.name, "help") == 0;
    if (!ownHelp)
        rows.push_back({"help", 'h', nullptr, "this text"});
    // The help's column: after the longest lead, unless that one is very
    // long (its text then starts on the next line).
    const size_t kMostLead = 26;
    // With leads of 15, 22 and 40 characters the column is 22: texts start at 24, and the lead of
    // 40 gets a line of its own.
    size_t column = 0;
    for (const Option& o : rows) {
        const size_t n = OptionLead(o).size();
        if (n <= kMostLead && n > column)
            column = n;
    }
    std::string text;
    for (const Option& o : rows)
        text += WrapText(OptionLead(o), column + 2, o.help);
    return text;
}

std::string CommandsText(const Command& c)
{
    std::string text;
    for (const Command* s : c.subcommands) {
        text += WrapSynopsis("  " + std::string(s->name) + " ", SynopsisOf(*s, false));
        text += WrapText("", 8, s->summary);
    }
    return text;
}

std::string HelpBody(const Command& c)
{
    std::string text = c.help;
    // Replaces the first occurrence of the mark. Without a mark the block goes to the end, so the
    // order of the calls below decides the order of the blocks in a help that has no marks.
    const auto put = [&text](const std::string& mark, const std::string& what) {
        const size_t at = text.find(mark);
        if (at == std::string::npos)
            text += what;
        else
            text.replace(at, mark.size(), what);
    };
    if (!c.subcommands.empty())
        put("@commands@", CommandsText(c));
    // Unlike the other two, the summary goes in only where it is marked. It needs at least one
    // character, since the first is taken off and capitalised.
    if (text.find("@summary@") != std::string::npos)
        put("@summary@",
            WrapText("", 0,
                     std::string(1, char(std::toupper(static_cast<unsigned char>(*c.summary)))) +
                         (c.summary + 1) + "."));
    put("@options@", OptionsText(c));
    return text;
}

std::string HelpText(const Command& c) { return UsageText(c) + HelpBody(c); }

int UsageError(const std::string& text, const std::string& usage)
{
    const int status = Fail(text, "usage", EXIT_USAGE);
    std::fputs(usage.c_str(), stderr);
    return status;
}

int UsageError(const Command& c, const std::string& text)
{
    const std::string who = c.parent ? std::string(c.parent->name) + ": " + c.name : std::string(c.name);
    return UsageError(who + ": " + text, UsageText(c));
}

namespace {

// After getopt_long gave '?' or ':' (optstring starting with ':'): what was
// wrong with the option.
std::string OptionProblem(int c, char** argv)
{
    // For a long option getopt has already stepped past the word, so it is the one before optind.
    // A short option's letter comes from optopt instead.
    const std::string arg = optind > 0 ? argv[optind - 1] : "";
    const bool isLong = arg.compare(0, 2, "--") == 0;
    std::string name = Shown(isLong ? arg.substr(0, arg.find('=')) : std::string("-") + char(optopt));
    if (c == ':')
        return "option '" + name + "' needs a value";
    // getopt_long sets optopt to 0 for a long name it does not know and to the option's number for
    // one that refuses a value. This tells --unknown=3 from a known flag written with =3.
    if (isLong && arg.find('=') != std::string::npos && optopt != 0)
        return "option '" + name + "' takes no value";
    return "unknown option '" + name + "'";
}

// getopt's number for the option at `index` of a table: past every letter.
const int kFirstId = 256;

}  // namespace

int ParseOptions(const Command& c, int argc, char** argv, const TakeOption& take,
                 std::vector<std::string>* operands)
{
    // The leading colon makes getopt return ':' for a missing value, which is otherwise reported
    // as '?' like an unknown option.
    std::string shortOpts = ":h";
    std::vector<struct option> longOpts;
    for (size_t i = 0; i < c.options.size(); ++i) {
        const Option& o = c.options[i];
        if (o.flags & kOperand)
            continue;
        // Looks ahead over the whole line before getopt starts, so that an error in an option
        // standing before --json is already reported as JSON. Words after "--" are operands and do
        // not count.
        if (std::strcmp(o.name, "json") == 0)
            for (int k = 1; k < argc && std::string(argv[k]) != "--"; ++k)
                if (std::string(argv[k]) == "--json" ||
                    (o.letter && std::string(argv[k]) == std::string("-") + o.letter))
                    SetJsonFailures();
        if (o.letter)
            shortOpts += std::string(1, o.letter) + (o.value ? ":" : "");
        // The number holds the index in c.options, not in longOpts, because operand rows are
        // skipped here: 259 means row 3.
        longOpts.push_back(
            {o.name, o.value ? required_argument : no_argument, nullptr, kFirstId + int(i)});
    }
    longOpts.push_back({"help", no_argument, nullptr, 'h'});
    longOpts.push_back({nullptr, 0, nullptr, 0});
    optind = 1;
    opterr = 0;
    for (int id; (id = getopt_long(argc, argv, shortOpts.c_str(), longOpts.data(), nullptr)) != -1;) {
        if (id == 'h') {
            std::fputs(HelpText(c).c_str(), stdout);
            return EXIT_DONE;
        }
        if (id == '?' || id == ':')
            return UsageError(c, OptionProblem(id, argv));
        // For a short option this difference is meaningless and the loop below replaces it by
        // searching for the letter.
        size_t index = size_t(id - kFirstId);
        if (id < kFirstId)
            for (index = 0; index < c.options.size() && c.options[index].letter != id; ++index) {
            }
        const int r = take(index, optarg);
        if (r >= 0)
            return r;
    }
    // GNU getopt_long moves operands behind the options while it parses, so they are what is left
    // from optind on.
    operands->assign(argv + optind, argv + argc);
    return -1;
}

int OptionError(const Command& c, const Option& o, const char* value, const std::string& problem)
{
    return UsageError(c, std::string("--") + o.name + (value ? " " + Shown(value) : std::string()) +
                             ": " + problem);
}

// The index ParseOptions hands out is used on the caller's own rows. With differing tables it
// would run another option's take or read past the array, hence the abort.
void CheckTable(const Command& c, const std::vector<Option>& options)
{
    bool same = c.options.size() == options.size();
    for (size_t i = 0; same && i < options.size(); ++i)
        same = std::strcmp(c.options[i].name, options[i].name) == 0;
    if (!same) {
        std::fprintf(stderr, "dmxusb: %s: its options are not the table it parses with\n",
                     PathOf(c).c_str());
        std::abort();
    }
}

int TakeDevice(const Command& c, const std::vector<std::string>& operands, size_t most,
               std::string* device)
{
    if (operands.empty())
        return UsageError(c, "no DEVICE given");
    if (operands.size() > most)
        return UsageError(c, "unexpected argument '" + Shown(operands[most]) + "'");
    *device = operands[0];
    return -1;
}

namespace {

// The option of c's table that `arg` ("--wait", "-j") names; nullptr for none.
const Option* OptionNamed(const Command& c, const std::string& arg)
{
    // Whole words only. "--wait=5" is not found, which suits RunSubcommand: the value is inside
    // the word and there is none after it to skip.
    for (const Option& o : c.options) {
        if (o.flags & kOperand)
            continue;
        if (arg == std::string("--") + o.name || (o.letter && arg == std::string("-") + o.letter))
            return &o;
    }
    return nullptr;
}

}  // namespace

// Searches by hand, since the options that follow belong to a table not known until the name is
// found. An `at` of 0 means none, as argv[0] is this command's own name.
int RunSubcommand(const Command& c, int argc, char** argv)
{
    int at = 0;
    bool help = false;
    for (int i = 1; i < argc && at == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            at = i + 1 < argc ? i + 1 : 0;
            break;
        }
        if (arg.size() > 1 && arg[0] == '-') {
            help = help || arg == "-h" || arg == "--help";
            const Option* o = OptionNamed(c, arg);
            // Steps over the value, so that in "--wait 5 get" the 5 is not taken for the name.
            // Only c's own options are known here; one that just the subcommand has must follow
            // the name if it takes a separate value.
            if (o && o->value)
                ++i;
            continue;
        }
        at = i;
    }
    const std::string names = SubcommandNames(c, ", ");
    // Help is printed here only when no name was found; in "-h get" the -h is passed on and get
    // prints its own.
    if (at == 0 && help) {
        std::fputs(HelpText(c).c_str(), stdout);
        return EXIT_DONE;
    }
    if (at == 0)
        return UsageError(c, "no subcommand given: " + names);
    const Command* sub = nullptr;
    for (const Command* s : c.subcommands)
        if (std::string(argv[at]) == s->name)
            sub = s;
    if (!sub)
        return UsageError(c, "unknown subcommand '" + Shown(argv[at]) + "'; they are " + names);
    // The name becomes the new argv[0] and the other words keep their order: "rdm --wait 5 get X"
    // runs get with "get --wait 5 X".
    std::vector<char*> args = {argv[at]};
    for (int i = 1; i < argc; ++i)
        if (i != at)
            args.push_back(argv[i]);
    // The closing null is what getopt expects of an argv, and is not counted in argc.
    args.push_back(nullptr);
    return sub->run(*sub, int(args.size()) - 1, args.data());
}

}  // namespace dmxusb
