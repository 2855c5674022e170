/*
 * Runs one STEP import in a forked process and brings its output back over a pipe as typed,
 * length-prefixed frames. The constructor forks; the child points std::cerr at the pipe, calls
 * importStep and leaves through _exit, while the parent calls next() until it returns false. Mesh
 * frames go out while a streaming import runs, the figures follow, and a document or an error
 * comes after them if there is one. abnormalEnd() then reaps the child and tells a crash from a
 * normal exit.
 */
#include "server/import_child.h"

#include "common/common.h"
#include "mesh_document/mesh_document.h"
#include "server/server_internal.h"
#include "step_import/step_import.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace {

// Frames are written by the import thread and by tessellation workers; one at a time.
std::mutex frameMutex;
// Write end of the pipe, set only in the child; it stays -1 in the server process.
int frameFd = -1;

// Loops because a pipe may take only part of the bytes at once. main() ignores SIGPIPE and the
// child inherits that, so a closed read end appears here as a failed write, not as a signal.
void writeFully(int fd, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t r = ::write(fd, bytes, size);
        if (r < 0 && errno == EINTR) continue;
        // The server is gone: nobody waits for this import any more.
        if (r <= 0) _exit(0);
        bytes += r;
        size -= static_cast<std::size_t>(r);
    }
}

void writeFrame(ImportChild::FrameType type, const void* payload, std::size_t size)
{
    // One type byte, then the payload length as eight bytes in host order: a 300-byte payload
    // travels as 309 bytes. next() reads the same layout.
    char head[9];
    head[0] = static_cast<char>(type);
    const std::uint64_t length = size;
    std::memcpy(head + 1, &length, sizeof length);
    // Held across both writes, so that no other thread's frame lands between this head and its
    // payload.
    std::lock_guard lock(frameMutex);
    writeFully(frameFd, head, sizeof head);
    writeFully(frameFd, static_cast<const char*>(payload), size);
}

void writeFrame(ImportChild::FrameType type, const std::string& payload)
{
    writeFrame(type, payload.data(), payload.size());
}

// The child's error stream: every insertion becomes one log frame, which the server
// process writes into its own log hub as the same single insertion.
class PipeStreambuf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override
    {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return 0;
        const char c = traits_type::to_char_type(ch);
        writeFrame(ImportChild::FrameType::Log, &c, 1);
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        if (n > 0) writeFrame(ImportChild::FrameType::Log, s, static_cast<std::size_t>(n));
        return n;
    }
    // Nothing is held back in a buffer, so a flush has nothing to do.
    int sync() override { return 0; }
};

template <typename T>
void append(std::string& out, const T& value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T take(const std::string& in, std::size_t& at)
{
    // A payload that is too short gives zero, and the position still moves on, so later fields
    // give zero too. With 10 bytes, the int32 at 0 is read, the double at 4 would end at 12 and
    // becomes 0.
    T value{};
    if (at + sizeof value <= in.size()) std::memcpy(&value, in.data() + at, sizeof value);
    at += sizeof value;
    return value;
}

// The order and widths written here are the format decodeFigures() reads. The metadata comes last
// and needs no length, being the rest of the payload.
void sendFigures(std::int32_t faces, double elapsedMs)
{
    std::string payload;
    append(payload, faces);
    append(payload, elapsedMs);
    append(payload, runawayMesherCount.load());
    append(payload, engineSettings.forcedDeflection);
    append(payload, engineSettings.rootCap);
    payload += importMetadata();
    writeFrame(ImportChild::FrameType::Figures, payload);
}

[[noreturn]] void runChild(const std::string& body, double deflection, bool streaming)
{
    // Dies with the server rather than importing for nobody.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    static PipeStreambuf pipeLog;
    std::cerr.rdbuf(&pipeLog);

    int faces = 0;
    double elapsedMs = 0;
    try {
        MeshCallback onMesh;
        if (streaming)
            onMesh = [](const MeshData& mesh) {
                const std::vector<std::uint8_t> record = meshRecord(mesh);
                writeFrame(ImportChild::FrameType::Mesh, record.data(), record.size());
            };
        const std::vector<std::uint8_t> document = importStep(body, deflection, elapsedMs, faces, onMesh);
        sendFigures(faces, elapsedMs);
        if (!streaming) writeFrame(ImportChild::FrameType::Document, document.data(), document.size());
    } catch (const std::exception& e) {
        sendFigures(faces, elapsedMs);
        writeFrame(ImportChild::FrameType::Error, std::string("1") + e.what());
    } catch (...) {
        sendFigures(faces, elapsedMs);
        writeFrame(ImportChild::FrameType::Error, "0");
    }
    // No destructors: the kernel frees the import's memory faster than the toolkit, and
    // any mesher thread still running ends here too.
    _exit(0);
}

bool readFully(int fd, char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t r = ::read(fd, bytes, size);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        bytes += r;
        size -= static_cast<std::size_t>(r);
    }
    return true;
}

} // namespace

