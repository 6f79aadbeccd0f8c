// dmxusb's bash completion, written from the command tables: the build runs
// 'dmxusb --completion' and installs what it prints.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"

namespace dmxusb {

namespace {

// The fixed part: the nodes for DEVICE and the walk over the words typed.
// _dmxusb_table and _dmxusb_value (made from the tables) come before it.
const char kWalk[] = R"bash(
_dmxusb_devices()
{
    local dev=${DMXUSB_DEV:-/dev}
    compgen -G "$dev/ttyUSB*"
    compgen -G "$dev/ttyACM*"
    compgen -G "$dev/serial/by-id/*"
}

# The command path is the words that name subcommands; an option that takes
# a value takes the next word; the other words are operands, each completed
# as its kind says, and once they are all given (or an option of `alone`
# stands for them) the options are offered.
_dmxusb()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local path= subs opts vals alone kind words n=0 i word
    local -a kinds
    COMPREPLY=()
    _dmxusb_table ''
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -?* ]]; then
            [[ " $alone " == *" $word "* ]] && kinds=()
            [[ " $vals " == *" $word "* ]] && ((i++))
            continue
        fi
        if [[ $n -eq 0 && " $subs " == *" $word "* ]]; then
            path=${path:+$path }$word
            _dmxusb_table "$path"
            continue
        fi
        ((n++))
    done
    if [[ " $vals " == *" $prev "* ]]; then
        words=$(_dmxusb_value "$path" "$prev")
        case $words in
            @file) COMPREPLY=($(compgen -f -- "$cur")) ;;
            ?*) COMPREPLY=($(compgen -W "$words" -- "$cur")) ;;
        esac
        return 0
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return 0
    fi
    if [[ -n $subs && $n -eq 0 ]]; then
        COMPREPLY=($(compgen -W "$subs" -- "$cur"))
        return 0
    fi
    if ((n < ${#kinds[@]})); then
        kind=${kinds[n]}
    elif ((${#kinds[@]} > 0)) && [[ ${kinds[-1]} == *... ]]; then
        kind=${kinds[-1]}
    else
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
        return 0
    fi
    case ${kind%...} in
        @device)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_dmxusb_devices)" -- "$cur"))
            # Any other path (a node elsewhere, a by-id name typed in part).
            [[ ${#COMPREPLY[@]} -eq 0 ]] && COMPREPLY=($(compgen -f -- "$cur")) ;;
        @file) COMPREPLY=($(compgen -f -- "$cur")) ;;
        @none) ;;
        *)
            COMPREPLY=($(compgen -W "${kind%...}" -- "$cur"))
            # Names are upper case; one typed in lower case is found too.
            [[ ${#COMPREPLY[@]} -eq 0 ]] && COMPREPLY=($(compgen -W "${kind%...}" -- "${cur^^}")) ;;
    esac
    return 0
}

complete -F _dmxusb dmxusb
)bash";

// Single quotes keep the shell from expanding anything inside. A quote within the text closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// "htp|ltp" and "on|off" are the words they name; "HZ", "PID|NAME" stand
// for a value.
bool IsWords(const std::string& name)
{
    // One character outside lower-case letters, digits, "|" and "-" makes the name a placeholder,
    // so "on|off" passes and "HZ" does not.
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '|' || c == '-'))
            return false;
    return !name.empty();
}

std::string Words(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c == '|')
            c = ' ';
    return out;
}

// What a value or an operand named `name` is completed with.
std::string KindOf(const Command& c, const std::string& name)
{
    // The order decides. DEVICE and FILE have fixed kinds, a name that spells out its words comes
    // next, and only then is the command asked through operandWords. The kinds beginning with @
    // are matched literally by the case statements in kWalk.
    if (name == "DEVICE")
        return "@device";
    if (name == "FILE")
        return "@file";
    if (IsWords(name))
        return Words(name);
    if (c.operandWords) {
        std::vector<std::string> words;
        for (const char* w : c.operandWords(name.c_str()))
            words.push_back(w);
        // An empty answer means the command has no words for this name, which then falls through
        // to @none.
        if (!words.empty())
            return Joined(words);
    }
    return "@none";
}

// The operands' kinds, from the synopsis's operands: brackets dropped,
// "X..." or "X ..." repeats X.
std::vector<std::string> OperandKinds(const Command& c)
{
    // For operands "DEVICE" and trailing "[SLOTS=LEVEL ...]" the text becomes "DEVICE  SLOTS=LEVEL
    // ... ", and the kinds are @device and the kind of SLOTS=LEVEL with "..." appended.
    std::string text = std::string(c.operands) + " " + c.trailing;
    for (char& ch : text)
        if (ch == '[' || ch == ']')
            ch = ' ';
    std::vector<std::string> kinds;
    size_t start = 0;
    while ((start = text.find_first_not_of(' ', start)) != std::string::npos) {
        // find gives npos when no space follows the last word, so the end is capped at the text's
        // size.
        const size_t end = std::min(text.find(' ', start), text.size());
        std::string word = text.substr(start, end - start);
        start = end;
        // The size test leaves a bare "..." to the branch below, which marks the operand before it
        // as repeating.
        const bool repeats = word.size() > 3 && word.compare(word.size() - 3, 3, "...") == 0;
        if (word == "...") {
            if (!kinds.empty())
                kinds.back() += "...";
            continue;
        }
        // The dots go before the lookup, so that "FILE..." is still recognised as FILE, and are
        // put back on the kind afterwards.
        if (repeats)
            word.resize(word.size() - 3);
        kinds.push_back(KindOf(c, word) + (repeats ? "..." : ""));
    }
    return kinds;
}

// The case arms gathered so far: table for _dmxusb_table, value for _dmxusb_value.
struct Tables {
    std::string table, value;
};

// Appends one table arm for the command and a value arm for each option whose value can be
// completed, then does the same for its subcommands. The path is the key of these arms: empty for
// the root, then "rdm", then "rdm get".
void Add(const Command& c, const std::string& path, const std::vector<std::string>& extraSubs, Tables* t)
{
    std::vector<std::string> subs, opts, vals, alone;
    for (const Command* s : c.subcommands)
        subs.push_back(s->name);
    // Extra names are offered as words only. They have no Command, so the recursion below makes no
    // arm for them.
    subs.insert(subs.end(), extraSubs.begin(), extraSubs.end());
    std::vector<Option> options = c.options;
    bool ownHelp = false;
    for (const Option& o : options)
        ownHelp = ownHelp || std::strcmp(o.name, "help") == 0;
    // Offers --help and -h for every command, without listing them twice where the command's own
    // table has a help option.
    if (!ownHelp)
        options.push_back({"help", 'h', nullptr, ""});
    for (const Option& o : options) {
        // These rows only describe an operand in the help; they are nothing to type after dashes.
        if (o.flags & kOperand)
            continue;
        const std::string name = std::string("--") + o.name;
        const std::string letter = o.letter ? std::string("-") + o.letter : std::string();
        opts.push_back(name);
        // When the walk meets one of these words it empties kinds, so options are offered instead
        // of operands. Both spellings are listed because the walk compares whole words.
        if (o.flags & kInsteadOfOperands) {
            alone.push_back(name);
            if (o.letter)
                alone.push_back(letter);
        }
        if (!o.value)
            continue;
        // Listed even if its value can't be completed, because the walk must still skip the word
        // after it rather than count it as an operand.
        vals.push_back(name);
        if (o.letter)
            vals.push_back(letter);
        const std::string kind = KindOf(c, o.value);
        // With no arm, _dmxusb_value prints nothing, and the completion stays empty.
        if (kind == "@none")
            continue;
        // An option merge with letter m and value "htp|ltp" under bridge would give 'bridge
        // --merge'|'bridge -m') echo 'htp ltp' ;;. For the root the key starts with a space, which
        // matches "$1 $2" when the path is empty.
        t->value += "        " + Quoted(path + " " + name) +
                    (o.letter ? "|" + Quoted(path + " " + letter) : "") + ") echo " + Quoted(kind) +
                    " ;;\n";
    }
    // Each kind is quoted by itself, so one of several words, such as 'on off', stays a single
    // array element and the index still counts operands.
    std::string kinds;
    // dmxusb's own operands are its commands.
    for (const std::string& k : path.empty() ? std::vector<std::string>() : OperandKinds(c))
        kinds += (kinds.empty() ? "" : " ") + Quoted(k);
    t->table += "        " + Quoted(path) + ") subs=" + Quoted(Joined(subs)) +
                "; opts=" + Quoted(Joined(opts)) + "; vals=" + Quoted(Joined(vals)) +
                "; alone=" + Quoted(Joined(alone)) + "; kinds=(" + kinds + ") ;;\n";
    // Paths are joined by one space and a first-level command gets no leading space, just as kWalk
    // builds its path; otherwise the arms would not match.
    for (const Command* s : c.subcommands)
        Add(*s, path.empty() ? s->name : path + " " + s->name, {}, t);
}

}  // namespace

std::string CompletionScript(const Command& root)
{
    Tables t;
    // The help command is passed as an extra name since it isn't among the root's subcommands.
    Add(root, "", {"help"}, &t);
    // help COMMAND: the command names.
    std::vector<std::string> names;
    for (const Command* s : root.subcommands)
        names.push_back(s->name);
    // Written by hand in place of the arm Add would have made. All the command names form one
    // quoted kind, so help completes a single operand from them and then has no options to offer.
    t.table +=
        "        help) subs=''; opts=''; vals=''; alone=''; kinds=(" + Quoted(Joined(names)) + ") ;;\n";
    // The generated arms go before the catch-all one, since a shell case takes the first pattern
    // that matches. An unknown path thus clears every variable instead of keeping those of the
    // previous path.
    return "# bash completion for dmxusb: commands, subcommands, options and their\n"
           "# values, and device nodes (USB serial nodes and their stable by-id links)\n"
           "# for DEVICE. Made by 'dmxusb --completion' from its command tables.\n"
           "\n"
           "# _dmxusb_table PATH: for the command PATH (\"\" for dmxusb itself, \"rdm get\")\n"
           "# sets subs (its subcommands), opts (its options), vals (those that take a\n"
           "# value, with their letters), alone (those that stand for the operands)\n"
           "# and kinds (each operand's: @device, @file, @none or its words; a last\n"
           "# one ending in ... repeats).\n"
           "_dmxusb_table()\n"
           "{\n"
           "    case $1 in\n" +
           t.table +
           "        *) subs=''; opts=''; vals=''; alone=''; kinds=() ;;\n"
           "    esac\n"
           "}\n"
           "\n"
           "# _dmxusb_value PATH OPTION: the words of the option's value, or @file.\n"
           "_dmxusb_value()\n"
           "{\n"
           "    case \"$1 $2\" in\n" +
           t.value +
           "    esac\n"
           "}\n" +
           kWalk;
}

}  // namespace dmxusb
