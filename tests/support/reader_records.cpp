/*
 * Runs the toolkit's STEP reader and our own over the same text and reports the first place where
 * they disagree. Two of the toolkit's member functions are defined again here; each adds a line to
 * the open capture, if there is one, and then calls the toolkit's definition. The comparison opens
 * one capture around each reader, compares the captured lines, and only when they agree turns both
 * models into text and compares those. The open capture is reached through a single unguarded
 * global, so captures must not overlap and the readers must run one after the other.
 */
#include "support/reader_records.h"

#include "step_import/step_import_internal.h"

#include <Interface_Check.hxx>
#include <Interface_EntityIterator.hxx>
#include <STEPControl_Reader.hxx>
#include <StepData_Protocol.hxx>
#include <StepData_StepModel.hxx>
#include <StepData_StepReaderData.hxx>
#include <StepData_StepWriter.hxx>
#include <StepData_WriterLib.hxx>
#include <StepFile_Read.hxx>
#include <XSControl_WorkSession.hxx>

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>

namespace {

// Points into the open RecordCapture, or is null when none is open; calls made then are passed on
// without a note.
std::string* capturing = nullptr;

template <typename Function>
Function toolkitFunction(const char* mangledName)
{
    // RTLD_NEXT searches only the objects loaded after this one. An ordinary lookup could find our
    // own definition, which would then call itself without end.
    void* found = dlsym(RTLD_NEXT, mangledName);
    // Thrown when the linked toolkit has no function of that exact signature, since the parameter
    // types are part of the mangled name.
    if (found == nullptr) throw std::logic_error(std::string("toolkit function not found: ") + mangledName);
    return reinterpret_cast<Function>(found);
}

} // namespace

// Our definitions come first for the dynamic linker (the test exports them), so the
// toolkit's reader calls them too; each notes the call and passes it on.
void StepData_StepReaderData::SetRecord(const Standard_Integer num, const Standard_CString ident,
                                        const Standard_CString type, const Standard_Integer nbpar)
{
    using Function = void (*)(StepData_StepReaderData*, Standard_Integer, Standard_CString, Standard_CString,
                              Standard_Integer);
    // Looked up once, on the first call. The member function is called through a plain pointer
    // with `this` as its first argument, as the Itanium C++ ABI passes it. The pointer type and
    // the mangled name describe the same signature and must be changed together.
    static const Function toolkit = toolkitFunction<Function>("_ZN23StepData_StepReaderData9SetRecordEiPKcS1_i");
    if (capturing != nullptr)
        *capturing += "R " + std::to_string(num) + "|" + ident + "|" + type + "|" + std::to_string(nbpar) + "\n";
    toolkit(this, num, ident, type, nbpar);
}

void StepData_StepReaderData::AddStepParam(const Standard_Integer num, const Standard_CString aval,
                                           const Interface_ParamType atype, const Standard_Integer nument)
{
    using Function = void (*)(StepData_StepReaderData*, Standard_Integer, Standard_CString, Interface_ParamType,
                              Standard_Integer);
    static const Function toolkit =
        toolkitFunction<Function>("_ZN23StepData_StepReaderData12AddStepParamEiPKc19Interface_ParamTypei");
    // The text goes last, so a "|" inside it cannot blur the fields before it.
    if (capturing != nullptr)
        *capturing += "A " + std::to_string(num) + "|" + std::to_string(static_cast<int>(atype)) + "|" +
                      std::to_string(nument) + "|" + aval + "\n";
    toolkit(this, num, aval, atype, nument);
}

// The global holds the address of this object's own string, so the object has to stay where it is,
// and copying is deleted. Captures do not nest: closing one sets the pointer to null and does not
// bring back an earlier one.
RecordCapture::RecordCapture() { capturing = &lines_; }
RecordCapture::~RecordCapture() { capturing = nullptr; }

std::string firstDifference(std::string_view toolkit, std::string_view ours)
{
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < std::min(toolkit.size(), ours.size()); ++i) {
        if (toolkit[i] != ours[i]) {
            const auto lineOf = [start](std::string_view text) {
                const std::size_t end = text.find('\n', start);
                return std::string(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
            };
            return "line " + std::to_string(line) + ": toolkit [" + lineOf(toolkit) + "] ours [" + lineOf(ours) + "]";
        }
        if (toolkit[i] == '\n') ++line, start = i + 1;
    }
    if (toolkit.size() != ours.size())
        return "one ends first at line " + std::to_string(line) + " (toolkit " + std::to_string(toolkit.size()) +
               " bytes, ours " + std::to_string(ours.size()) + ")";
    return "";
}

