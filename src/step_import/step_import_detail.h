// Toolkit-free pieces of the STEP import, kept apart so they can be tested on their own.
#pragma once

#include <cstdint>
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
