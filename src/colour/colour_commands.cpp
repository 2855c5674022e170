// The two colour diagnostics that run instead of the server: --decode-colors lists the
// decided colour of every placed part of a STEP file, --selftest-colors checks the
// conversion and the decision table against known answers.
#include "colour/colour.h"
#include "colour/colour_internal.h"

#include "log/log.h"

#include <IFSelect_ReturnStatus.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDocStd_Document.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_DocumentTool.hxx>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

void printColoured(Colour colour, const std::string& text)
{
    std::cerr << colourCode(colour) << text << resetCode() << "\n";
}

void printError(const std::string& text)
{
    std::cerr << colourCode(Colour::Yellow) << "[ERROR]" << resetCode() << text;
}

std::string formatEntry(const BodyEntry& entry)
{
    char line[256];
    if (!entry.color) {
        std::snprintf(line, sizeof line, "  \"%.60s\" : no color found (label/proto/face all empty)",
                      entry.name.c_str());
        return line;
    }
    double r = 0, g = 0, b = 0;
    entry.color->Values(r, g, b, Quantity_TOC_sRGB);
    const int R = static_cast<int>(std::round(r * 255.0));
    const int G = static_cast<int>(std::round(g * 255.0));
    const int B = static_cast<int>(std::round(b * 255.0));
    std::snprintf(line, sizeof line, "  \"%.60s\" : floats=(%.6f, %.6f, %.6f)  RGB=(%d,%d,%d)  #%02X%02X%02X",
                  entry.name.c_str(), r, g, b, R, G, B, R, G, B);
    return line;
}

Quantity_Color srgb(double r, double g, double b) { return Quantity_Color(r, g, b, Quantity_TOC_sRGB); }

std::string padded(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

} // namespace

int decodeColours(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printError(" file not found: " + path + "\n");
        return 1;
    }
    std::ostringstream content;
    content << file.rdbuf();

    Handle(XCAFApp_Application) app = XCAFApp_Application::GetApplication();
    Handle(TDocStd_Document) doc;
    app->NewDocument("MDTV-XCAF", doc);
    STEPCAFControl_Reader reader;
    configureXcafReader(reader);
    std::istringstream stream(content.str(), std::ios::in | std::ios::binary);
    if (reader.ChangeReader().ReadStream("decode_input.step", stream) != IFSelect_RetDone) {
        printError(" STEP read failed (corrupted or non-STEP file?)\n");
        return 1;
    }
    if (!reader.Transfer(doc)) {
        printError(" XCAF transfer failed\n");
        return 1;
    }

    const Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    const Handle(XCAFDoc_ColorTool) colors = XCAFDoc_DocumentTool::ColorTool(doc->Main());
    std::vector<BodyEntry> entries;
    TDF_LabelSequence roots;
    shapes->GetFreeShapes(roots);
    for (int i = 1; i <= roots.Length(); ++i)
        collectBodies(shapes, colors, roots.Value(i), TopLoc_Location(), entries, 1.0, 0);

    printColoured(Colour::BoldWhite, "--- " + path + " : " + std::to_string(entries.size()) + " part(s) ---");
    std::size_t coloured = 0;
    for (const BodyEntry& entry : entries) {
        coloured += entry.color.has_value();
        printColoured(entry.color ? Colour::Green : Colour::Yellow, formatEntry(entry));
    }
    printColoured(Colour::BoldWhite, "--- " + std::to_string(coloured) + "/" + std::to_string(entries.size()) +
                                         " part(s) colored ---");
    return 0;
}

int runColourSelfTest()
{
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
        if (c.colored > 0) info.faces = std::make_shared<FaceColorMap>();
        const ColorDecision d = decideBodyColor(c.label, c.labelPath, 1.0f, info);
        const std::string colour = d.color ? occtColorToSRGB(*d.color) : "(none)";
        const bool ok = colour == c.colour && d.useFaceMap == c.map && d.path == c.path;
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
