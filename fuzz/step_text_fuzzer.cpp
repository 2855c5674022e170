// Texts a posted STEP file supplies before any toolkit reads it: the header scanner and
// its metadata JSON, the [FILE] banner reader, and the text clean-up and JSON escaping
// every outside text goes through. Each output must be valid UTF-8 without controls.
#include "common/common.h"
#include "log/log.h"
#include "step_import/step_import_detail.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void requireClean(std::string_view text, bool json)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) std::abort(); // invalid UTF-8 reached an output
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && !(json && c == '\n')) std::abort();
        i += length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const StepHeader header = readStepHeader(body);
    requireClean(metadataJson(header), true);
    const StepFileName name = readStepFileName(body);
    requireClean(name.name, false);
    requireClean(name.originatingSystem, false);
    requireClean(printableText(body), false);
    requireClean(cleanText(body, 40), false);
    requireClean(jsonEscape(body), false);
    return 0;
}
