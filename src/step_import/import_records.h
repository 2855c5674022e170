// The record of one placed assembly leaf, as the assembly walk makes it and the import
// driver expands it into mesh jobs.
#pragma once

#include "colour/colour_toolkit.h"

#include <TopoDS_Shape.hxx>

// One placed assembly leaf: its colour decision (name, colour, face map, prototype label)
// and its shapes.
struct BodyEntry : EntryColour {
    double rootCap = 1.0;         // mm: rootCap in force when the entry was made
    TopoDS_Shape placedShape;     // prototype moved to its place in the assembly
    TopoDS_Shape prototypeShape;  // as stored on the prototype label
};
