#include "step_import/step_import.h"

#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_Printer.hxx>
#include <Standard_Version.hxx>

void silenceToolkitMessenger()
{
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_Printer));
}

std::string_view toolkitVersion() { return OCC_VERSION_COMPLETE; }
