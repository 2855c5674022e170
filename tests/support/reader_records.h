// What the toolkit's reader data is handed, by the toolkit's own reader or by ours: every
// record and argument, captured on their way in while a capture is open. It stands between
// the toolkit's reader and the toolkit's data (the calls go through the dynamic linker), so
// the toolkit's records can be compared with ours without the toolkit's scanner headers.
#pragma once

#include <string>
#include <string_view>

// One line per record ("R number|ident|type|has arguments") and argument ("A number|type|text").
class RecordCapture {
public:
    RecordCapture();
    ~RecordCapture();
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    const std::string& lines() const { return lines_; }

private:
    std::string lines_;
};

// The first line where two captures differ, with its number, or "" when they are equal.
std::string firstDifference(std::string_view toolkit, std::string_view ours);

// Both readers on `text`. `difference` is "" when ours declined, or when both read it and
// made the same records and the same model, else what differs. `toolkitFoundErrors`: the
// toolkit's reader read it with syntax errors. The models are compared as the toolkit
// writes them back (every value read), or by their entities' numbers and types alone: the
// toolkit's writer runs out of memory on some damaged models (an entity that names itself).
struct ReaderComparison {
    bool oursRead = false, toolkitRead = false, toolkitFoundErrors = false;
    std::string difference;
};
enum class ModelComparison { written, types };
ReaderComparison compareReaders(std::string_view text, ModelComparison models = ModelComparison::written);
