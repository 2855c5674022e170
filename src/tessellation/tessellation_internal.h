// Pieces of the tessellation used only inside tessellation/: the deadline- and
// budget-bounded mesher, the extraction of triangle meshes, shell repair and the raw-mesh
// diagnostic. The pool itself is in tessellation_toolkit.h.
#pragma once

#include "tessellation/tessellation_toolkit.h"

#include <string>
#include <vector>

enum MeshStatus : int {
    kMeshed = 0,
    kMeshFailed = 1,
    kMeshFailedDetached = 2, // a mesher thread of this body may still be running
};
// Stores triangulations on the faces of the shape's un-placed geometry, within the time
// and triangle budgets; retries coarser up to the ceiling c. Logs what it gave up on.
MeshStatus meshBodyWithBudget(const TopoDS_Shape& shape, double d, double c, const std::string& name,
                              const ImportTuning& tuning, ImportCounters& counters);

// Appends at most one MeshData built from the stored triangulations; returns the faces
// visited.
int extractMesh(const TopoDS_Shape& shape, const std::string& name, const OptionalColor& colour,
                std::vector<MeshData>& out, const FaceColorMap* faceColours, float alpha);

bool hasOpenFreeBounds(const TopoDS_Shape& shape);
// The shape itself, or a healed copy when it has open free boundaries. Never throws.
TopoDS_Shape repairShell(const TopoDS_Shape& shape, const std::string& name, ImportCounters& counters);
// Logs naked and over-valenced edges of an extracted mesh.
void checkRawManifold(const MeshData& mesh, ImportCounters& counters);