namespace {

// The whole model as the toolkit writes it back: every entity with every value read. The
// toolkit's writer never returns on some entities of AP242 (a draughting model item
// association, a geometric item specific usage: it grows until memory runs out): of the
// AP242 entities the type alone is compared.
std::string writtenModel(const Handle(StepData_StepModel)& model, const Handle(StepData_Protocol)& protocol)
{
    StepData_StepWriter writer(model);
    // True sends the header section alone. The entities are sent one at a time below, so that some
    // can be left out.
    writer.SendModel(protocol, Standard_True);
    const StepData_WriterLib library(protocol);
    std::string unwritten;
    for (int i = 1; i <= model->NbEntities(); ++i) {
        const std::string type = model->Value(i)->DynamicType()->Name();
        // The left-out entities still give their number and type, so a missing or different one
        // shows up in the comparison.
        if (type.rfind("StepAP242_", 0) == 0)
            unwritten += std::to_string(i) + " " + type + "\n";
        else
            writer.SendEntity(i, library);
    }
    std::ostringstream text;
    writer.Print(text);
    return text.str() + unwritten;
}

// The entities' numbers and types alone.
std::string modelTypes(const Handle(StepData_StepModel)& model)
{
    std::string types;
    // Header entities are listed by type and order only, ahead of the numbered ones.
    for (Interface_EntityIterator header = model->Header(); header.More(); header.Next())
        types += std::string("header ") + header.Value()->DynamicType()->Name() + "\n";
    for (int i = 1; i <= model->NbEntities(); ++i)
        types += std::to_string(model->IdentLabel(model->Value(i))) + " " + model->Value(i)->DynamicType()->Name() + "\n";
    return types;
}

} // namespace

// Both readers run in every case, so the two read flags are set even when ours declines. The
// checks then go from coarse to fine: whether each read the text, the records, the models. The
// first that fails gives the message.
ReaderComparison compareReaders(std::string_view text, ModelComparison models)
{
    STEPControl_Reader reader; // makes the STEP protocol and its tables
    const Handle(StepData_Protocol) protocol = Handle(StepData_Protocol)::DownCast(reader.WS()->Protocol());
    ReaderComparison comparison;

    Handle(StepData_StepModel) toolkitModel = new StepData_StepModel;
    std::string toolkitLines;
    {
        // The block closes this capture before our reader opens its own. The lines are copied out
        // first because they end with the capture.
        const RecordCapture toolkitRecords;
        std::istringstream stream{std::string(text)};
        // StepFile_Read returns 0 on success. The text comes from the stream; the file name is
        // only a label.
        comparison.toolkitRead = StepFile_Read("compare.step", &stream, toolkitModel, protocol) == 0;
        toolkitLines = toolkitRecords.lines();
    }
    // The toolkit's parser reports the syntax errors it recovered from as "Undefined Parsing".
    const Handle(Interface_Check) check = toolkitModel->GlobalCheck();
    // Fails are numbered from 1. A text that the toolkit refused is not marked as read with
    // errors.
    for (int i = 1; comparison.toolkitRead && i <= check->NbFails(); ++i)
        if (std::string_view(check->CFail(i)).rfind("Undefined Parsing", 0) == 0) comparison.toolkitFoundErrors = true;

    Handle(StepData_StepModel) ourModel = new StepData_StepModel;
    std::string ourLines;
    {
        const RecordCapture ourRecords;
        comparison.oursRead = readStepModel(text, ourModel, protocol).done;
        ourLines = ourRecords.lines();
    }
    // Declining is allowed, so the difference stays empty here.
    if (!comparison.oursRead) return comparison;
    if (!comparison.toolkitRead) {
        comparison.difference = "ours read a text that the toolkit's reader refuses";
    } else if (std::string difference = firstDifference(toolkitLines, ourLines); !difference.empty()) {
        comparison.difference = "records differ at " + difference;
    } else {
        // Both models go through the same function, so the two texts can be compared line by line.
        const auto model = [&](const Handle(StepData_StepModel)& loaded) {
            return models == ModelComparison::written ? writtenModel(loaded, protocol) : modelTypes(loaded);
        };
        if (std::string difference = firstDifference(model(toolkitModel), model(ourModel)); !difference.empty())
            comparison.difference = "models differ at " + difference;
    }
    return comparison;
}
