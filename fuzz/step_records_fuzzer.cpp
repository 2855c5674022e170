// Our STEP reader against the toolkit's, on mutated Part 21 text: where ours reads a text,
// the toolkit's reader must read it too, hand its data the same records and load the same
// model (tests/support/reader_records.h). Where ours declines nothing is compared: the
// toolkit's reader reads those files in the engine.
#include "support/reader_records.h"

#include "step_import/step_import.h"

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
    const ReaderComparison comparison = compareReaders(text);
    if (!comparison.difference.empty()) {
        std::fprintf(stderr, "readers differ: %s\n", comparison.difference.c_str());
        std::abort();
    }
    return 0;
}
