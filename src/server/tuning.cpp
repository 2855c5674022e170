// Live tuning from the query string of the STEP endpoints. Keys are compared exactly, no
// percent-decoding; malformed or out-of-range values are ignored without a message.
#include "server/server.h"

#include "common/common.h"
#include "log/log.h"

#include <iostream>
#include <limits>

EngineSettings engineSettings;

namespace {

void logTuning(std::string_view text)
{
    printTagged(Colour::Cyan, "[INFO]", text);
}

// Truncation toward zero, saturating where the double leaves the int64 range.
std::int64_t truncateToInt64(double value)
{
    constexpr double kLimit = 9223372036854775807.0; // rounds to 2^63
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

} // namespace

std::optional<double> parseTuningQuery(std::string_view path)
{
    std::optional<double> deflection;
    forEachQueryParameter(path, [&](std::string_view key, std::string_view text) {
        const std::optional<double> value = parseLeadingNumber(text);
        if (!value) return;
        const double v = *value;

        if (key == "deflection") {
            deflection = v;
        } else if (key == "deviation") {
            if (v > 0 && v < 100) {
                engineSettings.deviation = v / 100.0;
                logTuning(" deviation = " + formatNumber(v) + "% (URL)\n");
            }
        } else if (key == "k") {
            if (v > 0 && v < 1) {
                engineSettings.deviation = v;
                logTuning(" deviation = " + formatNumber(v * 100.0) + "% (URL, alias k)\n");
            }
        } else if (key == "budget") {
            if (v >= 0) {
                engineSettings.triangleBudget = truncateToInt64(v);
                logTuning(" triangle budget/body = " + std::to_string(engineSettings.triangleBudget) +
                          " (URL)\n");
            }
        }
    });
    return deflection;
}
