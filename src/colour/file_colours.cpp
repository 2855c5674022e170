// Colours of a read STEP file made safe for the transfer. The toolkit's colour constructor
// throws on a component outside 0..1, and its STEP reader builds one for every COLOUR_RGB
// it meets while transferring: one bad colour (a writer's -0.0001) would end the whole
// import. Components are brought into range here, between the read and the transfer.
#include "colour/colour_internal.h"

#include "common/common.h"
#include "log/log.h"

#include <Interface_InterfaceModel.hxx>
#include <StepVisual_ColourRgb.hxx>
#include <StepVisual_SurfaceStyleTransparent.hxx>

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

} // namespace

void clampFileColours(const Handle(Interface_InterfaceModel)& model)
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
        }
    }
}
