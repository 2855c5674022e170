// The colour decision as the other toolkit folders (step_import/, tessellation/) call it:
// label and face colours of an XCAF document, the decision for a placed body and for each
// of its solids, and sRGB. Toolkit types stay in the toolkit folders.
#pragma once

#include "colour/colour.h"

#include <Quantity_Color.hxx>
#include <Standard_Handle.hxx>
#include <TDF_Label.hxx>
#include <TopoDS_Shape.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

using OptionalColor = std::optional<Quantity_Color>;

// Shape and colour tools of the document being imported; either may be null (the
// plain-reader road has none).
struct ImportTools {
    Handle(XCAFDoc_ShapeTool) shapes;
    Handle(XCAFDoc_ColorTool) colors;
};

struct LabelColor {
    OptionalColor color;
    std::string path = "none";
    float alpha = 1.0f;
};
// Instance label first, then the prototype label; Surf, Gen, Curv each.
LabelColor labelColor(const Handle(XCAFDoc_ColorTool)& colors, const TDF_Label& instance,
                      const TDF_Label& prototype);

// Face analysis of one prototype shape.
struct FaceColorInfo {
    SharedFaceColorMap faces;     // null when no face has a colour
    OptionalColor firstColor;
    float firstAlpha = 1.0f;
    bool uniform = true;
    std::size_t faceCount = 0;
    std::size_t coloredCount = 0;
};

// What the colour decision keeps for one import: the document's tools and the face
// analysis of each prototype (by its shared topology), made once and shared by every
// body that uses it. The import owns it; its model goes with it.
struct ColourSession {
    ImportTools tools;
    std::unordered_map<const void*, FaceColorInfo> faceAnalyses;
};
const FaceColorInfo& faceColorInfo(ColourSession& session, const TopoDS_Shape& prototype);

struct ColorDecision {
    OptionalColor color;
    bool useFaceMap = false;
    std::string path;
    float alpha = 1.0f;
};
ColorDecision decideBodyColor(const OptionalColor& labelColour, const std::string& labelPath, float labelAlpha,
                              const FaceColorInfo& faces);

// The decision table's known answers, shared by --selftest-colors and the tests: the
// solid's own colour (sRGB text, empty for none) and alpha, its faces as the analysis
// found them, and what the body must get.
struct ColourDecisionCase {
    const char* name;
    const char* label;
    const char* labelPath;
    float labelAlpha;
    std::size_t colored, faces;
    bool uniform;
    const char* first;
    float firstAlpha;
    const char* colour; // "(none)" for no colour
    bool map;
    const char* path;
    float alpha;
};
std::span<const ColourDecisionCase> colourDecisionCases();
// decideBodyColor on a case's inputs, and whether that is the case's answer.
ColorDecision decideCase(const ColourDecisionCase& c);
bool decisionHolds(const ColourDecisionCase& c, const ColorDecision& d);

// What the assembly walk decided for one placed body: where the colour of each of its
// solids starts from.
struct EntryColour {
    std::string name;             // product name on the prototype label, or "Body"
    OptionalColor color;          // decided colour
    SharedFaceColorMap faceMap;   // set when per-face colours are needed
    TDF_Label prototypeLabel;
    std::string colorPath;        // which source decided the colour
    float alpha = 1.0f;
};

struct JobColor {
    OptionalColor color;
    float alpha = 1.0f;
};
// Colour of one solid of a body; writes the [COLOR] diagnostic lines.
JobColor refineJobColor(const ColourSession& session, const EntryColour& entry, const TopoDS_Shape& prototypeSolid);

// Styles of a read STEP model made safe for the transfer, each change logged as a [COLOR]
// line: colour components and transparencies brought into 0..1, and style assignments with
// a link that names nothing readable dropped. The transfer would otherwise throw or crash
// on one of them and end the import.
class Interface_InterfaceModel;
void makeFileStylesSafe(const Handle(Interface_InterfaceModel)& model);

// sRGB components as floats 0..1.
struct Srgb {
    float r, g, b;
};
Srgb toSrgb(const Quantity_Color& colour);
