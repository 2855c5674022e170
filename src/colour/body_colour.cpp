// Body colour decision: one display colour (and alpha) per placed leaf and per solid,
// from instance, prototype, sub-shape and face colours.
//
// Sources are tried in a fixed order (instance label, prototype label; Surf, Gen, Curv)
// and the winner is recorded as a short path tag for the diagnostics. A prototype's faces
// are analysed once per import however often it is placed (cache keyed by its shared
// topology).
#include "colour/colour_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <Quantity_ColorRGBA.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

#include <array>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace {

// Pairs an XCAF colour type with the short tag that ends up in the path strings, such as
// "label-inst-Surf".
struct ColourType {
    XCAFDoc_ColorType type;
    const char* tag;
};
// The array order is the priority in both lookups below, for labels and for shapes: a surface
// colour hides a generic one, which hides a curve colour. Reordering it changes which colour wins,
// not just the tag.
constexpr std::array<ColourType, 3> kColourTypes{{
    {XCAFDoc_ColorSurf, "Surf"},
    {XCAFDoc_ColorGen, "Gen"},
    {XCAFDoc_ColorCurv, "Curv"},
}};

// First colour of the label in type order, with its type tag.
template <typename Colour>
std::optional<std::pair<Colour, const char*>> firstLabelColour(const Handle(XCAFDoc_ColorTool)& colors,
                                                               const TDF_Label& label)
{
    // The template argument selects the GetColor overload, so one search serves both plain colours
    // (Quantity_Color) and colours with alpha (Quantity_ColorRGBA).
    Colour colour;
    for (const ColourType& t : kColourTypes)
        if (colors->GetColor(label, t.type, colour)) return std::make_pair(colour, t.tag);
    return std::nullopt;
}

// The same search starting from a shape instead of a label. Callers must have checked that the
// colour tool is not null, since it is dereferenced here.
template <typename Colour>
std::optional<std::pair<Colour, const char*>> firstShapeColour(const Handle(XCAFDoc_ColorTool)& colors,
                                                               const TopoDS_Shape& shape)
{
    Colour colour;
    for (const ColourType& t : kColourTypes)
        if (colors->GetColor(shape, t.type, colour)) return std::make_pair(colour, t.tag);
    return std::nullopt;
}

std::string rgbTriple(const Quantity_Color& colour)
{
    double r = 0, g = 0, b = 0;
    colour.Values(r, g, b, Quantity_TOC_sRGB);
    return "(" + formatNumber(r) + "," + formatNumber(g) + "," + formatNumber(b) + ")";
}

// Finds the label of a solid below its prototype. The result is null when the shape tool or the
// prototype label is missing, so callers test IsNull before reading colours from it.
TDF_Label subShapeLabel(const Handle(XCAFDoc_ShapeTool)& shapes, const TDF_Label& prototype,
                        const TopoDS_Shape& solid)
{
    TDF_Label sub;
    if (!shapes.IsNull() && !prototype.IsNull()) shapes->FindSubShape(prototype, solid, sub);
    return sub;
}

} // namespace

// Quantity_Color holds linear RGB; asking for Quantity_TOC_sRGB applies the sRGB curve, so these
// values differ from Red(), Green() and Blue().
Srgb toSrgb(const Quantity_Color& colour)
{
    double r = 0, g = 0, b = 0;
    colour.Values(r, g, b, Quantity_TOC_sRGB);
    return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
}

// Formats the colour as "#RRGGBB" with upper-case hex digits, after conversion from linear to
// sRGB.
std::string occtColorToSRGB(const Quantity_Color& colour)
{
    double c[3] = {0, 0, 0};
    colour.Values(c[0], c[1], c[2], Quantity_TOC_sRGB);
    char text[32];
    int v[3];
    for (int i = 0; i < 3; ++i) {
        // An sRGB component of 0.5 scales to 127.5, rounds to 128 and prints as 80.
        const double scaled = std::round(c[i] * 255.0); // halves away from zero
        // The clamp comes before the cast, because converting an out-of-range double to int is
        // undefined. fmax also turns a NaN into 0.
        v[i] = static_cast<int>(std::fmin(255.0, std::fmax(0.0, scaled)));
    }
    std::snprintf(text, sizeof text, "#%02X%02X%02X", v[0], v[1], v[2]);
    return text;
}

