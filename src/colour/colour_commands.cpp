// --selftest-colors, run instead of the server: checks the conversion and the decision
// table against known answers. (--decode-colors walks a STEP file, so it lives with the
// import: step_import/decode_colours.cpp.)
#include "colour/colour.h"
#include "colour/colour_internal.h"

#include "log/log.h"


#include <cmath>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace {

// Runs two groups of fixed checks and prints one line per check: colours converted to hex text,
// then the decision table. Each table row goes through decideCase, which builds the inputs and
// calls decideBodyColor, and then decisionHolds, which compares the result with the row's answer.
// The table, the input builder and the comparison have external linkage, so other callers can run
// the same rows without the printing. Nothing here reads a file or keeps state between runs.
Quantity_Color srgb(double r, double g, double b) { return Quantity_Color(r, g, b, Quantity_TOC_sRGB); }

std::string padded(const std::string& text, std::size_t width)
{
    // The size test must come first: the subtraction is unsigned and would wrap to a huge count
    // for longer text, which is returned uncut instead.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

} // namespace

// A failed check only raises the count, so one run shows every mismatch before the exit code is
// chosen.
int runColourSelfTest()
{
    // Components are bytes divided by 255: 0.866667 * 255 rounds to 221 (DD) and 0.05098 * 255 to
    // 13 (0D), hence #DDDD0D.
    const Quantity_Color yellow = srgb(0.866667, 0.866667, 0.05098);
    const Quantity_Color grey = srgb(0.352941, 0.384314, 0.4);
    const Quantity_Color orange = srgb(0.811765, 0.309804, 0);
    int failures = 0;

    std::cout << "\n[selftest] sRGB round-trip (occtColorToSRGB)\n";
    const std::pair<Quantity_Color, const char*> conversions[] = {
        {yellow, "#DDDD0D"}, {grey, "#5A6266"}, {orange, "#CF4F00"}};
    for (const auto& [colour, expected] : conversions) {
        const std::string text = occtColorToSRGB(colour);
        const bool ok = text == expected;
        failures += !ok;
        std::cout << (ok ? " ok  " : "FAIL ") << padded(text, 9) << " expected " << expected << "\n";
    }

    std::cout << "\n[selftest] decision table (decideBodyColor)\n";
    for (const ColourDecisionCase& c : colourDecisionCases()) {
        const ColorDecision d = decideCase(c);
        const std::string colour = d.color ? occtColorToSRGB(*d.color) : "(none)";
        // The comparison includes alpha, which the printed row leaves out; a FAIL whose columns
        // all match the expected line points to alpha.
        const bool ok = decisionHolds(c, d);
        failures += !ok;
        std::cout << (ok ? " ok  " : "FAIL ") << padded(c.name, 46) << " colour=" << padded(colour, 9)
                  << " map=" << (d.useFaceMap ? "yes" : "no") << " path=" << d.path << "\n";
        if (!ok)
            std::cout << "        expected : colour=" << c.colour << " map=" << (c.map ? "yes" : "no")
                      << " path=" << c.path << "\n";
    }
    std::cout << "\n" << (failures == 0 ? "ALL PASS" : "FAILED") << " \u2014 " << failures << " failure(s)\n\n";
    return failures == 0 ? 0 : 1;
}

namespace {

Quantity_Color srgbText(const char* text)
{
    Quantity_Color colour;
    Quantity_Color::ColorFromHex(text, colour);
    return colour;
}

} // namespace

// The span points into a function-local static array, so it stays valid after the return. Rows are
// filled by position and must follow the field order of ColourDecisionCase.
std::span<const ColourDecisionCase> colourDecisionCases()
{
    // Yellow #DDDD0D, grey #5A6266, orange #CF4F00.
    static const ColourDecisionCase cases[] = {
        {"no styled face, yellow solid", "#DDDD0D", "label-inst-Surf", 1, 0, 3, true, "", 1, "#DDDD0D", false,
         "label-inst-Surf", 1},
        {"all faces grey, yellow solid (the bug)", "#DDDD0D", "label-inst-Surf", 1, 649, 649, true, "#5A6266", 1,
         "#5A6266", false, "face-uniform-override", 1},
        {"faces orange+grey, yellow solid (brep#2950)", "#DDDD0D", "label-inst-Surf", 1, 1773, 1773, false, "#CF4F00", 1,
         "#DDDD0D", true, "label-inst-Surf", 1},
        {"1 grey face / 500 bare, yellow solid", "#DDDD0D", "label-inst-Surf", 1, 1, 500, true, "#5A6266", 1, "#DDDD0D",
         true, "label-inst-Surf", 1},
        {"no solid colour, uniform faces", "", "none", 1, 12, 12, true, "#CF4F00", 1, "#CF4F00", false, "face-uniform", 1},
        {"no solid colour, mixed faces (PCB)", "", "none", 1, 10, 10, false, "#CF4F00", 1, "#CF4F00", true, "face-first",
         1},
        {"no colour anywhere", "", "none", 1, 0, 2, true, "", 1, "(none)", false, "none", 1},
        {"instance override + uniform faces", "#DDDD0D", "label-inst-Surf", 1, 30, 30, true, "#5A6266", 1, "#5A6266",
         false, "face-uniform-override", 1},
    };
    return cases;
}

ColorDecision decideCase(const ColourDecisionCase& c)
{
    FaceColorInfo info;
    info.coloredCount = c.colored;
    info.faceCount = c.faces;
    info.uniform = c.uniform;
    if (*c.first != '\0') info.firstColor = srgbText(c.first);
    info.firstAlpha = c.firstAlpha;
    // The map has no entries: its being non-null is enough to stand for coloured faces, as null
    // means there are none.
    if (c.colored > 0) info.faces = std::make_shared<FaceColorMap>();
    // The explicit OptionalColor gives both branches a common type; a bare Quantity_Color and
    // nullopt have none.
    const OptionalColor label = *c.label != '\0' ? OptionalColor(srgbText(c.label)) : std::nullopt;
    return decideBodyColor(label, c.labelPath, c.labelAlpha, info);
}

bool decisionHolds(const ColourDecisionCase& c, const ColorDecision& d)
{
    // Colours are compared as hex text, so differences below one 8-bit step don't count, and
    // "(none)" must match the table's spelling.
    const std::string colour = d.color ? occtColorToSRGB(*d.color) : "(none)";
    return colour == c.colour && d.useFaceMap == c.map && d.path == c.path && d.alpha == c.alpha;
}
