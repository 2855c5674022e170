// STEP header metadata: FILE_NAME and FILE_SCHEMA quoted strings from the first 8 KiB,
// turned into the JSON object the document carries under "metadata".
//
// A plain text scan, run before the real reader: parentheses, commas and comments are
// ordinary bytes, and a doubled apostrophe closes one string and opens the next. The
// keyword is a whole word and may be followed by white space before its parenthesis, as
// several writers put it ("FILE_NAME (", "FILE_SCHEMA (("); the values have their STEP
// escapes decoded.
#include "step_import/step_import_internal.h"
#include "step_import/step_import_detail.h"

#include "common/common.h"

namespace {

bool isWordByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the keyword stands as a whole word with its parenthesis after it.
std::size_t findEntity(std::string_view window, std::string_view keyword)
{
    for (std::size_t at = window.find(keyword); at != std::string_view::npos; at = window.find(keyword, at + 1)) {
        if (at > 0 && isWordByte(window[at - 1])) continue;
        std::size_t next = at + keyword.size();
        while (next < window.size() && isBlank(window[next])) ++next;
        if (next < window.size() && window[next] == '(') return at;
    }
    return std::string_view::npos;
}

} // namespace

std::string stepHeaderField(std::string_view window, std::string_view keyword, int number)
{
    const std::size_t start = findEntity(window, keyword);
    if (start == std::string_view::npos) return {};
    const std::size_t end = window.find(';', start);
    if (end == std::string_view::npos) return {};
    const std::string_view entity = window.substr(start, end - start);

    int index = 0;
    for (std::size_t pos = entity.find('\''); pos != std::string_view::npos; pos = entity.find('\'', pos)) {
        const std::size_t close = entity.find('\'', pos + 1);
        if (close == std::string_view::npos) return {};
        if (index == number) return decodeStepString(entity.substr(pos + 1, close - pos - 1));
        ++index;
        pos = close + 1;
    }
    return {};
}

StepHeader readStepHeader(std::string_view body)
{
    const std::string_view window = body.substr(0, std::min<std::size_t>(body.size(), kStepHeaderWindow));
    StepHeader h;
    h.file = stepHeaderField(window, "FILE_NAME", 0);
    h.timestamp = stepHeaderField(window, "FILE_NAME", 1);
    h.author = stepHeaderField(window, "FILE_NAME", 2);
    h.organization = stepHeaderField(window, "FILE_NAME", 3);
    h.originatingSystem = stepHeaderField(window, "FILE_NAME", 5);
    h.schema = stepHeaderField(window, "FILE_SCHEMA", 0);
    return h;
}

std::string metadataJson(const StepHeader& h)
{
    std::string json = "{\"file\":\"";
    appendJsonEscaped(json, h.file);
    json += "\",\"timestamp\":\"";
    appendJsonEscaped(json, h.timestamp);
    json += "\",\"author\":\"";
    appendJsonEscaped(json, h.author);
    json += "\",\"organization\":\"";
    appendJsonEscaped(json, h.organization);
    json += "\",\"originatingSystem\":\"";
    appendJsonEscaped(json, h.originatingSystem);
    json += "\",\"schema\":\"";
    appendJsonEscaped(json, h.schema);
    json += "\"}";
    return json;
}