// Colour and alpha are found by two separate searches, each trying the instance before the
// prototype. Whatever neither label supplies keeps its LabelColor default.
LabelColor labelColor(const Handle(XCAFDoc_ColorTool)& colors, const TDF_Label& instance,
                      const TDF_Label& prototype)
{
    LabelColor result;
    if (colors.IsNull()) return result;
    // The label outranks the colour type: a Curv colour on the instance beats a Surf colour on the
    // prototype.
    if (auto hit = firstLabelColour<Quantity_Color>(colors, instance)) {
        result.color = hit->first;
        result.path = std::string("label-inst-") + hit->second;
    } else if (auto proto = firstLabelColour<Quantity_Color>(colors, prototype)) {
        result.color = proto->first;
        result.path = std::string("label-proto-") + proto->second;
    }
    if (auto rgba = firstLabelColour<Quantity_ColorRGBA>(colors, instance))
        result.alpha = rgba->first.Alpha();
    else if (auto protoRgba = firstLabelColour<Quantity_ColorRGBA>(colors, prototype))
        result.alpha = protoRgba->first.Alpha();
    return result;
}

// Counts and maps the coloured faces of a prototype on first request and answers later ones from
// the session's cache. The reference points into that cache, so it must not outlive the session.
const FaceColorInfo& faceColorInfo(ColourSession& session, const TopoDS_Shape& prototype)
{
    const Handle(XCAFDoc_ColorTool)& colors = session.tools.colors;
    auto& cache = session.faceAnalyses;
    // The TShape leaves out location and orientation, so differently placed copies share one
    // entry. The key is a raw address and identifies the prototype only while that TShape is
    // alive.
    const void* key = prototype.TShape().get();
    if (auto found = cache.find(key); found != cache.end()) return found->second;

    FaceColorInfo info;
    auto map = std::make_shared<FaceColorMap>();
    for (TopExp_Explorer faces(prototype, TopAbs_FACE); faces.More(); faces.Next()) {
        // Counted before the null check, so faceCount is right even without a colour tool. The
        // explorer visits a face shared by two solids twice, which raises both counts alike.
        ++info.faceCount;
        if (colors.IsNull()) continue;
        const auto hit = firstShapeColour<Quantity_ColorRGBA>(colors, faces.Current());
        if (!hit) continue;
        const Quantity_Color& rgb = hit->first.GetRGB();
        ++info.coloredCount;
        if (!info.firstColor) {
            info.firstColor = rgb;
            info.firstAlpha = hit->first.Alpha();
        } else if (info.uniform) {
            // Each colour is compared with the first one only, and once uniform is false it stays
            // false. Alpha is not compared.
            info.uniform = rgb.IsEqual(*info.firstColor);
        }
        const Srgb s = toSrgb(rgb);
        (*map)[faces.Current().TShape().get()] = FaceRGB{s.r, s.g, s.b, hit->first.Alpha()};
    }
    // The map is handed over only if it has entries; otherwise info.faces keeps its default.
    if (info.coloredCount > 0) info.faces = std::move(map);
    return cache.emplace(key, std::move(info)).first->second;
}

// Weighs the label colour against the face analysis. With a blue label and six faces all red, the
// body becomes red. With only four of the six coloured, the label's blue stays as the body colour
// and the face map carries the rest.
ColorDecision decideBodyColor(const OptionalColor& labelColour, const std::string& labelPath, float labelAlpha,
                              const FaceColorInfo& faces)
{
    ColorDecision d;
    d.color = labelColour;
    d.path = labelPath;
    if (faces.coloredCount == 0) {
        // Label colour stands.
    } else if (faces.uniform && faces.coloredCount == faces.faceCount) {
        // Faces painted alike beat even an instance colour: that is what the model shows.
        d.path = labelColour ? "face-uniform-override" : "face-uniform";
        d.color = faces.firstColor;
    } else {
        // Mixed or partly painted faces need the per-face map; d.color then serves as the body's
        // single colour, taken from the first coloured face if there is no label colour.
        d.useFaceMap = true;
        if (!labelColour) {
            d.color = faces.firstColor;
            d.path = "face-first";
        }
    }
    d.alpha = labelAlpha;
    // The alpha must belong to the chosen colour. If that equals the first face's colour, the
    // face's alpha replaces the label's, even when the colour itself came from the label.
    if (d.color && faces.firstColor && d.color->IsEqual(*faces.firstColor)) d.alpha = faces.firstAlpha;
    return d;
}

