// Toolkit-free pieces of the STEP import, kept apart so they can be tested on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Header fields are looked for only here: the header opens every STEP file.
inline constexpr std::size_t kStepHeaderWindow = 8192;

// The quoted string number `number` (from 0), escapes decoded, inside the entity that
// starts with the keyword as a whole word, white space and "(", and ends at the next ";";
// empty when there is none.
std::string stepHeaderField(std::string_view window, std::string_view keyword, int number);

struct StepHeader {
    std::string file, timestamp, author, organization, originatingSystem, schema;
};
StepHeader readStepHeader(std::string_view body);
// {"file":..,"timestamp":..,"author":..,"organization":..,"originatingSystem":..,"schema":..}
std::string metadataJson(const StepHeader& header);

// Deflection cap of a root from its box extents (mm); boxVoid for an empty box.
double rootCapFromExtents(bool boxVoid, double dx, double dy, double dz);
// A body's deflection from its mean box side under a cap; without a size, the cap.
double bodyDeflectionFromSize(bool sized, double meanSide, double cap, double deviation);
// The log-only "[DEFLECTION] ..." summary of one import.
std::string deflectionSummary(std::vector<double> deflections, double rootCap, double deviation,
                              std::int64_t triangleBudget);

// One argument of a STEP record: its kind, in the toolkit's order of parameter types, and
// its text as the scanner cuts it (quotes of a text, dots of an enumeration, the '#' of an
// instance name kept; "$k" for the k-th sub-list of its entity, a NUL-terminated text that
// lives as long as the process).
enum class StepParam { misc, integer, real, ident, omitted, text, enumeration, logical, subList, hexadecimal, binary };
struct StepArgument {
    StepParam type;
    std::string_view text;
};

// Where the records of a STEP text go, in the order the toolkit's own parser makes them.
class StepRecordSink {
public:
    virtual ~StepRecordSink() = default;
    virtual void record(std::string_view ident, std::string_view type, std::span<const StepArgument> arguments) = 0;
    virtual void endOfHeader() = 0; // after the header's records, before the data's
};

// Hands the records of `text` to `sink` as the toolkit's scanner and parser would make them,
// telling `onOffset` how far it has read after each data entity. False where it cannot
// promise that (what it does not read token for token, a syntax error): the sink then holds
// a part of the records, and `declinedAt` says where reading stopped.
struct StepRecordsOutcome {
    bool read = false;
    std::size_t declinedAt = 0;
    std::string refusal; // set for a text no reader may be given (neither ours nor the toolkit's)
};
StepRecordsOutcome readStepRecords(std::string_view text, StepRecordSink& sink,
                                const std::function<void(std::size_t)>& onOffset = {});
