// Helpers shared by several subsystems: JSON text escaping, the engine's number forms,
// leading-number parsing, and the few pieces of process-wide state that outlive a request.
// Depends on no other folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// JSON string body: \t \n \r \" \\ escaped, other bytes below 0x20 dropped, valid UTF-8
// sequences copied unchanged, each byte of an invalid sequence replaced by U+FFFD. No \u
// escapes are produced.
std::string jsonEscape(std::string_view text);
void appendJsonEscaped(std::string& out, std::string_view text);

// The engine's default number form for logs and JSON: printf "%g" (6 significant digits,
// no trailing zeros, exponent when %g chooses it). Integers go through std::to_string.
// Log text shows nan and inf as they are; JSON never does (NaN becomes 0, infinities the
// largest finite double of their sign).
std::string formatNumber(double value);
void appendNumber(std::string& out, double value);

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// Length of the valid UTF-8 sequence at text[at] (1 to 4), or 0 when the bytes there do
// not start one (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);
// Text from outside (a posted file, a request) as it may reach the console, the log file
// and the ring, and as names reach a client: valid UTF-8 (each byte of an invalid sequence
// becomes U+FFFD), without C0 and C1 control characters, DEL or the bidirectional
// embeddings, overrides and isolates; a tab or line break becomes a space. Terminal escapes
// in a product name then stay inert text, and a name reads in the order it was written.
std::string printableText(std::string_view text);

// A STEP string's value as UTF-8, its escapes decoded: \X2\...\X0\ (UTF-16, pairs joined),
// \X4\...\X0\ (UCS-4), \X\hh and \S\c (ISO 8859-1), \\ (one backslash); \Pc\ is
// skipped. An escape that is not well formed stays as its bytes; a lone surrogate or a
// code point past U+10FFFF becomes U+FFFD. Whatever comes out still goes through
// printableText before anyone sees it.
std::string decodeStepString(std::string_view text);

// Calls visit(key, value) for each key=value of a request path's query, in order: keys
// and values as written (no percent-decoding); parameters without "=" are passed over.
template <typename Visit>
void forEachQueryParameter(std::string_view path, Visit&& visit)
{
    const std::size_t question = path.find('?');
    if (question == std::string_view::npos) return;
    std::string_view query = path.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view param = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = param.find('=');
        if (param.empty() || eq == std::string_view::npos) continue;
        visit(param.substr(0, eq), param.substr(eq + 1));
    }
}
// Whether the query of `path` holds key=value exactly.
bool queryHas(std::string_view path, std::string_view key, std::string_view value);
// Whether the text after the first "?" of `path` contains `text` anywhere: /csg's
// "legacy=1" switch has always been read so ("x=1&legacy=10" selects it too), and clients
// may send it that way.
bool queryContains(std::string_view path, std::string_view text);

// Leading-number rules of the command line and the query string: skip leading white
// space, take an optional sign and a decimal number, ignore whatever follows.
// nullopt when no digit was read (or, for doubles, the value is out of range).
std::optional<double> parseLeadingNumber(std::string_view text);
// Saturates at the int64 range instead of wrapping.
std::optional<std::int64_t> parseLeadingInteger(std::string_view text);

// Serialises progress updates and multi-part console lines written by worker threads.
extern std::mutex consoleMutex;

// Mesher threads abandoned after their deadline, never reset: in the worker, those of its
// own process; in the server, the total the workers reported (/ping shows it).
extern std::atomic<std::int32_t> runawayMesherCount;
// Counts one more, then calls `onRunawayMesher` when it is set (on the mesher's thread):
// the import worker reports each at once. Set it before any import runs.
void countRunawayMesher();
extern void (*onRunawayMesher)();

// Hardware threads the platform reports, 0 when it reports none.
unsigned hardwareThreads();
// The cores this process may use: those its CPU affinity allows (taskset, a container's
// cpuset), no more than its cgroup's CPU quota gives time for; 0 when none is known.
// Every pool sizes itself by it.
unsigned usableCores();
