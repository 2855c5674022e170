// Live tuning from the query string of the STEP endpoints. Keys are compared exactly, no
// percent-decoding; malformed or out-of-range values are ignored without a message.
#include "server/server.h"

#include "common/common.h"
#include "log/log.h"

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

// Calls visit(key, value) for each key=value of the path's query, in order.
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
        // "k" alone is skipped, but "k=" is visited with an empty value; "a=b=c" splits at the
        // first '=' into "a" and "b=c".
        if (param.empty() || eq == std::string_view::npos) continue;
        visit(param.substr(0, eq), param.substr(eq + 1));
    }
}

} // namespace

bool queryHas(std::string_view path, std::string_view key, std::string_view value)
{
    bool found = false;
    forEachQueryParameter(path, [&](std::string_view k, std::string_view v) { found = found || (k == key && v == value); });
    return found;
}

std::optional<double> parseTuningQuery(std::string_view path)
{
    std::optional<double> deflection;
    forEachQueryParameter(path, [&](std::string_view key, std::string_view text) {
        const std::optional<double> value = parseLeadingNumber(text);
        if (!value) return;
        const double v = *value;

        if (key == "deflection") {
            // Zero and negatives are kept too, since they let a request override the command
            // line's deflection. A repeated key's last number wins.
            deflection = v;
        } else if (key == "deviation") {
            if (v > 0 && v < 100) {
                // A percentage here, a fraction under k: deviation=0.5 and k=0.005 both store
                // 0.005.
                engineSettings.deviation = v / 100.0;
                logTuning(" deviation = " + formatNumber(v) + "% (URL)\n");
            }
        } else if (key == "k") {
            if (v > 0 && v < 1) {
                engineSettings.deviation = v;
                logTuning(" deviation = " + formatNumber(v * 100.0) + "% (URL, alias k)\n");
            }
        } else if (key == "budget") {
            // NaN fails this test as well. 0 passes and switches the budget off, as does 0.5,
            // which truncates to 0.
            if (v >= 0) {
                engineSettings.triangleBudget = truncateToInt64(v);
                logTuning(" triangle budget/body = " + std::to_string(engineSettings.triangleBudget) +
                          " (URL)\n");
            }
        }
    });
    return deflection;
}
