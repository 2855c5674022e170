// The toolkit's progress indicator drawn as the "PARSING" progress line.
#pragma once

#include <Message_ProgressIndicator.hxx>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

class ConsoleProgress : public Message_ProgressIndicator {
public:
    Standard_Boolean UserBreak() override { return false; }
    void Show(const Message_ProgressScope& scope, const Standard_Boolean force) override;
    void Reset() override {}

    // Set: told the whole transfer's position (0..1) at each step of any scope.
    std::function<void(double)> onPosition;

private:
    std::unordered_set<std::string> seen_;
    std::unordered_map<std::string, double> lastShown_;
    bool printed_ = false;
};
