// The read of a STEP file, ours against the toolkit's, in one warm process: each file is
// read once by each reader to warm both, then `repeats` times each, interleaved (toolkit,
// ours, toolkit, ours ...). Two times per read: until the records are in the toolkit's
// reader data (the toolkit's scanner and parser against ours: the moment the reader tool
// starts its header preparation, noted by standing between the caller and the toolkit), and
// the whole read into a work session (records, preparation, model load, session set-up,
// which both share). Min and median in ms, and ours over the toolkit's.
//
// Usage: step_read <repeats> file.step...
#include "step_import/step_import.h"
#include "step_import/step_import_internal.h"

#include <STEPControl_Reader.hxx>
#include <StepData_FileRecognizer.hxx>
#include <StepData_StepReaderTool.hxx>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
Clock::time_point recordsReady;

double ms(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Times {
    double records = 0, whole = 0;
};

Times readOnce(const std::string& text, bool ours)
{
    STEPControl_Reader reader;
    const Clock::time_point start = Clock::now();
    IFSelect_ReturnStatus status;
    if (ours) {
        status = readStepBody(reader, text);
    } else {
        std::istringstream stream(text);
        status = reader.ReadStream("bench.step", stream);
    }
    const Clock::time_point end = Clock::now();
    if (status != IFSelect_RetDone) throw std::runtime_error("read failed");
    return {ms(start, recordsReady), ms(start, end)};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

// Called once a read, when every record is in the data: by both readers, through the
// dynamic linker (the benchmark exports its symbols).
void StepData_StepReaderTool::PrepareHeader(const Handle(StepData_FileRecognizer)& recognizer)
{
    using Function = void (*)(StepData_StepReaderTool*, const Handle(StepData_FileRecognizer)&);
    static const auto toolkit = reinterpret_cast<Function>(
        dlsym(RTLD_NEXT, "_ZN23StepData_StepReaderTool13PrepareHeaderERKN11opencascade6handleI23StepData_FileRecognizerEE"));
    recordsReady = Clock::now();
    toolkit(this, recognizer);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: step_read <repeats> file.step...\n");
        return 2;
    }
    silenceToolkitMessenger();
    const int repeats = std::stoi(argv[1]);
    std::printf("%-34s %8s %19s %19s %7s %19s %19s %7s\n", "file", "MB", "toolkit records", "our records",
                "ratio", "toolkit read", "our read", "ratio");
    for (int f = 2; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        const std::string text = content.str();
        readOnce(text, false);
        readOnce(text, true);
        std::vector<double> toolkitRecords, ourRecords, toolkitWhole, ourWhole;
        for (int r = 0; r < repeats; ++r) {
            const Times toolkit = readOnce(text, false);
            const Times ours = readOnce(text, true);
            toolkitRecords.push_back(toolkit.records);
            toolkitWhole.push_back(toolkit.whole);
            ourRecords.push_back(ours.records);
            ourWhole.push_back(ours.whole);
        }
        const auto minMedian = [](const std::vector<double>& v) {
            char text[32];
            std::snprintf(text, sizeof text, "%.0f/%.0f", *std::min_element(v.begin(), v.end()), median(v));
            return std::string(text);
        };
        std::string name = argv[f];
        name = name.substr(name.find_last_of('/') + 1).substr(0, 34);
        std::printf("%-34s %8.1f %19s %19s %7.2f %19s %19s %7.2f\n", name.c_str(), text.size() / 1e6,
                    minMedian(toolkitRecords).c_str(), minMedian(ourRecords).c_str(),
                    median(ourRecords) / median(toolkitRecords), minMedian(toolkitWhole).c_str(),
                    minMedian(ourWhole).c_str(), median(ourWhole) / median(toolkitWhole));
        std::fflush(stdout);
    }
}
