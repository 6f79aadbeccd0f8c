// Texts of dmxusb: user input shown safely in messages, counts with their
// nouns, and a status line fitted to a terminal's width.
#ifndef DMXUSB_TEXT_H
#define DMXUSB_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dmxusb {

// Input as a message may show it: control bytes, DEL, C1 controls, bytes
// that are no UTF-8 and the characters that reorder a line (U+202E and the
// other bidirectional controls, U+2028 and U+2029) as \xHH for each byte, a
// backslash as \\, and at most `most` characters of it, then "…".
std::string Shown(const std::string& input, size_t most = 40);
// The same in double quotes, a double quote within as \x22.
std::string ShownQuoted(const std::string& input, size_t most = 40);

// The text with each byte that starts no UTF-8 character (a stray
// continuation, a cut or overlong sequence, a surrogate) replaced by U+FFFD;
// everything else, control characters included, as it came. For JSON and
// Python strings of text from outside (USB descriptor strings).
std::string Utf8Replaced(const std::string& input);

// "1 frame", "2 frames".
std::string Count(uint64_t n, const std::string& noun);

// Columns a UTF-8 text takes (one per character).
size_t Columns(const std::string& text);

// "NAME: FIELD  FIELD ..." in at most `width` columns: the name is shortened
// first (to "..." and its end, down to its last path part), then fields are
// left out from the last, and what still does not fit is cut ("...").
std::string FitLine(const std::string& name, const std::vector<std::string>& fields, size_t width);

}  // namespace dmxusb

#endif
