// Texts from outside the engine: UTF-8 repair, the control characters a terminal would
// act on, and the escapes of STEP strings.
#include "common/common.h"

namespace {

// Continuation bytes have the top bits 10. utf8SequenceLength applies this to the third and fourth
// bytes; the second is checked against a range that can be narrower.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The embeddings, overrides and isolates of bidirectional text (U+202A to U+202E, U+2066
// to U+2069): in a part list they reverse what a user reads ("txt.exe" shown as
// "exe.txt"). The marks U+200E and U+200F reorder nothing and stay.
bool isDirectionalControl(std::string_view text, std::size_t at, std::size_t length)
{
    // `length` must come from utf8SequenceLength for the same position: 3 guarantees that the two
    // bytes read below exist. U+202E, for example, is E2 80 AE.
    if (length != 3 || static_cast<unsigned char>(text[at]) != 0xE2) return false;
    const auto second = static_cast<unsigned char>(text[at + 1]);
    const auto third = static_cast<unsigned char>(text[at + 2]);
    return (second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

} // namespace

// Returns 1 to 4 for a well-formed sequence at `at`, and 0 for an invalid or truncated one;
// callers then step over a single byte. `at` must be below text.size(), since the lead byte is
// read unchecked.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // Leads 0x80 to 0xC1 match no branch and give 0: they are stray continuation bytes, or C0 and
    // C1, which could only start overlong forms. The raised `low` after E0 and F0 excludes
    // overlong forms too.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F; // no surrogates
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F; // nothing past U+10FFFF
    else return 0;
    // Must come before the reads below, which would otherwise run past the end of a cut-off
    // sequence.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!isContinuation(byte(at + i))) return 0;
    return length;
}

// Works sequence by sequence: each is copied, replaced or dropped whole, so the result is valid
// UTF-8. Every tab or line break becomes its own space, so CR LF gives two.
std::string printableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += kReplacementCharacter;
            ++i;
            continue;
        }
        // A lead of 0xC2 implies a length of 2 here, so reading text[i + 1] below stays in range.
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead == '\t' || lead == '\n' || lead == '\r') out += ' ';
        // C0 controls and DEL; C1 controls (U+0080 to U+009F), which some terminals also obey.
        else if (lead < 0x20 || lead == 0x7F || (lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
        } else if (isDirectionalControl(text, i, length)) {
        } else out.append(text, i, length);
        i += length;
    }
    return out;
}

namespace {

// Appends c as UTF-8, with U+FFFD for surrogates and values past U+10FFFF. U+00E9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendCodePoint(std::string& out, std::uint32_t c)
{
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        out += kReplacementCharacter;
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// `digits` upper-case hex digits at text[at], as STEP writes them.
std::optional<std::uint32_t> hexAt(std::string_view text, std::size_t at, std::size_t digits)
{
    if (at + digits > text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char h = text[at + i];
        const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return value;
}

} // namespace

// Escapes that are unknown or malformed match no branch and are copied byte by byte. The doubled
// backslash is tested first, so its second half cannot begin another escape.
std::string decodeStepString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("\\\\")) {
            out += '\\';
            i += 2;
        } else if (rest.starts_with("\\S\\") && rest.size() > 3) {
            // Sets the high bit of the character after the escape: 'i' is 0x69, so \S\i gives
            // 0xE9, U+00E9.
            appendCodePoint(out, 0x80 + (static_cast<unsigned char>(rest[3]) & 0x7F));
            i += 4;
        } else if (rest.starts_with("\\X\\") && hexAt(rest, 3, 2)) {
            appendCodePoint(out, *hexAt(rest, 3, 2));
            i += 5;
        } else if (rest.starts_with("\\P") && rest.size() > 3 && rest[3] == '\\') {
            i += 4; // a code page for \S\: ISO 8859-1 is all this reads
        } else if ((rest.starts_with("\\X2\\") || rest.starts_with("\\X4\\")) &&
                   rest.find("\\X0\\", 4) != std::string_view::npos) {
            const std::size_t digits = rest[2] == '2' ? 4 : 8;
            // Offset within `rest`, not `text`. The search starts after the four-byte opener.
            const std::size_t end = rest.find("\\X0\\", 4);
            std::uint32_t high = 0; // a UTF-16 lead surrogate waiting for its pair
            // Takes whole units only: leftover digits before the terminator are ignored, and a bad
            // digit abandons the rest of the run.
            for (std::size_t at = 4; at + digits <= end; at += digits) {
                const auto unit = hexAt(rest, at, digits);
                if (!unit) break;
                if (digits == 4 && *unit >= 0xD800 && *unit <= 0xDBFF) {
                    if (high) out += kReplacementCharacter;
                    high = *unit;
                    continue;
                }
                if (high && *unit >= 0xDC00 && *unit <= 0xDFFF) {
                    // D83D DE00: 0x3D << 10 is 0xF400, plus 0x10000 and 0x200 gives U+1F600.
                    appendCodePoint(out, 0x10000 + ((high - 0xD800) << 10) + (*unit - 0xDC00));
                } else {
                    if (high) out += kReplacementCharacter;
                    appendCodePoint(out, *unit);
                }
                high = 0;
            }
            // A lead surrogate at the end of the run has no pair left to wait for.
            if (high) out += kReplacementCharacter;
            // Skips the run and its terminator, even when decoding stopped early.
            i += end + 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool queryHas(std::string_view path, std::string_view key, std::string_view value)
{
    bool found = false;
    // Key and value must both match exactly; with a repeated key, one matching value is enough.
    forEachQueryParameter(path, [&](std::string_view k, std::string_view v) { found = found || (k == key && v == value); });
    return found;
}

bool queryContains(std::string_view path, std::string_view text)
{
    const std::size_t question = path.find('?');
    // A plain substring test over everything after the first '?', regardless of parameter
    // boundaries: "a=1" is also found in "?ba=12".
    return question != std::string_view::npos && path.substr(question + 1).find(text) != std::string_view::npos;
}
