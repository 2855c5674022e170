// The STEP reader reports progress per named scope. Each scope is drawn at most once per
// 2 points of progress; a scope that first shows up nearly finished is not drawn at all,
// so short sub-steps do not flicker past.
#include "log/console_progress.h"

#include "log/log.h"

#include <Message_ProgressScope.hxx>

#include <algorithm>
#include <cmath>

namespace {
constexpr double kAlmostDone = 95.0;
constexpr double kMinStep = 2.0;
} // namespace

void ConsoleProgress::Show(const Message_ProgressScope& scope, const Standard_Boolean)
{
    if (onPosition) onPosition(std::clamp(GetPosition(), 0.0, 1.0));
    const double max = scope.MaxValue();
    if (max <= 0) return;
    const double value = scope.Value();
    const char* scopeName = scope.Name();
    const std::string name = scopeName && *scopeName ? scopeName : "STEP";
    const double p = value / max * 100.0;

    if (seen_.insert(name).second && p >= kAlmostDone) return;
    const double last = lastShown_[name];
    const bool draw = p < last || (p < 100.0 && p - last >= kMinStep) || (p >= 100.0 && last < 100.0);
    if (!draw) return;
    lastShown_[name] = p;
    if (!printed_) {
        endProgressLine();
        printed_ = true;
    }
    // An infinite scope that completes reports an astronomic value: show it as done.
    const long long shown = std::isfinite(p) && p < 100.0 ? static_cast<long long>(p) : 100;
    printProgress("PARSING", p / 100.0, std::to_string(shown) + "%  " + name);
}
