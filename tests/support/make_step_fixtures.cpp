// Writes the small STEP files the tests import, with the toolkit's own writer, so that a
// fresh clone exercises every STEP path without the shared corpus:
//
//   assembly.step  an assembly "Gehäuse" holding a red block twice (two instances of one
//                  product, the second coloured blue on its instance), a grey shaft with
//                  one green face, and a glass plate "Scheibe Ø40" at alpha 0.4;
//   open_shell.step  a box with its lid missing, as a free shell.
//
// Usage: make_step_fixtures <output folder>
#include <BRepBuilderAPI_Sewing.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_Printer.hxx>
#include <Quantity_ColorRGBA.hxx>
#include <STEPCAFControl_Writer.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <gp_Trsf.hxx>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

void name(const TDF_Label& label, const char* utf8)
{
    TDataStd_Name::Set(label, TCollection_ExtendedString(utf8, Standard_True));
}

TopLoc_Location moved(double x, double y, double z)
{
    gp_Trsf t;
    t.SetTranslation(gp_Vec(x, y, z));
    return TopLoc_Location(t);
}

bool write(const Handle(TDocStd_Document)& doc, const std::string& path)
{
    STEPCAFControl_Writer writer;
    writer.SetColorMode(true);
    writer.SetNameMode(true);
    return writer.Transfer(doc, STEPControl_AsIs) && writer.Write(path.c_str()) == IFSelect_RetDone;
}

Handle(TDocStd_Document) newDocument()
{
    Handle(TDocStd_Document) doc;
    XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
    return doc;
}

bool assembly(const std::string& path)
{
    const Handle(TDocStd_Document) doc = newDocument();
    const Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(doc->Main());
    const Handle(XCAFDoc_ColorTool) colours = XCAFDoc_DocumentTool::ColorTool(doc->Main());

    const TDF_Label block = shapes->AddShape(BRepPrimAPI_MakeBox(10, 20, 5).Shape(), false);
    name(block, "Block");
    colours->SetColor(block, Quantity_Color(1, 0, 0, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);

    const TopoDS_Shape shaftShape = BRepPrimAPI_MakeCylinder(3, 30).Shape();
    const TDF_Label shaft = shapes->AddShape(shaftShape, false);
    name(shaft, "Welle");
    colours->SetColor(shaft, Quantity_Color(0.5, 0.5, 0.5, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);
    TopExp_Explorer firstFace(shaftShape, TopAbs_FACE);
    const TDF_Label face = shapes->AddSubShape(shaft, firstFace.Current());
    colours->SetColor(face, Quantity_Color(0, 1, 0, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);

    const TDF_Label glass = shapes->AddShape(BRepPrimAPI_MakeBox(40, 40, 1).Shape(), false);
    name(glass, "Scheibe \xC3\x98" "40"); // non-ASCII part name
    colours->SetColor(glass, Quantity_ColorRGBA(Quantity_Color(0.2, 0.4, 0.8, Quantity_TOC_sRGB), 0.4f),
                      XCAFDoc_ColorSurf);

    const TDF_Label root = shapes->NewShape();
    name(root, "Geh\xC3\xA4use"); // non-ASCII product name
    shapes->AddComponent(root, block, moved(0, 0, 0));
    const TDF_Label second = shapes->AddComponent(root, block, moved(50, 0, 0));
    colours->SetColor(second, Quantity_Color(0, 0, 1, Quantity_TOC_sRGB), XCAFDoc_ColorSurf);
    shapes->AddComponent(root, shaft, moved(0, 40, 0));
    shapes->AddComponent(root, glass, moved(0, 0, 20));
    shapes->UpdateAssemblies();
    return write(doc, path);
}

bool openShell(const std::string& path)
{
    const TopoDS_Shape box = BRepPrimAPI_MakeBox(10, 10, 10).Shape();
    BRepBuilderAPI_Sewing sewing;
    int kept = 0;
    for (TopExp_Explorer f(box, TopAbs_FACE); f.More(); f.Next())
        if (kept++ < 5) sewing.Add(f.Current()); // the sixth face, the lid, stays out
    sewing.Perform();
    const Handle(TDocStd_Document) doc = newDocument();
    const TDF_Label shell = XCAFDoc_DocumentTool::ShapeTool(doc->Main())->AddShape(sewing.SewedShape(), false);
    name(shell, "Open box");
    return write(doc, path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_Printer));
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    if (!assembly((folder / "assembly.step").string()) || !openShell((folder / "open_shell.step").string())) {
        std::fprintf(stderr, "could not write the STEP fixtures into %s\n", argv[1]);
        return 1;
    }
    return 0;
}
