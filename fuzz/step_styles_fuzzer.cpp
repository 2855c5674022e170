// The colour and name readers of a real import, fed styles and names nobody wrote: the
// input rewrites the presentation entities (styled items down to their colours) and the
// name strings of the products of a known good four-body assembly, always as well-formed
// STEP text, and the whole import runs on it. A style or a name is never worth a body:
// every rewrite must still give the four bodies, each name clean UTF-8 without controls,
// each colour inside 0..1. Rewrites that only break syntax would test the toolkit's
// scanner, which is not ours, so the generator writes none.
#include "common/common.h"
#include "log/log.h"
#include "step_import/step_import.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kTemplateBodies = 4;
constexpr std::size_t kMaxDepth = 3;
constexpr std::size_t kMaxParams = 6;

// The entity types that only present: rewriting them may change a colour, never a body.
const char* const kStyleTypes[] = {
    "STYLED_ITEM", "OVER_RIDING_STYLED_ITEM", "PRESENTATION_STYLE_ASSIGNMENT",
    "PRESENTATION_STYLE_BY_CONTEXT", "SURFACE_STYLE_USAGE", "SURFACE_SIDE_STYLE",
    "SURFACE_STYLE_FILL_AREA", "FILL_AREA_STYLE", "FILL_AREA_STYLE_COLOUR", "COLOUR_RGB",
    "DRAUGHTING_PRE_DEFINED_COLOUR", "SURFACE_STYLE_RENDERING_WITH_PROPERTIES",
    "SURFACE_STYLE_TRANSPARENT", "CURVE_STYLE", "COLOUR_SPECIFICATION", "DRAUGHTING_COLOUR",
    "SURFACE_STYLE_RENDERING", "SURFACE_STYLE_BOUNDARY", "SURFACE_STYLE_SILHOUETTE",
};

const char* const kReals[] = {"0.", "1.", "0.5", "-0.0001", "1.E400", "-1.E400", "1.0001", "1.E-320",
                              "-0.", "255.", "1.E20", "0.199999998682"};
const char* const kEnums[] = {".BOTH.", ".POSITIVE.", ".NEGATIVE.", ".NORMAL_SHADING.", ".T.", ".F.",
                              ".U.", ".X.", ".CONSTANT_SHADING."};
const char* const kTypedNames[] = {"POSITIVE_LENGTH_MEASURE", "DESCRIPTIVE_MEASURE", "LENGTH_MEASURE",
                                   "IDENTIFIER", "LABEL", "TEXT"};

struct Entity {
    std::size_t begin = 0, end = 0; // the record's text, "#n=" to ";" inclusive
    std::string number;             // "#n"
    std::string type;
    bool style = false;
};

struct Template {
    std::string text;
    std::vector<Entity> entities;  // every style entity and every PRODUCT, in file order
    std::vector<std::string> refs; // every entity number of the file
};

Template readTemplate()
{
    Template t;
    std::ifstream in(ORLIMO_STEP_FIXTURES "/assembly.step", std::ios::binary);
    t.text.assign(std::istreambuf_iterator<char>(in), {});
    if (t.text.empty()) {
        std::fprintf(stderr, "no template at %s\n", ORLIMO_STEP_FIXTURES "/assembly.step");
        std::abort();
    }
    for (std::size_t at = t.text.find("\n#"); at != std::string::npos; at = t.text.find("\n#", at + 1)) {
        Entity e;
        e.begin = at + 1;
        const std::size_t eq = t.text.find('=', e.begin);
        const std::size_t open = t.text.find('(', eq);
        e.end = t.text.find(";\n", open) + 1;
        e.number = t.text.substr(e.begin, t.text.find_first_of(" =", e.begin) - e.begin);
        t.refs.push_back(e.number);
        std::string_view type(t.text.data() + eq + 1, open - eq - 1);
        while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
        e.type = std::string(type);
        for (const char* s : kStyleTypes) e.style = e.style || e.type == s;
        if (e.style || e.type == "PRODUCT") t.entities.push_back(e);
    }
    return t;
}

// Reads the input a byte at a time; zeros once it runs out.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

template <std::size_t N>
const char* pick(const char* const (&table)[N], Bytes& in)
{
    return table[in.next() % N];
}

std::string stringParam(Bytes& in)
{
    std::string s = "'";
    const std::size_t length = in.next() % 24;
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t c = in.next();
        switch (c % 16) {
        case 0: s += "\\X2\\00E4202E\\X0\\"; break;  // umlaut, then a right-to-left override
        case 1: s += "\\X\\E4"; break;
        case 2: s += "\\S\\D"; break;
        case 3: s += "''"; break;
        case 4: s += "\\X4\\0001F600\\X0\\"; break;
        case 5: s += "\\X2\\D800\\X0\\"; break;       // a lone surrogate
        default:
            // Any byte but the quote, which would end the string early.
            s += c == '\'' ? '_' : static_cast<char>(c);
        }
    }
    return s + "'";
}