// Settles the colour of one solid. A colour already on the entry is kept; otherwise the solid's
// own label, the solid as a shape and then its faces are tried in turn.
JobColor refineJobColor(const ColourSession& session, const EntryColour& entry, const TopoDS_Shape& prototypeSolid)
{
    const ImportTools& tools = session.tools;
    const Handle(XCAFDoc_ColorTool)& colors = tools.colors;
    OptionalColor colour = entry.color;
    std::string path = colour ? "tierA-leaf" : "tierB-none";
    // The solid's own label under the prototype, looked up once for all three uses.
    const TDF_Label sub = colors.IsNull() ? TDF_Label() : subShapeLabel(tools.shapes, entry.prototypeLabel, prototypeSolid);

    if (!colour && !colors.IsNull()) {
        if (auto hit = sub.IsNull() ? std::nullopt : firstLabelColour<Quantity_Color>(colors, sub)) {
            colour = hit->first;
            path = std::string("subshape-label-") + hit->second;
        } else if (auto own = firstShapeColour<Quantity_Color>(colors, prototypeSolid)) {
            colour = own->first;
            path = std::string("tierB-solid-") + own->second;
        }
        // The !colour condition skips the loop when an earlier source succeeded and stops it at
        // the first coloured face.
        for (TopExp_Explorer faces(prototypeSolid, TopAbs_FACE); !colour && faces.More(); faces.Next())
            if (auto hit = firstShapeColour<Quantity_Color>(colors, faces.Current())) {
                colour = hit->first;
                path = std::string("tierB-face-") + hit->second;
            }
    }

    if (colour && !colors.IsNull()) {
        // A second opinion, reported only: the chosen colour stays.
        OptionalColor other;
        if (auto hit = sub.IsNull() ? std::nullopt : firstLabelColour<Quantity_Color>(colors, sub)) {
            other = hit->first;
        } else {
            Quantity_Color surf;
            // Unlike the search above, this comparison looks at the surface colour alone when the
            // solid has no label.
            if (colors->GetColor(prototypeSolid, XCAFDoc_ColorSurf, surf)) other = surf;
        }
        if (other && !other->IsEqual(*colour))
            logOnly("[COLOR-KEPT-LEAF] \"" + entry.name + "\" leaf=" + rgbTriple(*colour) +
                    " ignored subshape=" + rgbTriple(*other) + "\n");
    }

    const std::string name = entry.name.substr(0, 40);
    if (colour)
        logOnly("[COLOR] \"" + name + "\" RGB" + rgbTriple(*colour) + " path=" + path +
                " leafpath=" + entry.colorPath + " faces=" + (entry.faceMap ? "yes" : "no") + "\n");
    else
        logOnly("[COLOR] \"" + name + "\" none found (leaf/solid/face all empty)\n");

    JobColor result{colour, entry.alpha};
    // Tests entry.color, not colour: a leaf colour keeps its own alpha, and only a colour found
    // here may take the alpha of the solid's label or shape.
    if (!entry.color && colour && !colors.IsNull()) {
        if (auto hit = sub.IsNull() ? std::nullopt : firstLabelColour<Quantity_ColorRGBA>(colors, sub))
            result.alpha = hit->first.Alpha();
        else if (auto own = firstShapeColour<Quantity_ColorRGBA>(colors, prototypeSolid))
            result.alpha = own->first.Alpha();
    }
    return result;
}
