// Styles of a read STEP file made safe for the transfer, between the read and the transfer.
// The toolkit's colour constructor throws on a component outside 0..1, and its STEP reader
// builds one for every COLOUR_RGB it meets: one bad colour (a writer's -0.0001) would end
// the whole import, so components are brought into range. Its colour reader also follows
// every link of a style without looking (a surface side style without its list, a fill
// colour that names no colour): an entity the reader could not read leaves such a link
// empty, and the walk would crash the import. A style assignment with an empty link is
// dropped from its styled item instead, so the item shows no colour from it.
#include "colour/colour_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <Interface_InterfaceModel.hxx>
#include <StepVisual_ColourRgb.hxx>
#include <StepVisual_CurveStyle.hxx>
#include <StepVisual_FillAreaStyle.hxx>
#include <StepVisual_FillAreaStyleColour.hxx>
#include <StepVisual_HArray1OfFillStyleSelect.hxx>
#include <StepVisual_HArray1OfPresentationStyleAssignment.hxx>
#include <StepVisual_HArray1OfPresentationStyleSelect.hxx>
#include <StepVisual_HArray1OfSurfaceStyleElementSelect.hxx>
#include <StepVisual_PreDefinedColour.hxx>
#include <StepVisual_PreDefinedItem.hxx>
#include <StepVisual_PresentationStyleAssignment.hxx>
#include <StepVisual_StyledItem.hxx>
#include <StepVisual_SurfaceSideStyle.hxx>
#include <StepVisual_SurfaceStyleBoundary.hxx>
#include <StepVisual_SurfaceStyleFillArea.hxx>
#include <StepVisual_SurfaceStyleRendering.hxx>
#include <StepVisual_SurfaceStyleTransparent.hxx>
#include <StepVisual_SurfaceStyleUsage.hxx>
#include <TCollection_HAsciiString.hxx>

#include <algorithm>
#include <cmath>

namespace {

// NaN becomes 0: nothing says what was meant, and black is as good as any guess.
double clamped(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

void report(const char* entity, Standard_Integer number, const char* field, double from, double to)
{
    logOnly(std::string("[COLOR] ") + entity + " #" + std::to_string(number) + " " + field + "=" + formatNumber(from) +
            " out of 0..1, taken as " + formatNumber(to) + "\n");
}

// A colour the reader can decode: an RGB triple, or a predefined colour with its name.
bool readableColour(const Handle(StepVisual_Colour)& colour)
{
    if (colour.IsNull()) return false;
    if (const auto named = Handle(StepVisual_PreDefinedColour)::DownCast(colour); !named.IsNull())
        return !named->GetPreDefinedItem().IsNull() && !named->GetPreDefinedItem()->Name().IsNull();
    return true;
}

bool readableCurveStyle(const Handle(StepVisual_CurveStyle)& curve)
{
    return curve.IsNull() || readableColour(curve->CurveColour());
}

bool readableSideElement(const StepVisual_SurfaceStyleElementSelect& element)
{
    if (const auto fill = element.SurfaceStyleFillArea(); !fill.IsNull()) {
        const Handle(StepVisual_FillAreaStyle) area = fill->FillArea();
        if (area.IsNull() || area->FillStyles().IsNull()) return false;
        for (Standard_Integer m = 1; m <= area->NbFillStyles(); ++m) {
            const auto colour = area->FillStylesValue(m).FillAreaStyleColour();
            if (colour.IsNull() || !readableColour(colour->FillColour())) return false;
        }
    }
    if (const auto boundary = element.SurfaceStyleBoundary(); !boundary.IsNull())
        if (!readableCurveStyle(boundary->StyleOfBoundary())) return false;
    if (const auto rendering = element.SurfaceStyleRendering(); !rendering.IsNull())
        if (!readableColour(rendering->SurfaceColour())) return false;
    return true;
}

// Every link the toolkit's colour reader follows from one style assignment is there.
bool readableAssignment(const Handle(StepVisual_PresentationStyleAssignment)& assignment)
{
    if (assignment.IsNull() || assignment->Styles().IsNull()) return true; // the reader skips these itself
    for (Standard_Integer k = 1; k <= assignment->NbStyles(); ++k) {
        const StepVisual_PresentationStyleSelect select = assignment->StylesValue(k);
        if (const auto usage = select.SurfaceStyleUsage(); !usage.IsNull()) {
            const Handle(StepVisual_SurfaceSideStyle) side = usage->Style();
            if (side.IsNull() || side->Styles().IsNull()) return false;
            for (Standard_Integer l = 1; l <= side->NbStyles(); ++l)
                if (!readableSideElement(side->StylesValue(l))) return false;
        }
        if (!readableCurveStyle(select.CurveStyle())) return false;
    }
    return true;
}

void dropUnreadableAssignments(const Handle(Interface_InterfaceModel)& model, const Handle(StepVisual_StyledItem)& item)
{
    const Handle(StepVisual_HArray1OfPresentationStyleAssignment)& assignments = item->Styles();
    if (assignments.IsNull()) return;
    for (Standard_Integer j = assignments->Lower(); j <= assignments->Upper(); ++j) {
        Handle(StepVisual_PresentationStyleAssignment)& assignment = assignments->ChangeValue(j);
        if (readableAssignment(assignment)) continue;
        logOnly("[COLOR] STYLED_ITEM #" + std::to_string(model->Number(item)) + ": style #" +
                std::to_string(model->Number(assignment)) + " has a link that names nothing readable, ignored\n");
        assignment.Nullify();
    }
}

} // namespace

void makeFileStylesSafe(const Handle(Interface_InterfaceModel)& model)
{
    if (model.IsNull()) return;
    for (Standard_Integer i = 1; i <= model->NbEntities(); ++i) {
        const Handle(Standard_Transient)& entity = model->Value(i);
        if (const auto rgb = Handle(StepVisual_ColourRgb)::DownCast(entity); !rgb.IsNull()) {
            const double r = rgb->Red(), g = rgb->Green(), b = rgb->Blue();
            if (clamped(r) != r) report("COLOUR_RGB", model->Number(entity), "red", r, clamped(r));
            if (clamped(g) != g) report("COLOUR_RGB", model->Number(entity), "green", g, clamped(g));
            if (clamped(b) != b) report("COLOUR_RGB", model->Number(entity), "blue", b, clamped(b));
            rgb->SetRed(clamped(r));
            rgb->SetGreen(clamped(g));
            rgb->SetBlue(clamped(b));
        } else if (const auto style = Handle(StepVisual_SurfaceStyleTransparent)::DownCast(entity); !style.IsNull()) {
            const double t = style->Transparency();
            if (clamped(t) != t) {
                report("SURFACE_STYLE_TRANSPARENT", model->Number(entity), "transparency", t, clamped(t));
                style->SetTransparency(clamped(t));
            }
        } else if (const auto item = Handle(StepVisual_StyledItem)::DownCast(entity); !item.IsNull()) {
            dropUnreadableAssignments(model, item);
        }
    }
}
