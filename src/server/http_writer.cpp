// Response framing: complete responses with a known length, and chunked responses for
// the mesh stream and the mesh services. Every response carries the same CORS block
// (the client is a page from another origin talking to this loopback server) and closes
// the connection.
#include "server/server.h"
#include "server/server_internal.h"

#include "common/common.h"

#include <cstdio>

namespace {

// These lines go out only behind an Access-Control-Allow-Origin line. Each ends in CRLF, so the
// caller can append its next header directly.
constexpr std::string_view kCorsGrant =
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: *\r\n"
    "Access-Control-Allow-Private-Network: true\r\n";

// The CORS block of a reply; nothing for a connection whose origin is not allowed.
void appendCors(std::string& head, const Connection& connection)
{
    if (connection.allowOrigin().empty()) return;
    head += "Access-Control-Allow-Origin: ";
    head += connection.allowOrigin();
    head += "\r\n";
    // A grant that names one origin is valid for that origin alone, so a cache has to key the
    // reply by Origin. With "*" the reply is the same for everyone.
    if (connection.allowOrigin() != "*") head += "Vary: Origin\r\n";
    head += kCorsGrant;
}

} // namespace

// One send may take only part of the bytes: if 600 of 1000 are taken, the next call starts at
// offset 600 with 400 left. A length of 0 sends nothing.
void sendAll(Connection& connection, const char* bytes, std::size_t length)
{
    std::size_t position = 0;
    while (position < length) {
        const std::ptrdiff_t r = connection.send(bytes + position, length - position);
        // Zero or a negative result ends the loop without telling the caller.
        if (r <= 0) return;
        position += static_cast<std::size_t>(r);
    }
}

// The caller must follow this with exactly `length` body bytes, since the client finds the end of
// the body by that count. The reason and content type are copied in as given.
void sendResponseHead(Connection& connection, int status, std::string_view reason, std::string_view contentType,
                      std::size_t length)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason;
    head += "\r\n";
    appendCors(head, connection);
    head += "Content-Type: ";
    head += contentType;
    head += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    sendAll(connection, head.data(), head.size());
}

void sendResponse(Connection& connection, int status, std::string_view reason,
                  std::string_view contentType, const char* body, std::size_t length)
{
    sendResponseHead(connection, status, reason, contentType, length);
    sendAll(connection, body, length);
}

void sendResponse(Connection& connection, int status, std::string_view reason,
                  std::string_view contentType, std::string_view body)
{
    sendResponse(connection, status, reason, contentType, body.data(), body.size());
}

void sendBusyResponse(Connection& connection, std::string_view message)
{
    // Built before the head because its size goes into Content-Length.
    const std::string body = jsonErrorBody(message);
    std::string head = "HTTP/1.1 503 Service Unavailable\r\n";
    appendCors(head, connection);
    head += "Retry-After: 1\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "Connection: close\r\n\r\n";
    sendAll(connection, head.data(), head.size());
    sendAll(connection, body.data(), body.size());
}

void sendPreflightResponse(Connection& connection)
{
    std::string head = "HTTP/1.1 204 No Content\r\n";
    appendCors(head, connection);
    // A browser may reuse this answer for up to 600 seconds before it asks again.
    head += "Access-Control-Max-Age: 600\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n\r\n";
    sendAll(connection, head.data(), head.size());
}

// Goes first and once, followed by the chunks and then sendChunkedEnd(). There is no
// Content-Length because the total is not known yet.
void sendChunkedHead(Connection& connection)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    appendCors(head, connection);
    head += "Content-Type: application/octet-stream\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n";
    sendAll(connection, head.data(), head.size());
}

void sendChunk(Connection& connection, const char* bytes, std::size_t length)
{
    // A chunk of size zero marks the end of the body, so an empty piece must not be written as
    // one.
    if (length == 0) return;
    char sizeLine[32];
    // The size is in hexadecimal: 26 bytes give "1a". Sixteen digits, CRLF and the terminator need
    // 19 bytes, so the buffer is large enough.
    const int n = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", length);
    sendAll(connection, sizeLine, static_cast<std::size_t>(n));
    sendAll(connection, bytes, length);
    // This CRLF closes the chunk and is not counted in its size.
    sendAll(connection, "\r\n", 2);
}

// The record carries its own length because HTTP clients need not preserve chunk boundaries. The
// prefix is 32 bits wide, so the text must stay under 4 GiB.
void sendStreamRecord(Connection& connection, std::string_view text)
{
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string record;
    record.reserve(4 + text.size());
    // Low byte first, whatever the host's byte order: a length of 300 (0x12C) is written as 2C 01
    // 00 00.
    for (int shift = 0; shift < 32; shift += 8) record += static_cast<char>((n >> shift) & 0xFF);
    record += text;
    sendChunk(connection, record.data(), record.size());
}

// The zero-size chunk and empty trailer let the client tell a finished body from a connection that
// was cut off.
void sendChunkedEnd(Connection& connection) { sendAll(connection, "0\r\n\r\n", 5); }