ImportChild::ImportChild(const std::string& body, double deflection, bool streaming)
{
    int fds[2];
    // With O_CLOEXEC, a program executed from either process does not inherit the write end and so
    // cannot delay the end of file that next() waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "import pipe");
    // Nothing buffered may be written twice (once by each process).
    std::cerr.flush();
    // Memory kept free for the next request would otherwise be copied into the child's
    // page tables and counted in its peak, which the log reports as the import's.
    releaseFreedMemory();
    pid_ = ::fork();
    if (pid_ < 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(error, std::generic_category(), "STEP: cannot start the import process");
    }
    if (pid_ == 0) {
        ::close(fds[0]);
        frameFd = fds[1];
        runChild(body, deflection, streaming);
    }
    ::close(fds[1]);
    // The write end had to be closed on this side: while the parent held it, read() would never
    // report end of file.
    pipe_ = fds[0];
}

// An import abandoned midway is killed and then reaped, leaving no zombie. Once reaped, the pid
// may belong to another process, so it must not be signalled.
ImportChild::~ImportChild()
{
    if (pipe_ >= 0) ::close(pipe_);
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ImportChild::next(Frame& frame)
{
    char head[9];
    if (!readFully(pipe_, head, sizeof head)) return false;
    std::uint64_t length = 0;
    std::memcpy(&length, head + 1, sizeof length);
    frame.type = static_cast<FrameType>(head[0]);
    frame.payload.resize(length);
    // A child that dies in the middle of a frame also gives false, with the payload incomplete;
    // the frame counts only when true is returned.
    return readFully(pipe_, frame.payload.data(), length);
}

// Blocks until the child has ended. A child can be waited for only once, so the status is kept and
// later calls answer from it.
std::string ImportChild::abnormalEnd()
{
    if (!reaped_) {
        rusage usage{};
        while (::wait4(pid_, &status_, 0, &usage) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        peakRssKb_ = usage.ru_maxrss;
    }
    if (WIFSIGNALED(status_)) {
        const int signal = WTERMSIG(status_);
        return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    }
    // A failed import also exits with 0, since runChild() reports it in an Error frame; it
    // therefore gives an empty string here.
    if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0) return "exit code " + std::to_string(WEXITSTATUS(status_));
    return {};
}

ImportFigures ImportChild::decodeFigures(const std::string& payload)
{
    ImportFigures f;
    std::size_t at = 0;
    f.faceCount = take<std::int32_t>(payload, at);
    f.elapsedMs = take<double>(payload, at);
    f.runawayMeshers = take<std::int32_t>(payload, at);
    f.forcedDeflection = take<double>(payload, at);
    f.rootCap = take<double>(payload, at);
    // The position can lie past the end after a short payload, and substr() would then throw.
    if (at < payload.size()) f.metadata = payload.substr(at);
    return f;
}
