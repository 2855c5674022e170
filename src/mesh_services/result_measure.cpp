// A result as the client receives it: the exact solid rounded to float32, cleaned where
// the rounding harmed it, and measured.
#include "mesh_services/mesh_services.h"
#include "mesh_services/mesh_services_internal.h"

#include "log/log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

CsgResult measure(const Solid& exact)
{
    // Measured as sent: the float mesh, cleaned where rounding harmed it. Building the
    // cleaned mesh again can itself construct points (pieces that rounding made overlap are
    // joined, crossings it made are resolved by winding), so the check repeats on what it
    // gives: most results settle in one or two rounds, a few take up to six. A mesh still
    // damaged then is sent as it is and is not called manifold.
    //
    // The clean-up moves no vertex farther than a few float steps, so it cannot change the
    // volume by more than the area times that; one that does has built some other solid
    // (a rebuild that resolved a crossing by dropping material) and is not taken.
    constexpr int kCleaningRounds = 8;
    constexpr std::size_t kMaxCleaningGrowth = 2;
    CsgResult r;
    std::optional<Solid> cleaned = exact.cleanedAfterRounding(r.mesh);
    double exactVolume = 0, volumeSlack = 0;
    if (cleaned) {
        float magnitude = 0;
        for (const float c : r.mesh.positions) magnitude = std::max(magnitude, std::abs(c));
        exactVolume = exact.volume();
        volumeSlack = 64 * FLT_EPSILON * double(magnitude) * exact.surfaceArea();
    }
    std::optional<Solid> kept; // the last clean-up that built a valid solid
    SolidStatus defect = SolidStatus::Ok;
    for (int round = 0; cleaned; ++round) {
        if (cleaned->status() == SolidStatus::Ok && !(std::abs(cleaned->volume() - exactVolume) <= volumeSlack)) {
            defect = SolidStatus::SelfIntersecting;
            break;
        }
        // Each round that resolves crossings cuts where rounding tilted faces against one
        // another; one that keeps adding triangles is not converging.
        if (cleaned->status() != SolidStatus::Ok || round == kCleaningRounds ||
            cleaned->triangleCount() > kMaxCleaningGrowth * exact.triangleCount() + 64) {
            defect = cleaned->status() != SolidStatus::Ok ? cleaned->status() : SolidStatus::SelfIntersecting;
            break;
        }
        kept = std::move(cleaned);
        SolidMesh again;
        cleaned = kept->cleanedAfterRounding(again);
        r.mesh = std::move(again);
    }
    const Solid& solid = kept ? *kept : exact;
    if (defect != SolidStatus::Ok) {
        logOnly("  CSG: rounding to float left a defect the clean-up could not remove (status=" +
                std::to_string(static_cast<int>(defect)) + ")\n");
        r.mesh = solid.mesh();
        r.warning = "rounding the result to float32 left triangles that cross or have no area; the clean-up could "
                    "not remove them";
    } else if (solid.status() != SolidStatus::Ok) {
        r.warning = std::string("the result is not a valid solid: ") + solidStatusText(solid.status());
    }
    r.volume = solid.volume();
    r.status = defect != SolidStatus::Ok ? defect : solid.status();
    r.area = solid.surfaceArea();
    r.empty = solid.isEmpty();
    r.genus = solid.genus();
    return r;
}
