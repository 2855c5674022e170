// Log hub: every write to std::cerr reaches up to three targets.
//
// - console: bytes as written, colour codes and carriage returns included;
// - file: every line stamped "[HH:MM:SS]", colour codes removed; an in-place progress
//   redraw ("\r...") becomes a stamped line of its own;
// - ring: like the file, but progress redraws never enter it (GET /log reads it).
//
// The escape filter and the line-start flag carry over from one insertion to the next, so
// a colour code written as its own insertion is still removed and the stamp lands before
// the colour code that opens a line.
#include "log/log.h"
#include "log/log_internal.h"

#include "common/common.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

std::atomic<bool> progressLineOpen{false};
bool logForwarded = false;

namespace {

LogRing& processRing()
{
    // Never destroyed: the hub may be written to while static destructors run.
    static LogRing* ring = new LogRing(kLogRingCapacity);
    return *ring;
}

std::string localTime(const char* format)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

bool isDirectory(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// XDG_DOWNLOAD_DIR as the desktop's user-dirs.dirs names it: a localised desktop calls
// the folder "Téléchargements" or "Descargas". Lines read XDG_DOWNLOAD_DIR="$HOME/...";
// only a leading $HOME is expanded, as the XDG tools write it.
std::string userDirsDownloads(const std::string& home)
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string base = config && *config ? std::string(config) : home + "/.config";
    std::ifstream dirs(base + "/user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
        if (line.compare(0, kKey.size(), kKey) != 0) continue;
        std::string value = line.substr(kKey.size());
        const std::size_t close = value.rfind('"');
        if (close == std::string::npos) return {};
        value.resize(close);
        if (value.compare(0, 5, "$HOME") == 0) value = home + value.substr(5);
        return value;
    }
    return {};
}

// The download folder: the session's XDG_DOWNLOAD_DIR, else the one user-dirs.dirs names,
// else ~/Downloads; empty when none exists (the log file then falls back to the working
// directory).
std::string downloadsFolder()
{
    if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg && isDirectory(xdg)) return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) {
        if (std::string named = userDirsDownloads(home); isDirectory(named)) return named;
        std::string folder = std::string(home) + "/Downloads";
        if (isDirectory(folder)) return folder;
    }
    return {};
}

} // namespace

std::string clockStamp() { return localTime("[%H:%M:%S]"); }

void LogRing::append(std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    for (const char c : bytes) {
        if (c == '\n') {
            lines_.push_back(std::move(pending_));
            pending_.clear();
            if (lines_.size() > capacity_) lines_.pop_front();
        } else if (c != '\r') {
            pending_ += c;
        }
    }
}

std::string LogRing::tail(std::size_t n) const
{
    std::lock_guard lock(mutex_);
    const std::size_t count = lines_.size();
    const std::size_t start = (n != 0 && n < count) ? count - n : 0;
    std::string out;
    // Typical log lines are well under 80 bytes; one reservation covers the whole tail.
    out.reserve(pending_.size() + 80 * (count - start) + 1);
    for (std::size_t i = start; i < count; ++i) {
        out += lines_[i];
        out += '\n';
    }
    if (!pending_.empty()) {
        out += pending_;
        out += '\n';
    }
    return out;
}

TeeStreambuf::int_type TeeStreambuf::overflow(int_type ch)
{
    if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
    const char c = traits_type::to_char_type(ch);
    std::lock_guard lock(mutex_);
    writePiece(&c, 1);
    return ch;
}

namespace {

// U+2028, U+2029 and U+0085 end a line for some readers of the log (editors, viewers of
// the file and of GET /log) though not for the hub: a name holding one would start a line
// without a stamp. Each becomes a space, as a line feed inside a name does.
// The length of the separator starting at text[i], 0 when none does.
std::size_t separatorAt(std::string_view text, std::size_t i)
{
    const auto at = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    if (at(0) == 0xC2 && at(1) == 0x85) return 2;
    if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) & 0xFE) == 0xA8) return 3;
    return 0;
}

bool holdsLineSeparator(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (separatorAt(text, i) != 0) return true;
    return false;
}

