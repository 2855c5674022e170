// Pieces of the STEP import used only inside step_import/ (and the bench's floor): the
// record of a placed body, the assembly walk and the deflection rule. The toolkit-free
// pieces are step_import_detail.h.
#pragma once

#include "colour/colour_toolkit.h"
#include "step_import/step_import.h"
#include "tessellation/tessellation_toolkit.h"

#include <IFSelect_ReturnStatus.hxx>
#include <Standard_Handle.hxx>
#include <TDF_Label.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS_Shape.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

// One placed assembly leaf: its colour decision (name, colour, face map, prototype label)
// and its shapes.
struct BodyEntry : EntryColour {
    double rootCap = 1.0;         // mm: rootCap in force when the entry was made
    TopoDS_Shape placedShape;     // prototype moved to its place in the assembly
    TopoDS_Shape prototypeShape;  // as stored on the prototype label
};

class StepData_Protocol;
class StepData_StepModel;
class XSControl_Reader;

// Reads a STEP body into the reader's work session as its `ReadStream` would: with our own
// records (the toolkit's model building after them) where they can be promised equal to the
// toolkit's, else with the toolkit's reader and a log line saying where ours stopped.
// `onRead` hears the fraction read.
IFSelect_ReturnStatus readStepBody(XSControl_Reader& reader, std::string_view body,
                                   const std::function<void(double)>& onRead = {});

// The model of our own records alone; `done` false (the model untouched) where our reader
// declines, at `declinedAt`. Throws the toolkit's failures.
struct StepModelRead {
    bool done = false;
    std::size_t declinedAt = 0;
};
StepModelRead readStepModel(std::string_view body, const Handle(StepData_StepModel)& model,
                           const Handle(StepData_Protocol)& protocol, const std::function<void(double)>& onRead = {});

class STEPCAFControl_Reader;
// Names and colours on; layers and GD&T off: what the import and the colour commands read.
void configureXcafReader(STEPCAFControl_Reader& reader);

// Walks the assembly under label into placed leaves (depth-first, components in order),
// composing placements; subtrees deeper than 64 levels are skipped. Each entry records
// rootCap, the cap in force when it was made.
void collectBodies(const Handle(XCAFDoc_ShapeTool)& shapes, const Handle(XCAFDoc_ColorTool)& colors,
                   const TDF_Label& label, const TopLoc_Location& parent, std::vector<BodyEntry>& entries,
                   double rootCap, int depth);
// Deflection cap of a free root shape from its bounding box.
double rootDeflectionCap(const TopoDS_Shape& shape);
// A body's deflection from its size, under the cap.
double bodyDeflection(const TopoDS_Shape& shape, double cap, double deviation);

// (placed, prototype) pairs to mesh for one entry: its solids, else its free shells,
// else the whole shape.
std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>> expandEntry(const BodyEntry& entry);
// Bodies of a shape from the plain reader, by the same rule.
std::vector<TopoDS_Shape> fallbackBodies(const TopoDS_Shape& shape);
