// Pieces of the STEP import used only inside step_import/.
#pragma once

#include "step_import/import_records.h"

#include <TopoDS_Shape.hxx>

#include <utility>
#include <vector>

// (placed, prototype) pairs to mesh for one entry: its solids, else its free shells,
// else the whole shape.
std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>> expandEntry(const BodyEntry& entry);
// Bodies of a shape from the plain reader, by the same rule.
std::vector<TopoDS_Shape> fallbackBodies(const TopoDS_Shape& shape);
