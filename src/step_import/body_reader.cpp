// A STEP body into a reader's work session: what the toolkit's `ReadStream` does, with our
// own records (step_records.cpp) handed to the toolkit's own model building.
//
// The steps after the records are the toolkit's, in its order: the reader data sized by a
// counting pass, the reader tool's header and data preparation, the model load, then the
// session's model, file name and transfer reader. So the model is the one the toolkit's
// reader makes, and everything after the read (transfer, names, colours) sees no difference.
// Where our reader declines, the toolkit's reader reads the body and the log says where.
#include "step_import/step_import_detail.h"
#include "step_import/step_import_internal.h"

#include "log/log.h"

#include <Interface_ParamType.hxx>
#include <Standard_ErrorHandler.hxx>
#include <Standard_Failure.hxx>
#include <StepData_FileRecognizer.hxx>
#include <StepData_Protocol.hxx>
#include <StepData_StepModel.hxx>
#include <StepData_StepReaderData.hxx>
#include <StepData_StepReaderTool.hxx>
#include <XSControl_Reader.hxx>
#include <XSControl_WorkSession.hxx>

#include <algorithm>
#include <cstring>
#include <memory>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

constexpr const char* kStreamName = "orlimo_input.step";

static_assert(static_cast<int>(StepParam::misc) == Interface_ParamMisc &&
              static_cast<int>(StepParam::ident) == Interface_ParamIdent &&
              static_cast<int>(StepParam::text) == Interface_ParamText &&
              static_cast<int>(StepParam::subList) == Interface_ParamSub &&
              static_cast<int>(StepParam::binary) == Interface_ParamBinary,
              "StepParam follows the toolkit's parameter types");

// The sizes the toolkit's reader data is made with.
struct CountingSink final : StepRecordSink {
    int records = 0, headerRecords = 0, params = 0;
    void record(std::string_view, std::string_view, std::span<const StepArgument> arguments) override
    {
        ++records;
        params += static_cast<int>(arguments.size());
    }
    void endOfHeader() override { headerRecords = records; }
};

// Records into the toolkit's reader data, as its own reader puts them there. The data
// copies idents and types but keeps argument texts by address, until the model is loaded
// (the toolkit's reader keeps its text pages as long): they are kept here, NUL-terminated.
class ReaderDataSink final : public StepRecordSink {
public:
    explicit ReaderDataSink(const Handle(StepData_StepReaderData)& data) : data_(data) {}

    void record(std::string_view ident, std::string_view type, std::span<const StepArgument> arguments) override
    {
        ++number_;
        // The toolkit's reader passes "has arguments", not their count; the data ignores it.
        data_->SetRecord(number_, terminated(ident_, ident), terminated(type_, type), arguments.empty() ? 0 : 1);
        for (const StepArgument& argument : arguments) {
            // Sub-list names are NUL-terminated and live as long as the process.
            const char* text = argument.type == StepParam::subList ? argument.text.data() : keep(argument.text);
            data_->AddStepParam(number_, text, static_cast<Interface_ParamType>(argument.type));
        }
        data_->InitParams(number_);
    }
    void endOfHeader() override {}

private:
    // Pages of a mebibyte: about the toolkit's own page size, and a page a few hundred
    // thousand arguments long.
    static constexpr std::size_t kPageBytes = std::size_t{1} << 20;

    static const char* terminated(std::string& scratch, std::string_view text)
    {
        scratch.assign(text);
        return scratch.c_str();
    }
    const char* keep(std::string_view text)
    {
        const std::size_t bytes = text.size() + 1;
        if (bytes > room_) {
            const std::size_t size = std::max(kPageBytes, bytes);
            pages_.push_back(std::make_unique<char[]>(size));
            next_ = pages_.back().get();
            room_ = size;
        }
        char* kept = next_;
        std::memcpy(kept, text.data(), text.size());
        kept[text.size()] = '\0';
        next_ += bytes;
        room_ -= bytes;
        return kept;
    }

    Handle(StepData_StepReaderData) data_;
    int number_ = 0;
    std::string ident_, type_;
    std::vector<std::unique_ptr<char[]>> pages_;
    char* next_ = nullptr;
    std::size_t room_ = 0;
};

std::size_t lineAt(std::string_view body, std::size_t offset)
{
    return 1 + static_cast<std::size_t>(std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

} // namespace

StepModelRead readStepModel(std::string_view body, const Handle(StepData_StepModel)& model,
                           const Handle(StepData_Protocol)& protocol, const std::function<void(double)>& onRead)
{
    CountingSink counts;
    const StepRecordsOutcome outcome = readStepRecords(body, counts);
    if (!outcome.read) return {false, outcome.declinedAt, outcome.refusal};

    Handle(StepData_StepReaderData) data = new StepData_StepReaderData(
        counts.headerRecords, counts.records, counts.params, model->SourceCodePage());
    ReaderDataSink sink(data);
    std::function<void(std::size_t)> onOffset;
    std::size_t reported = 0;
    if (onRead)
        onOffset = [&](std::size_t offset) {
            // The counting pass is about a fifth of the reading: it is reported as done at once.
            constexpr std::size_t kStep = std::size_t{1} << 20;
            if (offset - reported < kStep) return;
            reported = offset;
            onRead(0.2 + 0.8 * static_cast<double>(offset) / static_cast<double>(body.size()));
        };
    if (onRead) onRead(0.2);
    readStepRecords(body, sink, onOffset); // reads as the counting pass did

    StepData_StepReaderTool tool(data, protocol);
    tool.SetErrorHandle(Standard_True);
    const Handle(StepData_FileRecognizer) noRecognizer;
    tool.PrepareHeader(noRecognizer);
    tool.Prepare(noRecognizer);
    tool.LoadModel(model);
    if (model->Protocol().IsNull()) model->SetProtocol(protocol);
    tool.Clear();
    return {true, body.size(), {}};
}

IFSelect_ReturnStatus readStepBody(XSControl_Reader& reader, std::string_view body,
                                   const std::function<void(double)>& onRead)
{
    const Handle(XSControl_WorkSession)& session = reader.WS();
    const Handle(StepData_Protocol) protocol = Handle(StepData_Protocol)::DownCast(session->Protocol());
    if (!protocol.IsNull()) {
        Handle(StepData_StepModel) model = new StepData_StepModel;
        StepModelRead read;
        try {
            OCC_CATCH_SIGNALS
            read = readStepModel(body, model, protocol, onRead);
        } catch (const Standard_Failure&) {
            return IFSelect_RetFail; // as the toolkit's reader answers a failure of its own
        }
        if (!read.refusal.empty()) throw std::runtime_error(read.refusal);
        if (read.done) {
            session->SetModel(model);
            session->SetLoadedFile(kStreamName);
            session->InitTransferReader(4);
            return IFSelect_RetDone;
        }
        logOnly("[READ] the toolkit's reader reads this file: ours stopped at line " +
                std::to_string(lineAt(body, read.declinedAt)) + " (byte " + std::to_string(read.declinedAt) +
                "), where it cannot promise the toolkit's records\n");
    }
    BodyStream stream(body, onRead);
    return reader.ReadStream(kStreamName, stream);
}
