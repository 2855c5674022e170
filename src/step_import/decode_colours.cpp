// --decode-colors: the decided colour of every placed part of a STEP file, as the
// import's assembly walk decides it, without meshing anything.
#include "step_import/step_import.h"
#include "step_import/step_import_internal.h"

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

// Only the tag is coloured. Neither a space nor a line end is added, so callers pass text that
// begins with a space and ends with a newline.
void printError(const std::string& text)
{
    std::cerr << colourCode(Colour::Yellow) << "[ERROR]" << resetCode() << text;
}

std::string formatEntry(const BodyEntry& entry)
{
    // Names are cut to 60 bytes by the format, which keeps both layouts within the buffer.
    char line[256];
    if (!entry.color) {
        std::snprintf(line, sizeof line, "  \"%.60s\" : no color found (label/proto/face all empty)",
                      entry.name.c_str());
        return line;
    }
    double r = 0, g = 0, b = 0;
    // Quantity_Color holds linear RGB; asking for sRGB gives the encoded values that the 0-255 and
    // hex forms need.
    entry.color->Values(r, g, b, Quantity_TOC_sRGB);
    // Rounding rather than truncating keeps a channel a hair under its step from dropping one: 0.2
    // gives 51, hex 33, even when it arrives as 0.1999999.
    const int R = static_cast<int>(std::round(r * 255.0));
    const int G = static_cast<int>(std::round(g * 255.0));
    const int B = static_cast<int>(std::round(b * 255.0));
    std::snprintf(line, sizeof line, "  \"%.60s\" : floats=(%.6f, %.6f, %.6f)  RGB=(%d,%d,%d)  #%02X%02X%02X",
                  entry.name.c_str(), r, g, b, R, G, B, R, G, B);
    return line;
}

} // namespace

// Returns 1 when the file can't be opened, read or transferred, otherwise 0, even if no part has a
// colour.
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
    // Works on the loaded model, so it has to stand between the read and the transfer, as in the
    // import driver.
    makeFileStylesSafe(reader.ChangeReader().Model());
    if (!reader.Transfer(doc)) {
        printError(" XCAF transfer failed\n");
        return 1;
    }

    ColourSession colours;
    colours.tools.shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    colours.tools.colors = XCAFDoc_DocumentTool::ColorTool(doc->Main());
    std::vector<BodyEntry> entries;
    TDF_LabelSequence roots;
    colours.tools.shapes->GetFreeShapes(roots);
    // Label sequences count from 1. The 1.0 is only a filler root cap, since nothing is meshed
    // here and the printout ignores it.
    for (int i = 1; i <= roots.Length(); ++i)
        collectBodies(colours, roots.Value(i), TopLoc_Location(), entries, 1.0, 0);

    printColoured(Colour::BoldWhite, "--- " + path + " : " + std::to_string(entries.size()) + " part(s) ---");
    std::size_t coloured = 0;
    // One line per assembly leaf. The import goes on to expand entries and refine each job's
    // colour, so its bodies can differ from this list.
    for (const BodyEntry& entry : entries) {
        coloured += entry.color.has_value();
        printColoured(entry.color ? Colour::Green : Colour::Yellow, formatEntry(entry));
    }
    printColoured(Colour::BoldWhite, "--- " + std::to_string(coloured) + "/" + std::to_string(entries.size()) +
                                         " part(s) colored ---");
    return 0;
}
