// Records of one STEP import shared by the import driver, the colour decision and the
// tessellation scheduler. Toolkit types stay inside the import's own folders.
#pragma once

#include "colour/colour.h"

#include <Quantity_Color.hxx>
#include <TDF_Label.hxx>
#include <TopoDS_Shape.hxx>

#include <optional>
#include <string>

using OptionalColor = std::optional<Quantity_Color>;

// One placed assembly leaf.
struct BodyEntry {
    std::string name;             // product name on the prototype label, or "Body"
    OptionalColor color;          // decided colour
    double rootCap = 1.0;         // mm: rootCap in force when the entry was made
    TopoDS_Shape placedShape;     // prototype moved to its place in the assembly
    TopoDS_Shape prototypeShape;  // as stored on the prototype label
    SharedFaceColorMap faceMap;   // set when per-face colours are needed
    TDF_Label prototypeLabel;
    std::string colorPath;        // which source decided the colour
    float alpha = 1.0f;
};

// One solid, free shell or whole shape handed to tessellation.
struct MeshJob {
    TopoDS_Shape shape;           // placed
    std::string name;
    OptionalColor color;          // after the per-solid refinement
    double cap = 1.0;             // mm: upper bound of this job's deflection
    SharedFaceColorMap faceMap;
    float alpha = 1.0f;
};

// Deflection cap of a free root shape from its bounding box.
double rootDeflectionCap(const TopoDS_Shape& shape);
// A body's deflection from its size, under the cap.
double bodyDeflection(const TopoDS_Shape& shape, double cap, double deviation);

#include <Standard_Handle.hxx>
#include <TopLoc_Location.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <utility>
#include <vector>

class STEPCAFControl_Reader;
// Names and colours on; layers and GD&T off: what the import and the colour commands read.
void configureXcafReader(STEPCAFControl_Reader& reader);

// Walks the assembly under label into placed leaves (depth-first, components in order),
// composing placements; subtrees deeper than 64 levels are skipped.
void collectBodies(const Handle(XCAFDoc_ShapeTool)& shapes, const Handle(XCAFDoc_ColorTool)& colors,
                   const TDF_Label& label, const TopLoc_Location& parent, std::vector<BodyEntry>& entries,
                   int depth);
// (placed, prototype) pairs to mesh for one entry: its solids, else its free shells,
// else the whole shape.
std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>> expandEntry(const BodyEntry& entry);
// Bodies of a shape from the plain reader, by the same rule.
std::vector<TopoDS_Shape> fallbackBodies(const TopoDS_Shape& shape);
