// Pieces of the STEP import used only inside step_import/ (and the bench's floor): the
// record of a placed body, the assembly walk and the deflection rule. The toolkit-free
// pieces are step_import_detail.h.
#pragma once

#include "colour/colour_toolkit.h"
#include "step_import/step_import.h"
#include "tessellation/tessellation_toolkit.h"

#include <IFSelect_ReturnStatus.hxx>
#include <Standard_Handle.hxx>
#include <TDF_Label.hxx>
#include <TopLoc_Location.hxx>
#include <TopoDS_Shape.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <utility>
#include <vector>

// One placed assembly leaf: its colour decision (name, colour, face map, prototype label)
// and its shapes.
struct BodyEntry : EntryColour {
    double rootCap = 1.0;         // mm: rootCap in force when the entry was made
    TopoDS_Shape placedShape;     // prototype moved to its place in the assembly
    TopoDS_Shape prototypeShape;  // as stored on the prototype label
};

// Bytes as an input stream, read where they lie (a request body, a helper's result): a
// copy (two, through a string stream) of a 40 MB file would stay for the whole import and
// raise its peak. With `onRead` set, the readable end grows a window at a time, so that
// the stream sees how far the toolkit's reader has come (it says nothing itself while it
// reads) and tells `onRead`.
class BodyStream : public std::istream {
public:
    BodyStream(std::string_view body, std::function<void(double)> onRead)
        : std::istream(&buffer_), buffer_(body, std::move(onRead))
    {
    }

private:
    struct Buffer : std::streambuf {
        static constexpr std::ptrdiff_t kWindow = std::ptrdiff_t{1} << 20;

        Buffer(std::string_view body, std::function<void(double)> onRead)
            : begin_(const_cast<char*>(body.data())), // read only: nothing writes through a get area
              end_(begin_ + body.size()), onRead_(std::move(onRead))
        {
            setg(begin_, begin_, onRead_ ? std::min(end_, begin_ + kWindow) : end_);
        }
        int_type underflow() override
        {
            if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
            if (egptr() == end_) return traits_type::eof();
            setg(begin_, gptr(), std::min(end_, egptr() + kWindow));
            onRead_(static_cast<double>(egptr() - begin_) / static_cast<double>(end_ - begin_));
            return traits_type::to_int_type(*gptr());
        }
        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
        {
            if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
            const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - begin_
                                                                                              : end_ - begin_;
            return seekpos(pos_type(base + off), which);
        }
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
        {
            const off_type at = pos;
            if (!(which & std::ios_base::in) || at < 0 || at > end_ - begin_) return pos_type(off_type(-1));
            setg(begin_, begin_ + at, std::max(egptr(), begin_ + at));
            return pos;
        }

        char* begin_;
        char* end_;
        std::function<void(double)> onRead_;
    } buffer_;
};

class StepData_Protocol;
class StepData_StepModel;
class XSControl_Reader;

// Reads a STEP body into the reader's work session as its `ReadStream` would: with our own
// records (the toolkit's model building after them) where they can be promised equal to the
// toolkit's, else with the toolkit's reader and a log line saying where ours stopped.
// `onRead` hears the fraction read.
IFSelect_ReturnStatus readStepBody(XSControl_Reader& reader, std::string_view body,
                                   const std::function<void(double)>& onRead = {});

// The model of our own records alone; `done` false (the model untouched) where our reader
// declines, at `declinedAt`. Throws the toolkit's failures.
struct StepModelRead {
    bool done = false;
    std::size_t declinedAt = 0;
    std::string refusal; // the file must not reach the toolkit's reader either
};
StepModelRead readStepModel(std::string_view body, const Handle(StepData_StepModel)& model,
                           const Handle(StepData_Protocol)& protocol, const std::function<void(double)>& onRead = {});

class STEPCAFControl_Reader;
// Transfers and heals the read model's solids in forked helper processes (as many as
// `request.transferProcesses` says) and binds what they made in the reader's transient
// process, so that the reader's own transfer after it finds those solids done, exactly as
// it would have made them. None run for a model not worth forking for (one solid, few
// faces, one core). `onFraction` hears the helpers' share of the solids done.
struct HelperTransfer {
    int bound = 0;     // helpers whose solids were bound
    long peakKb = 0;   // resident while they ran: this process's and their own memory
};
HelperTransfer transferSolidsInHelpers(STEPCAFControl_Reader& reader, const ImportRequest& request,
                                       const std::function<void(double)>& onFraction);

// Little-endian 32-bit numbers in the byte streams between a worker and its helpers.
inline void putU32(std::ostream& out, std::uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    out.write(bytes, 4);
}
inline bool getU32(std::istream& in, std::uint32_t& v)
{
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), 4)) return false;
    v = bytes[0] | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
    return true;
}

// A shape a transfer bound to a model's entity (by its number).
struct ShapeBinding {
    int entity;
    TopoDS_Shape shape;
};
// Writes bound shapes for readShapeBindings in another process, which gives them back bit
// for bit. False (nothing written) for shapes the format cannot carry so: a sub-shape or
// curve placed by a location of its own.
bool writeShapeBindings(const std::vector<ShapeBinding>& bindings, std::ostream& out);
// False where the bytes are cut or do not belong to one another; entity numbers are
// checked against `entityCount`.
bool readShapeBindings(std::istream& in, int entityCount, std::vector<ShapeBinding>& bindings);

// Names and colours on; layers and GD&T off: what the import and the colour commands read.
void configureXcafReader(STEPCAFControl_Reader& reader);

// Walks the assembly under label into placed leaves (depth-first, components in order),
// composing placements; subtrees deeper than 64 levels are skipped. Each entry records
// rootCap, the cap in force when it was made.
void collectBodies(ColourSession& colours, const TDF_Label& label, const TopLoc_Location& parent,
                   std::vector<BodyEntry>& entries, double rootCap, int depth);
// Deflection cap of a free root shape from its bounding box.
double rootDeflectionCap(const TopoDS_Shape& shape);
// A body's deflection from its size, under the cap.
double bodyDeflection(const TopoDS_Shape& shape, double cap, double deviation);

// (placed, prototype) pairs to mesh for one entry: its solids, else its free shells,
// else the whole shape.
std::vector<std::pair<TopoDS_Shape, TopoDS_Shape>> expandEntry(const BodyEntry& entry);
// Bodies of a shape from the plain reader, by the same rule.
std::vector<TopoDS_Shape> fallbackBodies(const TopoDS_Shape& shape);