std::string param(Bytes& in, const Template& t, std::size_t depth);

std::string paramList(Bytes& in, const Template& t, std::size_t depth)
{
    std::string s = "(";
    const std::size_t count = in.next() % (kMaxParams + 1);
    for (std::size_t i = 0; i < count; ++i) s += (i ? "," : "") + param(in, t, depth + 1);
    return s + ")";
}

std::string param(Bytes& in, const Template& t, std::size_t depth)
{
    switch (in.next() % 11) {
    case 0: return pick(kReals, in);
    case 1: {
        double v;
        std::uint8_t raw[8];
        for (auto& b : raw) b = in.next();
        std::memcpy(&v, raw, 8);
        if (!std::isfinite(v)) return "1.E400";
        char text[40];
        std::snprintf(text, sizeof text, "%.6E", v);
        return text;
    }
    case 2: return std::to_string(static_cast<int>(in.next()) - 64);
    case 3: return stringParam(in);
    case 4: return pick(kEnums, in);
    case 5: return "$";
    case 6: return "*";
    case 7: return depth < kMaxDepth ? paramList(in, t, depth) : "()";
    case 8: return std::string(pick(kTypedNames, in)) + "(" + (depth < kMaxDepth ? param(in, t, depth + 1) : "1.") + ")";
    case 9: return "#" + std::to_string(in.next() * 7 + 1); // may name nothing
    default: {
        const std::size_t k = (in.next() << 8 | in.next()) % t.refs.size();
        return t.refs[k];
    }
    }
}

// A new record for one entity: a style gets any style type and any parameters; a
// product keeps its shape and gets new name, id and description strings.
std::string rewrite(const Entity& e, Bytes& in, const Template& t)
{
    if (!e.style) {
        const std::string old = t.text.substr(e.begin, e.end - e.begin);
        const std::size_t refs = old.find(",(");
        return e.number + "=PRODUCT(" + stringParam(in) + "," + stringParam(in) + "," + stringParam(in) +
               (refs == std::string::npos ? std::string(",());") : old.substr(refs));
    }
    const std::string type = in.next() % 4 == 0 ? pick(kStyleTypes, in) : e.type;
    return e.number + "=" + type + paramList(in, t, 0) + ";";
}

std::string mutatedFile(const std::uint8_t* data, std::size_t size, const Template& t)
{
    Bytes in(data, size);
    std::map<std::size_t, std::string> edits; // by entity index; the last edit of one wins
    while (!in.done() && edits.size() < 16) {
        const std::size_t k = in.next() % t.entities.size();
        edits[k] = rewrite(t.entities[k], in, t);
    }
    std::string out;
    std::size_t from = 0;
    for (const auto& [k, record] : edits) {
        out.append(t.text, from, t.entities[k].begin - from);
        out += record;
        from = t.entities[k].end;
    }
    out.append(t.text, from, std::string::npos);
    return out;
}

void requireClean(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0 || static_cast<unsigned char>(text[i]) < 0x20) std::abort();
        i += length;
    }
}

bool inUnitRange(float v) { return v >= 0 && v <= 1; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    silenceToolkitMessenger();
    prepareStepReader();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Template t = readTemplate();
    static std::stringbuf sink;
    if (size > 4096) return -1;
    const std::string file = mutatedFile(data, size, t);

    std::cout.rdbuf(&sink);
    std::cerr.rdbuf(&sink);
    std::size_t bodies = 0;
    ImportRequest request;
    request.body = file;
    request.tuning.forcedDeflection = 2.0; // coarse: the meshes are not what is tested
    request.onMesh = [&](const MeshData& mesh) {
        ++bodies;
        requireClean(mesh.name);
        if (!inUnitRange(mesh.r) || !inUnitRange(mesh.g) || !inUnitRange(mesh.b) || !inUnitRange(mesh.a)) std::abort();
        for (const FaceColorRange& range : mesh.faceColors)
            if (!inUnitRange(range.r) || !inUnitRange(range.g) || !inUnitRange(range.b) || !inUnitRange(range.a))
                std::abort();
    };
    ImportResult result;
    try {
        importStep(request, result);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "import failed: %s\n", e.what());
        std::abort(); // a style or a name ended the import
    } catch (...) {
        std::fprintf(stderr, "import failed with a toolkit exception\n");
        std::abort();
    }
    sink.str({});
    if (bodies != kTemplateBodies) {
        std::fprintf(stderr, "%zu bodies instead of %zu\n", bodies, kTemplateBodies);
        std::abort();
    }
    return 0;
}
