/*
 * Readies the CAD toolkit for STEP import: turns off its console messages, reports its version,
 * and runs one throwaway import so that lazy setup happens up front.
 */
#include "step_import/step_import.h"

#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_Printer.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <STEPControl_Controller.hxx>
#include <Standard_Version.hxx>
#include <TDocStd_Document.hxx>
#include <XCAFApp_Application.hxx>

#include <sstream>

void silenceToolkitMessenger()
{
    // Matches by base class, so printers of every derived kind go too.
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_Printer));
}

std::string_view toolkitVersion() { return OCC_VERSION_COMPLETE; }

void prepareStepReader()
{
    STEPControl_Controller::Init();
    Handle(XCAFApp_Application) app = XCAFApp_Application::GetApplication();
    Handle(TDocStd_Document) doc;
    app->NewDocument("MDTV-XCAF", doc);
    // A tiny read and transfer builds the remaining lazily created tables.
    STEPCAFControl_Reader reader;
    std::istringstream header("ISO-10303-21;HEADER;FILE_DESCRIPTION((''),'2;1');"
                              "FILE_NAME('','',(''),(''),'','','');FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));ENDSEC;"
                              "DATA;ENDSEC;END-ISO-10303-21;");
    // The text has an empty DATA section, so no shapes result; a failed read just skips the
    // transfer.
    if (reader.ChangeReader().ReadStream("prepare.step", header) == IFSelect_RetDone) reader.Transfer(doc);
    // The application is a shared singleton and would otherwise keep the scratch document open.
    app->Close(doc);
}
