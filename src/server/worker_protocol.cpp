/*
 * Turns the frames between server and worker into bytes and back. Each encoder lists its fields
 * through Writer, and the matching decoder reads them through Reader in the same order; the bytes
 * carry no field names, so a change to one side must be made to the other. Reader checks every
 * length against what is left and throws ProtocolError on a payload that does not fit. Request
 * encoders return only the head and the leading fields, and the body has to follow them on the
 * wire.
 */
#include "server/worker_protocol.h"

#include <cstring>

namespace worker_protocol {
namespace {

// Fixed-width little-endian fields, whatever the host's byte order.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { bytes(v, 4); }
    void u64(std::uint64_t v) { bytes(v, 8); }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    // The bit pattern travels unchanged, so infinities and NaNs survive as well as ordinary
    // values.
    void f64(double v)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void text(std::string_view t)
    {
        // Checked before the cast: a truncated length would make the reader take the remaining
        // text for the next fields.
        if (t.size() > UINT32_MAX) throw ProtocolError("worker frame: text field longer than 4 GiB");
        u32(static_cast<std::uint32_t>(t.size()));
        out_.append(t);
    }
    // Writes no length, so it must be the last field or follow a length written by the caller, as
    // the blocks of a mesh reply do.
    void rest(std::string_view t) { out_.append(t); }

private:
    // Lowest byte first: 0x0102 with a count of 4 goes out as 02 01 00 00.
    void bytes(std::uint64_t v, int count)
    {
        for (int i = 0; i < count; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    std::string& out_;
};

// A cursor over a payload it does not own: the payload must outlive the reader and any view taken
// from it.
class Reader {
public:
    Reader(std::string_view in, const char* what) : in_(in), what_(what) {}
    std::uint8_t u8() { return static_cast<std::uint8_t>(number(1)); }
    bool flag()
    {
        const std::uint8_t v = u8();
        if (v > 1) fail("a flag that is neither 0 nor 1");
        return v == 1;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
    std::uint64_t u64() { return number(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64()
    {
        const std::uint64_t bits = u64();
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string text() { return std::string(bytes(u32())); }
    // The next `length` bytes, where they lie.
    std::string_view bytes(std::uint64_t length)
    {
        // Must come before substr, which would quietly shorten a length that runs past the end.
        need(length);
        const std::string_view b = in_.substr(at_, length);
        at_ += length;
        return b;
    }
    std::string_view rest()
    {
        const std::string_view r = in_.substr(at_);
        // Moving to the end lets a later end() pass, which decodeError relies on.
        at_ = in_.size();
        return r;
    }
    // A layout without rest ends with its last field.
    void end()
    {
        if (at_ != in_.size()) fail("bytes after its last field");
    }

private:
    std::uint64_t number(std::size_t count)
    {
        need(count);
        std::uint64_t v = 0;
        // Where char is signed, a byte from 0x80 up would be negative without the unsigned cast;
        // widening to 64 bits comes first so that shifts up to 56 keep their bits.
        for (std::size_t i = 0; i < count; ++i) v |= std::uint64_t{static_cast<unsigned char>(in_[at_ + i])} << (8 * i);
        at_ += count;
        return v;
    }
    void need(std::uint64_t count)
    {
        // Compares with what is left because at_ + count could wrap for a huge count. at_ never
        // passes the size, so the subtraction cannot: with 10 bytes and at_ at 8, a count of 4
        // fails as 2 < 4.
        if (in_.size() - at_ < count) fail("a payload too short for its fields");
    }
    [[noreturn]] void fail(const char* problem) const
    {
        throw ProtocolError(std::string("worker frame '") + what_ + "': " + problem);
    }
    std::string_view in_;
    std::size_t at_ = 0;
    const char* what_;
};

// A new frame type must be listed here too, or decodeFrameHead rejects it.
bool knownType(char c)
{
    for (const FrameType t : {FrameType::ImportRequest, FrameType::MeshRequest, FrameType::Log, FrameType::Mesh,
                              FrameType::Progress, FrameType::RunawayMeshers, FrameType::Figures, FrameType::Document, FrameType::MeshReply, FrameType::Error,
                              FrameType::Done})
        if (static_cast<char>(t) == c) return true;
    return false;
}

// A request's frame up to its rest: the head counts the body that follows.
std::string requestFrame(FrameType type, const std::string& fields, std::size_t bodyBytes)
{
    // An import's fields take 33 bytes (four of 8 and a flag), so a 1000-byte body gives a length
    // of 1033. The sender must then write exactly bodyBytes, or the receiver loses the start of
    // the next frame.
    return encodeFrameHead(type, fields.size() + std::uint64_t{bodyBytes}) + fields;
}

} // namespace

std::string encodeFrameHead(FrameType type, std::uint64_t length)
{
    std::string head;
    head.reserve(kFrameHeadBytes);
    Writer w(head);
    w.u8(static_cast<std::uint8_t>(type));
    w.u64(length);
    return head;
}

FrameHead decodeFrameHead(std::string_view head)
{
    Reader r(head.substr(0, kFrameHeadBytes), "head");
    FrameHead h;
    const char type = static_cast<char>(r.u8());
    // Tested before the cast to FrameType; the message gives the byte as a number since it may not
    // be printable.
    if (!knownType(type)) throw ProtocolError("worker frame: unknown type " + std::to_string(static_cast<unsigned char>(type)));
    h.type = static_cast<FrameType>(type);
    h.length = r.u64();
    return h;
}

std::string encodeImportRequest(const ImportRequestFields& f, std::size_t bodyBytes)
{
    std::string fields;
    Writer w(fields);
    w.f64(f.tuning.deviation);
    w.i64(f.tuning.triangleBudget);
    w.f64(f.tuning.forcedDeflection);
    w.f64(f.rootCap);
    w.u8(f.streaming ? 1 : 0);
    return requestFrame(FrameType::ImportRequest, fields, bodyBytes);
}

ImportRequestFields decodeImportRequest(std::string_view payload, std::string_view& body)
{
    Reader r(payload, "R");
    ImportRequestFields f;
    f.tuning.deviation = r.f64();
    f.tuning.triangleBudget = r.i64();
    f.tuning.forcedDeflection = r.f64();
    f.rootCap = r.f64();
    f.streaming = r.flag();
    // A view into the payload, not a copy: the payload must stay alive and unchanged while the
    // body is in use.
    body = r.rest();
    return f;
}

std::string encodeMeshRequest(const MeshRequestFields& f, std::size_t bodyBytes)
{
    std::string fields;
    Writer w(fields);
    w.text(f.path);
    return requestFrame(FrameType::MeshRequest, fields, bodyBytes);
}

MeshRequestFields decodeMeshRequest(std::string_view payload, std::string_view& body)
{
    Reader r(payload, "Q");
    MeshRequestFields f;
    f.path = r.text();
    // The body is always the payload's tail; serveMeshRequest relies on this when it erases
    // everything in front of it.
    body = r.rest();
    return f;
}

std::string encodeRunawayMeshers(std::int32_t threads)
{
    std::string payload;
    Writer(payload).i32(threads);
    return payload;
}

std::int32_t decodeRunawayMeshers(std::string_view payload)
{
    Reader r(payload, "T");
    const std::int32_t threads = r.i32();
    r.end();
    return threads;
}

std::string encodeFigures(const ImportFigures& f)
{
    std::string payload;
    Writer w(payload);
    w.i32(f.faceCount);
    w.f64(f.elapsedMs);
    w.f64(f.rootCap);
    // Takes the remainder without a length, so a new field has to go before it.
    w.rest(f.metadata);
    return payload;
}

ImportFigures decodeFigures(std::string_view payload)
{
    Reader r(payload, "S");
    ImportFigures f;
    f.faceCount = r.i32();
    f.elapsedMs = r.f64();
    f.rootCap = r.f64();
    f.metadata = std::string(r.rest());
    return f;
}

std::string encodeError(const ImportError& e)
{
    std::string payload;
    Writer w(payload);
    w.u8(e.standard ? 1 : 0);
    if (e.standard) w.rest(e.message);
    return payload;
}

ImportError decodeError(std::string_view payload)
{
    Reader r(payload, "E");
    ImportError e;
    e.standard = r.flag();
    if (e.standard) e.message = std::string(r.rest());
    // With the flag at 0 nothing was read after it, so a message sent along with it is rejected
    // here.
    r.end();
    return e;
}

std::string encodeMeshReply(const MeshReplyFields& reply)
{
    if (reply.blocks.size() > UINT32_MAX) throw ProtocolError("worker frame 'P': more than 2^32 blocks");
    // The flag and the block count, then 8 bytes of length per block: blocks of 10 and 20 bytes
    // make 5 + 18 + 28 = 51. Reserving it all avoids copying large blocks again as the string
    // grows.
    std::size_t total = 1 + 4;
    for (const std::string_view block : reply.blocks) total += 8 + block.size();
    std::string payload;
    payload.reserve(total);
    Writer w(payload);
    w.u8(reply.chunked ? 1 : 0);
    w.u32(static_cast<std::uint32_t>(reply.blocks.size()));
    for (const std::string_view block : reply.blocks) {
        w.u64(block.size());
        w.rest(block);
    }
    return payload;
}

MeshReplyFields decodeMeshReply(std::string_view payload)
{
    Reader r(payload, "P");
    MeshReplyFields reply;
    reply.chunked = r.flag();
    const std::uint32_t count = r.u32();
    // The blocks stay views into the payload. The count is not used to reserve memory, so one that
    // is too high ends in a ProtocolError at the first missing block.
    for (std::uint32_t i = 0; i < count; ++i) reply.blocks.push_back(r.bytes(r.u64()));
    r.end();
    return reply;
}

// Closes the answer to a request; with retire set, the worker exits right after sending it.
std::string encodeDone(const DoneFields& d)
{
    std::string payload;
    Writer w(payload);
    w.i64(d.peakRssKb);
    w.u8(d.retire ? 1 : 0);
    return payload;
}

DoneFields decodeDone(std::string_view payload)
{
    Reader r(payload, "Z");
    DoneFields d;
    d.peakRssKb = r.i64();
    d.retire = r.flag();
    r.end();
    return d;
}

} // namespace worker_protocol
