// Arguments of server mode: port, forced deflection, deviation, triangle budget by
// position; --logfile anywhere; --allow-origin <origin> pairs anywhere (taken out before
// the positions are read).
#include "server/server_internal.h"

#include "common/common.h"

namespace {
constexpr int kDefaultPort = 8765;
} // namespace

// Works in two passes: the loop takes out the options that carry a value and copies everything
// else to args, whose index then decides the meaning. Every error return comes before
// engineSettings is touched, so a refused command line leaves those settings as they were.
std::optional<ServerOptions> parseServerArguments(const std::vector<std::string>& arguments,
                                                  std::string& error)
{
    ServerOptions options;
    // Slot 0 is filled even for an empty list, so the positions below always count from args[1].
    std::vector<std::string> args{arguments.empty() ? std::string() : arguments[0]};
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--allow-origin") {
            if (i + 1 >= arguments.size() || arguments[i + 1].find("://") == std::string::npos) {
                error = "--allow-origin needs an origin such as http://localhost:5173\n";
                return std::nullopt;
            }
            options.allowedOrigins.push_back(arguments[++i]);
            continue;
        }
        if (arguments[i] == "--body-memory") {
            const auto mb = i + 1 < arguments.size() ? parseLeadingInteger(arguments[i + 1]) : std::nullopt;
            if (!mb || *mb <= 0) {
                error = "--body-memory needs a size in MB, such as 2048\n";
                return std::nullopt;
            }
            // The shift turns megabytes into bytes: 2048 becomes 2147483648.
            options.bodyMemoryBytes = static_cast<std::uint64_t>(*mb) << 20;
            ++i;
            continue;
        }
        if (arguments[i] == "--logfile") options.logFile = true;
        else if (arguments[i].starts_with("--")) options.unknownOptions.push_back(arguments[i]);
        // Options noted just above are copied too, so they still occupy a position.
        args.push_back(arguments[i]);
    }

    if (args.size() > 1) {
        // A first argument without digits ("--logfile" first, say) keeps the default port
        // rather than asking the system for a random one.
        if (const auto port = parseLeadingInteger(args[1])) {
            if (*port < 0 || *port > 65535) {
                error = "Invalid port " + args[1] + ": expected a number from 0 to 65535\n";
                return std::nullopt;
            }
            options.port = static_cast<int>(*port);
        } else {
            options.port = kDefaultPort;
        }
    }
    if (args.size() > 2) {
        // Text that yields no number becomes 0, fails the test below and leaves the current
        // setting in place.
        const double v = parseLeadingNumber(args[2]).value_or(0.0);
        if (v > 0) engineSettings.forcedDeflection = v;
    }
    if (args.size() > 3) {
        const double v = parseLeadingNumber(args[3]).value_or(0.0);
        // Accepts a fraction or a percentage: 0.2 and 20 both give 0.2, while 1 counts as one
        // percent, 0.01. Zero, negatives and values from 100 up change nothing.
        if (v > 0 && v < 1) engineSettings.deviation = v;
        else if (v >= 1 && v < 100) engineSettings.deviation = v / 100.0;
    }
    // Requiring a leading digit keeps an option or a negative number in this position from
    // replacing the budget.
    if (args.size() > 4 && !args[4].empty() && args[4][0] >= '0' && args[4][0] <= '9') {
        engineSettings.triangleBudget = parseLeadingInteger(args[4]).value_or(0);
    }
    return options;
}
