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

// Quantity_Color keeps linear RGB, so the sRGB tag makes its constructor convert, and
// occtColorToSRGB has to undo that.
Quantity_Color srgb(double r, double g, double b) { return Quantity_Color(r, g, b, Quantity_TOC_sRGB); }

std::string padded(const std::string& text, std::size_t width)
{
    // The size test comes first because width - text.size() is unsigned and would wrap for a
    // longer text, which is returned uncut.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

} // namespace

// Runs both tables to the end with one shared failure count, so a mismatch never hides later rows.
int runColourSelfTest()
{
    // Expected hex digits rely on rounding to nearest: 0.05098 * 255 = 12.9999 must give 0D, where
    // truncation would give 0C.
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

    // Rows are filled by position: label to first are inputs, while colour, map and path are the
    // expected answer.
    struct Case {
        const char* name;
        OptionalColor label;
        const char* labelPath;
        std::size_t colored, faces;
        bool uniform;
        OptionalColor first;
        const char* colour;
        bool map;
        const char* path;
    };
    // Uniform speaks only for the coloured faces, so the counts matter too: 649 of 649 grey
    // replaces the yellow and needs no map, but 1 of 500 keeps yellow as the body colour and needs
    // the map.
    const Case cases[] = {
        {"no styled face, yellow solid", yellow, "label-inst-Surf", 0, 3, true, {}, "#DDDD0D", false, "label-inst-Surf"},
        {"all faces grey, yellow solid (the bug)", yellow, "label-inst-Surf", 649, 649, true, grey, "#5A6266", false,
         "face-uniform-override"},
        {"faces orange+grey, yellow solid (brep#2950)", yellow, "label-inst-Surf", 1773, 1773, false, orange,
         "#DDDD0D", true, "label-inst-Surf"},
        {"1 grey face / 500 bare, yellow solid", yellow, "label-inst-Surf", 1, 500, true, grey, "#DDDD0D", true,
         "label-inst-Surf"},
        {"no solid colour, uniform faces", {}, "none", 12, 12, true, orange, "#CF4F00", false, "face-uniform"},
        {"no solid colour, mixed faces (PCB)", {}, "none", 10, 10, false, orange, "#CF4F00", true, "face-first"},
        {"no colour anywhere", {}, "none", 0, 2, true, {}, "(none)", false, "none"},
        {"instance override + uniform faces", yellow, "label-inst-Surf", 30, 30, true, grey, "#5A6266", false,
         "face-uniform-override"},
    };
    std::cout << "\n[selftest] decision table (decideBodyColor)\n";
    for (const Case& c : cases) {
        FaceColorInfo info;
        info.coloredCount = c.colored;
        info.faceCount = c.faces;
        info.uniform = c.uniform;
        info.firstColor = c.first;
        // The map stays empty; it only has to be non-null, matching the rule that faces is null
        // when no face has a colour.
        if (c.colored > 0) info.faces = std::make_shared<FaceColorMap>();
        const ColorDecision d = decideBodyColor(c.label, c.labelPath, 1.0f, info);
        const std::string colour = d.color ? occtColorToSRGB(*d.color) : "(none)";
        // Alpha goes in as 1 and is not compared.
        const bool ok = colour == c.colour && d.useFaceMap == c.map && d.path == c.path;
        failures += !ok;
        std::cout << (ok ? " ok  " : "FAIL ") << padded(c.name, 46) << " colour=" << padded(colour, 9)
                  << " map=" << (d.useFaceMap ? "yes" : "no") << " path=" << d.path << "\n";
        if (!ok)
            std::cout << "        expected : colour=" << c.colour << " map=" << (c.map ? "yes" : "no")
                      << " path=" << c.path << "\n";
    }
    std::cout << "\n" << (failures == 0 ? "ALL PASS" : "FAILED") << " \u2014 " << failures << " failure(s)\n\n";
    // The exit code is 0 or 1, not the count, which a platform may cut to 8 bits.
    return failures == 0 ? 0 : 1;
}
