// Assembly traversal: from each free shape of the XCAF document down to its leaves,
// composing instance placements, into one BodyEntry per placed leaf; then the expansion
// of an entry into the solids (or free shells) that the tessellation meshes.
#include "step_import/step_import_internal.h"

#include "common/common.h"


#include <STEPCAFControl_Reader.hxx>
#include <TDataStd_Name.hxx>
#include <TDF_LabelSequence.hxx>
#include <TopExp_Explorer.hxx>

#include <vector>

namespace {

// Deepest assembly level visited; deeper subtrees are corrupt or hostile.
constexpr int kMaxAssemblyDepth = 64;

std::string labelName(const TDF_Label& label)
{
    Handle(TDataStd_Name) attribute;
    if (!label.FindAttribute(TDataStd_Name::GetID(), attribute)) return {};
    const TCollection_ExtendedString& text = attribute->Get();
    std::string utf8(static_cast<std::size_t>(text.LengthOfCString()) + 1, '\0');
    Standard_PCharacter buffer = utf8.data();
    const int length = text.ToUTF8CString(buffer);
    utf8.resize(static_cast<std::size_t>(length));
    // The name reaches progress lines and the log: escapes in a file must stay inert.
    return printableText(utf8);
}

// Walks the sub-shapes of `type` (skipping those inside `avoid`) of two shapes with the
// same topology in lockstep.
void pairSubShapes(const TopoDS_Shape& placed, const TopoDS_Shape& prototype, TopAbs_ShapeEnum type,
                   TopAbs_ShapeEnum avoid, std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>>& pairs)
{
    TopExp_Explorer a(placed, type, avoid);
    TopExp_Explorer b(prototype, type, avoid);
    for (; a.More() && b.More(); a.Next(), b.Next()) pairs.emplace_back(a.Current(), b.Current());
}

} // namespace

void collectBodies(ColourSession& colours, const TDF_Label& label, const TopLoc_Location& parent,
                   std::vector<BodyEntry>& entries, double rootCap, int depth)
{
    if (depth > kMaxAssemblyDepth) return;
    TDF_Label prototype = label;
    TopLoc_Location own;
    if (XCAFDoc_ShapeTool::IsReference(label)) {
        TDF_Label referred;
        if (XCAFDoc_ShapeTool::GetReferredShape(label, referred)) prototype = referred;
        own = XCAFDoc_ShapeTool::GetLocation(label);
    }
    const TopLoc_Location composed = parent.Multiplied(own);

    if (XCAFDoc_ShapeTool::IsAssembly(prototype)) {
        TDF_LabelSequence components;
        XCAFDoc_ShapeTool::GetComponents(prototype, components, false);
        for (int i = 1; i <= components.Length(); ++i)
            collectBodies(colours, components.Value(i), composed, entries, rootCap, depth + 1);
        return;
    }

    const TopoDS_Shape shape = XCAFDoc_ShapeTool::GetShape(prototype);
    if (shape.IsNull()) return;

    BodyEntry entry;
    entry.placedShape = shape.Moved(composed);
    entry.prototypeShape = shape;
    entry.prototypeLabel = prototype;
    const std::string name = labelName(prototype);
    entry.name = name.empty() ? "Body" : name;

    const LabelColor fromLabels = labelColor(colours.tools.colors, label, prototype);
    const FaceColorInfo& faces = faceColorInfo(colours, shape);
    const ColorDecision decision = decideBodyColor(fromLabels.color, fromLabels.path, fromLabels.alpha, faces);
    entry.color = decision.color;
    entry.colorPath = decision.path;
    entry.alpha = decision.alpha;
    if (decision.useFaceMap) entry.faceMap = faces.faces;
    entry.rootCap = rootCap;
    entries.push_back(std::move(entry));
}

std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>> expandEntry(const BodyEntry& entry)
{
    std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>> pairs;
    pairSubShapes(entry.placedShape, entry.prototypeShape, TopAbs_SOLID, TopAbs_SHAPE, pairs);
    pairSubShapes(entry.placedShape, entry.prototypeShape, TopAbs_SHELL, TopAbs_SOLID, pairs);
    if (pairs.empty()) pairs.emplace_back(entry.placedShape, entry.prototypeShape);
    return pairs;
}

std::vector<TopoDS_Shape> fallbackBodies(const TopoDS_Shape& shape)
{
    std::vector<TopoDS_Shape> bodies;
    for (TopExp_Explorer e(shape, TopAbs_SOLID); e.More(); e.Next()) bodies.push_back(e.Current());
    for (TopExp_Explorer e(shape, TopAbs_SHELL, TopAbs_SOLID); e.More(); e.Next()) bodies.push_back(e.Current());
    if (bodies.empty()) bodies.push_back(shape);
    return bodies;
}

void configureXcafReader(STEPCAFControl_Reader& reader)
{
    reader.SetNameMode(true);
    reader.SetColorMode(true);
    reader.SetLayerMode(false);
    reader.SetGDTMode(false);
}
