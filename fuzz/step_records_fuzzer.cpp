// Our STEP reader against the toolkit's, on mutated STEP text: where ours reads a text,
// the toolkit's reader must read it too, hand its data the same records and load a model of
// the same entities (tests/support/reader_records.h; the values are compared by the tests,
// through the toolkit's writer, which runs out of memory on some mutated models). Where ours declines nothing is compared: the
// toolkit's reader reads those files in the engine.
#include "support/reader_records.h"

#include "step_import/step_import.h"
#include "step_import/step_import_detail.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceToolkitMessenger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Scopes crash the toolkit's reader itself (it frees a record it never allocated), and
    // ours declines them: nothing to compare, and nothing of ours to find.
    for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1))
        if (text.size() - at >= 6 && (text[at + 1] | 0x20) == 's') return -1;
    // Only where ours reads is there anything to compare; the toolkit's reader also crashes on
    // some texts it recovers from syntax errors in (fuzz/open-findings), which ours declines.
    struct NoSink final : StepRecordSink {
        void record(std::string_view, std::string_view, std::span<const StepArgument>) override {}
        void endOfHeader() override {}
    } sink;
    if (!readStepRecords(text, sink).read) return 0;
    const ReaderComparison comparison = compareReaders(text, ModelComparison::types);
    if (!comparison.difference.empty()) {
        std::fprintf(stderr, "readers differ: %s\n", comparison.difference.c_str());
        std::abort();
    }
    return 0;
}
