// Mesh services: the four mesh endpoints. Each takes a request's path (its query
// included) and body and returns the reply's bytes; the server writes them as HTTP, so
// one handler serves the server, the worker process and the tests alike. Errors are
// thrown, for the caller's error reply. The operations behind the endpoints (decoding,
// welding, smoothing, the solid kernel and its measures) are in mesh_services_internal.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A mesh endpoint's reply body, as blocks of bytes sent one after another. Booleans are
// sent chunked, a chunk per block (their JSON is only known once the result is), the
// others with a Content-Length.
struct MeshReply {
    bool chunked = false;
    std::vector<std::string_view> blocks; // empty ones are never sent
    std::vector<std::shared_ptr<const void>> owners; // what the blocks point into

    // Moves a contiguous array (std::string, a vector) in and adds a block of its bytes:
    // the largest arrays of a reply are never copied.
    template <typename Array>
    void append(Array array)
    {
        auto owned = std::make_shared<const Array>(std::move(array));
        blocks.emplace_back(reinterpret_cast<const char*>(owned->data()), owned->size() * sizeof(*owned->data()));
        owners.push_back(std::move(owned));
    }
    std::size_t size() const
    {
        std::size_t total = 0;
        for (const std::string_view block : blocks) total += block.size();
        return total;
    }
};

// The body is taken by value: an endpoint lets go of it once decoded, so that a large
// request does not hold the body and the result at once.
MeshReply handleCsg(std::string_view path, std::string body);
MeshReply handleCsgTree(std::string_view path, std::string body);
MeshReply handleSmooth(std::string_view path, std::string body);
MeshReply handleRepair(std::string_view path, std::string body);

using MeshHandler = MeshReply (*)(std::string_view path, std::string body);
// The handler of the endpoint a request path names ("/csg?legacy=1": handleCsg), or
// nullptr when it names none.
MeshHandler meshHandlerFor(std::string_view path);
