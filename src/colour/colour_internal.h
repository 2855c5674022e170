// Colour decision over the toolkit's XCAF document.
#pragma once

#include "step_import/step_import_internal.h"

#include <Standard_Handle.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <cstddef>
#include <string>

// Shape and colour tools of the document being imported; either may be null (the
// plain-reader road has none). Set after a successful transfer, released at the end.
struct ImportTools {
    Handle(XCAFDoc_ShapeTool) shapes;
    Handle(XCAFDoc_ColorTool) colors;
};
ImportTools& currentImportTools();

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
// Cached per prototype (by its shared topology) until clearFaceColorCache.
const FaceColorInfo& faceColorInfo(const TopoDS_Shape& prototype, const Handle(XCAFDoc_ColorTool)& colors);
void clearFaceColorCache();

struct ColorDecision {
    OptionalColor color;
    bool useFaceMap = false;
    std::string path;
    float alpha = 1.0f;
};
ColorDecision decideBodyColor(const OptionalColor& labelColour, const std::string& labelPath, float labelAlpha,
                              const FaceColorInfo& faces);

struct JobColor {
    OptionalColor color;
    float alpha = 1.0f;
};
// Colour of one solid of an entry; writes the [COLOR] diagnostic lines.
JobColor refineJobColor(const BodyEntry& entry, const TopoDS_Shape& prototypeSolid);

// "#RRGGBB" of the colour's sRGB components.
std::string occtColorToSRGB(const Quantity_Color& colour);

// sRGB components as floats 0..1.
struct Srgb {
    float r, g, b;
};
Srgb toSrgb(const Quantity_Color& colour);
