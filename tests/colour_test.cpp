// The colour decision as a table: the self-test's known answers and the alpha rules.
#include "colour/colour_toolkit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::string described(const ColorDecision& d)
{
    const std::string colour = d.color ? std::to_string(d.color->Red()) + "," + std::to_string(d.color->Green()) + "," +
                                             std::to_string(d.color->Blue())
                                       : std::string("(none)");
    return "colour(linear)=" + colour + " map=" + (d.useFaceMap ? "yes" : "no") + " path=" + d.path + " alpha=" + std::to_string(d.alpha);
}

} // namespace

TEST(ColourDecision, GivesEachCaseItsKnownAnswer)
{
    std::vector<ColourDecisionCase> cases(colourDecisionCases().begin(), colourDecisionCases().end());
    // Alpha follows the colour shown: the faces' where the body takes their colour, the
    // solid's where its own colour stands.
    const ColourDecisionCase alphas[] = {
        {"glass faces painted alike, opaque solid", "#DDDD0D", "label-inst-Surf", 1, 6, 6, true, "#5A6266", 0.25f,
         "#5A6266", false, "face-uniform-override", 0.25f},
        {"glass faces, no solid colour", "", "none", 1, 6, 6, true, "#5A6266", 0.25f, "#5A6266", false, "face-uniform",
         0.25f},
        {"translucent solid, one opaque face of another colour", "#DDDD0D", "label-inst-Surf", 0.5f, 1, 6, true,
         "#5A6266", 1, "#DDDD0D", true, "label-inst-Surf", 0.5f},
        {"translucent solid, mixed faces, the first glass", "", "none", 0.5f, 4, 4, false, "#CF4F00", 0.25f, "#CF4F00",
         true, "face-first", 0.25f},
    };
    cases.insert(cases.end(), std::begin(alphas), std::end(alphas));
    for (const ColourDecisionCase& c : cases) {
        const ColorDecision d = decideCase(c);
        EXPECT_TRUE(decisionHolds(c, d)) << c.name << ": " << described(d);
    }
}
