// The failure rules of the stand-in and of the failure injection: one list
// syntax, NAME[:SKIP[:TIMES[:ERRNO]]][,...], and one rule of counting (the
// next SKIP calls pass, then TIMES fail, -1 for every later one).
#ifndef DMX_TESTBENCH_FAIL_RULES_H
#define DMX_TESTBENCH_FAIL_RULES_H

#include <string>
#include <vector>

namespace testbench {

// Skip, then fail `times` calls (-1: every later one), then pass again.
// Constant-initialised, for rules that a call may meet before any
// constructor has run.
struct FailCountdown {
    int skip = 0;
    int times = 0;
    // Whether this call fails; counts it.
    bool Take()
    {
        if (skip > 0) {
            --skip;
            return false;
        }
        if (times == 0)
            return false;
        if (times > 0)
            --times;
        return true;
    }
};

struct ErrnoName {
    const char* name;
    int value;
};

// What a list may name, and what it gives when a field is left out.
struct FailSyntax {
    const char* noun;  // "request", "call": in the messages
    const char* const* names;  // the names, index = the value taken
    int nameCount;
    const ErrnoName* errnos;  // errno names taken besides numbers
    int errnoCount;
    int defaultTimes;  // TIMES when not given
};

struct FailRule {
    int name = 0;  // index in FailSyntax::names
    int skip = 0;
    int times = 0;
    int err = 0;  // 0 when none was given
};

// Parses a list ("" is none); SKIP 0 or more, TIMES -1 or more, ERRNO a
// name of the syntax's or a number of 1 or more. False, with a message naming
// the bad item and the syntax in *error (when given), on a bad list.
bool ParseFailList(const std::string& list, const FailSyntax& syntax, std::vector<FailRule>* out,
                   std::string* error);

}  // namespace testbench

#endif