std::string withSpacesForLineSeparators(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t length = separatorAt(text, i); length != 0) {
            out += ' ';
            i += length - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::streamsize TeeStreambuf::xsputn(const char* s, std::streamsize n)
{
    if (n <= 0) return 0;
    std::lock_guard lock(mutex_);
    const std::string_view piece(s, static_cast<std::size_t>(n));
    if (holdsLineSeparator(piece)) {
        const std::string spaced = withSpacesForLineSeparators(piece);
        writePiece(spaced.data(), spaced.size());
    } else {
        writePiece(s, piece.size());
    }
    return n;
}

int TeeStreambuf::sync()
{
    std::lock_guard lock(mutex_);
    // Never a failure: std::cerr would go bad on it and every later line, the ring's
    // included, would be lost. A target that fails is dealt with here.
    if (console_) console_->pubsync();
    if (file_ && file_->pubsync() == -1) reportFileFailure();
    return 0;
}

void TeeStreambuf::writeFile(const std::string& text)
{
    if (!file_ || text.empty()) return;
    if (file_->sputn(text.data(), static_cast<std::streamsize>(text.size())) != static_cast<std::streamsize>(text.size()))
        reportFileFailure();
}

void TeeStreambuf::reportFileFailure()
{
    if (fileFailureReported_ || !console_) return;
    fileFailureReported_ = true;
    // Below an open progress line, on a line of its own; the file cannot take it.
    const std::string line = std::string(progressLineOpen ? "\n" : "") + clockStamp() +
                             "[WARN] The log file cannot be written (disk full?); the console and GET /log go on.\n";
    console_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    progressLineOpen = false;
}

bool TeeStreambuf::keepAfterEscapeFilter(char c)
{
    switch (escapeState_) {
    case 0:
        if (c == '\x1b') {
            escapeState_ = 1;
            return false;
        }
        return true;
    case 1:
        escapeState_ = (c == '[') ? 2 : 0;
        return false;
    default:
        if (c >= 0x40 && c <= 0x7e) escapeState_ = 0;
        return false;
    }
}

void TeeStreambuf::writeLogOnly(const char* bytes, std::size_t n)
{
    // A progress line may still be open in the file: the detail line starts below it,
    // stamped, and the ring (which never saw the progress line) is at a line start too.
    const bool breakProgressLine = fileProgressOpen_;
    if (breakProgressLine) lineStart_ = true;
    std::string text;
    for (std::size_t i = 1; i < n; ++i) {
        if (lineStart_) {
            text += clockStamp();
            lineStart_ = false;
        }
        text += bytes[i];
        if (bytes[i] == '\n') lineStart_ = true;
    }
    if (text.empty()) return;
    if (breakProgressLine) writeFile("\n");
    writeFile(text);
    fileProgressOpen_ = false;
    ring_.append(text);
}

void TeeStreambuf::writePiece(const char* bytes, std::size_t n)
{
    if (n == 0) return;
    if (bytes[0] == kLogOnlyMarker) {
        writeLogOnly(bytes, n);
        return;
    }
    if (n == 1 && bytes[0] == kEndProgressMarker) {
        if (progressLineOpen) writePiece("\n", 1);
        return;
    }

    const char first = bytes[0];
    const bool progress = first == '\r';
    std::string console;
    std::string fileText;
    std::string ringText;

    if (progressLineOpen && !progress) {
        // Close the in-place line first. The ring never saw it, so it gets no line feed.
        console += '\n';
        if (fileProgressOpen_) fileText += '\n';
        lineStart_ = true;
        progressLineOpen = false;
        fileProgressOpen_ = false;
        if (n == 1 && first == '\n') {
            console_->sputn(console.data(), static_cast<std::streamsize>(console.size()));
            writeFile(fileText);
            return;
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (progress && c == '\r') {
            console += c;
            lineStart_ = true;
            continue;
        }
        if (lineStart_) {
            const std::string stamp = clockStamp();
            if (progress) {
                fileText += '\n';
                fileText += stamp;
            } else {
                console += stamp;
                fileText += stamp;
                ringText += stamp;
            }
            lineStart_ = false;
        }
        const bool keep = progress || keepAfterEscapeFilter(c);
        console += c;
        if (keep) {
            fileText += c;
            if (!progress) ringText += c;
        }
        if (c == '\n') lineStart_ = true;
    }

    if (progress) {
        progressLineOpen = true;
        fileProgressOpen_ = true;
    }
    if (!console.empty() && console_)
        console_->sputn(console.data(), static_cast<std::streamsize>(console.size()));
    writeFile(fileText);
    if (!ringText.empty()) ring_.append(ringText);
}

LogFileLocation logFileLocation(bool logFileRequested)
{
    const std::string name = "orlimo-logs-" + localTime("%Y-%m-%d_%H-%M-%S") + ".txt";
    const std::string folder = logFileRequested ? downloadsFolder() : std::string();
    if (folder.empty()) return {name, false};
    return {folder + "/" + name, true};
}

bool installLogHub(const std::string& filePath, bool openFile)
{
    std::filebuf* file = nullptr;
    if (openFile) {
        // Kept open for the life of the process, like the hub itself.
        auto* candidate = new std::filebuf;
        if (candidate->open(filePath, std::ios::out | std::ios::trunc | std::ios::binary)) {
            file = candidate;
        } else {
            delete candidate;
        }
    }
    static TeeStreambuf* hub = new TeeStreambuf(std::cerr.rdbuf(), file, processRing());
    std::cerr.rdbuf(hub);
    std::cerr.setf(std::ios::unitbuf);
    return file != nullptr;
}

namespace {

class ForwardingStreambuf : public std::streambuf {
public:
    explicit ForwardingStreambuf(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}

protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
        const char c = traits_type::to_char_type(ch);
        forward(std::string_view(&c, 1));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (n > 0) forward(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }

private:
    void forward(std::string_view piece)
    {
        std::lock_guard lock(mutex_);
        // The receiving hub opens a progress line on a '\r' piece and closes it on any other
        // piece but a log-only one (an end-of-progress marker closes it if it is open).
        if (piece.front() == '\r') progressLineOpen = true;
        else if (piece.front() != kLogOnlyMarker) progressLineOpen = false;
        sink_(piece);
    }

    std::function<void(std::string_view)> sink_;
    std::mutex mutex_;
};

} // namespace

void forwardLogTo(std::function<void(std::string_view)> sink)
{
    static ForwardingStreambuf* forwarding = new ForwardingStreambuf(std::move(sink));
    logForwarded = true;
    std::cerr.rdbuf(forwarding);
    std::cerr.setf(std::ios::unitbuf);
}

std::string logTail(std::size_t n) { return processRing().tail(n); }

void logOnly(std::string_view text)
{
    std::string piece;
    piece.reserve(text.size() + 1);
    piece += kLogOnlyMarker;
    piece += text;
    std::cerr.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    std::cerr.flush();
}
