// Live tuning from the query string of the STEP endpoints. Keys are compared exactly, no
// percent-decoding; malformed or out-of-range values are ignored without a message.
#include "server/server.h"

#include "common/common.h"
#include "log/log.h"

#include <atomic>
#include <iostream>
#include <limits>

// Walks the key=value pairs of a request path and hands each to a visitor. queryHas only looks for
// a match, while parseTuningQuery writes deviation and budget straight into the shared
// engineSettings, where they stay in force for later requests. A deflection is only returned, so
// it lasts for its own request.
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
    // The test is >= because 2^63 itself does not fit an int64, and casting it would be undefined.
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

} // namespace

TuningChange parseTuningQuery(std::string_view path)
{
    TuningChange change;
    forEachQueryParameter(path, [&](std::string_view key, std::string_view text) {
        const std::optional<double> value = parseLeadingNumber(text);
        if (!value) return;
        const double v = *value;
        if (key == "deflection") {
            change.deflection = v;
        } else if (key == "deviation") {
            if (v > 0 && v < 100) change.steps.push_back({TuningChange::Deviation, v / 100.0, v, " (URL)"});
        } else if (key == "k") {
            if (v > 0 && v < 1) change.steps.push_back({TuningChange::Deviation, v, v * 100.0, " (URL, alias k)"});
        } else if (key == "budget") {
            if (v >= 0) change.steps.push_back({TuningChange::Budget, v, v, " (URL)"});
        }
    });
    return change;
}

std::optional<double> applyTuning(EngineSettings& settings, const TuningChange& change)
{
    for (const TuningChange::Step& step : change.steps) {
        if (step.setting == TuningChange::Deviation) {
            // GET /ping reads it on another thread.
            std::atomic_ref<double>(settings.deviation).store(step.value, std::memory_order_relaxed);
            logTuning(" deviation = " + formatNumber(step.shown) + "%" + step.source + "\n");
        } else {
            settings.triangleBudget = truncateToInt64(step.value);
            logTuning(" triangle budget/body = " + std::to_string(settings.triangleBudget) + step.source + "\n");
        }
    }
    return change.deflection;
}
