// A Connection over memory: receives hand out the given input in pieces of at most
// pieceSize bytes, then 0 (peer closed); everything sent is collected.
#pragma once

#include "server/server.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

class MemoryConnection final : public Connection {
public:
    explicit MemoryConnection(std::string input = {}, std::size_t pieceSize = 1u << 30)
        : input_(std::move(input)), pieceSize_(pieceSize) {}

    std::ptrdiff_t receive(char* buffer, std::size_t size) override
    {
        ++receiveCalls;
        const std::size_t n = std::min({size, pieceSize_, input_.size() - position_});
        std::memcpy(buffer, input_.data() + position_, n);
        position_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

    std::ptrdiff_t send(const char* bytes, std::size_t size) override
    {
        if (failSends) return -1;
        sent.append(bytes, size);
        return static_cast<std::ptrdiff_t>(size);
    }

    void setReceiveDeadline(std::chrono::steady_clock::time_point deadline) override { deadlines.push_back(deadline); }

    std::string sent;
    int receiveCalls = 0;
    std::vector<std::chrono::steady_clock::time_point> deadlines; // as the reader set them
    bool failSends = false;

private:
    std::string input_;
    std::size_t pieceSize_;
    std::size_t position_ = 0;
};
