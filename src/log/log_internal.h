// The hub's classes, exposed to the log tests so that they can run a hub over in-memory
// targets instead of the real console.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

class LogRing {
public:
    explicit LogRing(std::size_t capacity) : capacity_(capacity) {}
    // Line feeds end lines (the oldest line goes once the ring is full); carriage returns
    // are dropped.
    void append(std::string_view bytes);
    std::string tail(std::size_t n) const;

private:
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string pending_;
};

// True while an in-place progress line is showing on the console.
extern std::atomic<bool> progressLineOpen;
// Set once this process forwards its log to another process's hub (forwardLogTo).
extern bool logForwarded;

// Stream buffer that copies every insertion to the console (colours and carriage
// returns kept), to the optional file (stamped, colours removed, progress redraws as
// lines of their own) and to the ring (like the file, without progress lines).
//
// Each insertion is handled whole, under one mutex, as soon as it arrives: there is no
// shared put area that a second thread could append to before the first one flushed.
class TeeStreambuf : public std::streambuf {
public:
    TeeStreambuf(std::streambuf* console, std::streambuf* file, LogRing& ring)
        : console_(console), file_(file), ring_(ring) {}

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void writePiece(const char* bytes, std::size_t n);
    void writeLogOnly(const char* bytes, std::size_t n);
    bool keepAfterEscapeFilter(char c);
    // File writes; the first that fails (a full disk) is reported once on the console.
    void writeFile(const std::string& text);
    void reportFileFailure();

    std::streambuf* console_;
    std::streambuf* file_;
    LogRing& ring_;
    std::mutex mutex_;
    bool lineStart_ = true;
    // The file ends inside a progress line that no line feed has closed yet.
    bool fileProgressOpen_ = false;
    int escapeState_ = 0;
    bool fileFailureReported_ = false;
};

// "[HH:MM:SS]" of the local time now.
std::string clockStamp();
