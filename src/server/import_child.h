// STEP imports run in a child process forked for the request, so that a crash inside the
// geometry toolkit ends that request, not the server. The child does the import only;
// the server process keeps every socket write and every console line: the child sends
// its log pieces, mesh records, final figures and result back through a pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// What the child reports at the end of an import, successful or not.
struct ImportFigures {
    std::int32_t faceCount = 0;
    double elapsedMs = 0;
    std::int32_t runawayMeshers = 0; // process total, as the child saw it at the end
    double forcedDeflection = -1;
    double rootCap = 1;
    std::string metadata;
};

class ImportChild {
public:
    enum class FrameType : char {
        Log = 'L',      // one insertion into the error stream
        Mesh = 'M',     // one stream record (streaming imports)
        Figures = 'S',  // ImportFigures, always before Document or Error
        Document = 'D', // the TMSH1 document (whole-document imports)
        Error = 'E',    // first byte '1': std::exception with message; '0': anything else
    };
    struct Frame {
        FrameType type;
        std::string payload;
    };

    // Forks the child, which imports `body` and exits. Throws when no process can start.
    ImportChild(const std::string& body, double deflection, bool streaming);
    ~ImportChild();
    ImportChild(const ImportChild&) = delete;
    ImportChild& operator=(const ImportChild&) = delete;

    // The next frame; false once the child has closed the pipe.
    bool next(Frame& frame);
    // After next() returned false: empty when the child exited normally, otherwise how it
    // ended ("signal 11 (Segmentation fault)").
    std::string abnormalEnd();
    // Peak resident memory of the finished child, in KiB (after abnormalEnd()).
    long peakRssKb() const { return peakRssKb_; }

    static ImportFigures decodeFigures(const std::string& payload);

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    long peakRssKb_ = 0;
};
