/*
 * Checks exactly what each log sink receives when text passes through the tee, then the helpers
 * that print progress bars and file banners. Text written to a hub's stream reaches an in-memory
 * console, an in-memory file and a line ring, and each is compared as a whole string with its time
 * stamps masked. Helpers that print to std::cerr are tested by pointing std::cerr at such a hub.
 * The open-progress flag is a global shared by all of this, so building a hub clears it.
 */
#include "log/log.h"
#include "log/log_internal.h"

#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>

namespace {

std::string unstamped(const std::string& text)
{
    // Matches a stamp anywhere in the text, so a stamp wrongly inserted mid-line still shows up as
    // an extra [T].
    static const std::regex stamp(R"(\[\d\d:\d\d:\d\d\])");
    return std::regex_replace(text, stamp, "[T]");
}

// A hub over in-memory targets, written through its own unit-buffered stream.
struct Hub {
    // Declaration order matters: the tee is given the two buffers and the ring, and the stream is
    // given the tee, so each must exist before its user and outlive it.
    std::stringbuf console;
    std::stringbuf file;
    LogRing ring{kLogRingCapacity};
    TeeStreambuf hub{&console, &file, ring};
    std::ostream out{&hub};

    Hub()
    {
        // The flag outlives any one hub; left true by an earlier test, it would make this hub's
        // first line look like an interruption of a progress line.
        progressLineOpen = false;
        // Flushes after every insertion, so a line built from several << reaches the hub in
        // pieces.
        out.setf(std::ios::unitbuf);
    }
    std::string consoleText() const { return unstamped(console.str()); }
    std::string fileText() const { return unstamped(file.str()); }
    std::string ringText() const { return unstamped(ring.tail(0)); }
};

// Routes std::cerr through a hub for the console helpers, restoring it afterwards.
struct CerrCapture : Hub {
    // rdbuf returns the previous buffer while installing the new one. The Hub base is already
    // built here, and the destructor body restores std::cerr before that base is destroyed.
    std::streambuf* saved = std::cerr.rdbuf(&hub);
    ~CerrCapture() { std::cerr.rdbuf(saved); }
};

std::size_t count(const std::string& haystack, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

std::size_t codePoints(const std::string& s)
{
    // Skips UTF-8 continuation bytes (10xxxxxx), so a three-byte bar cell counts as one.
    std::size_t n = 0;
    for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

} // namespace

// A file that stops taking bytes (a full disk): said once on the console, the rest goes on.
TEST(LogHub, FullDiskIsReportedOnceAndLoggingGoesOn)
{
    // Fails through overflow, xsputn and sync alike, so the failure is met whichever way the hub
    // writes.
    struct FullFile : std::streambuf {
        int_type overflow(int_type) override { return traits_type::eof(); }
        std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
        int sync() override { return -1; }
    } full;
    std::stringbuf console;
    LogRing ring{kLogRingCapacity};
    TeeStreambuf hub{&console, &full, ring};
    std::ostream out{&hub};
    out.setf(std::ios::unitbuf);
    out << "one\n";
    out << "two\n";
    const std::string shown = unstamped(console.str());
    EXPECT_EQ(shown, "[T]one\n[T][WARN] The log file cannot be written (disk full?); the console and GET /log go on.\n"
                     "[T]two\n");
    // The warning is for the console only; the ring keeps just the ordinary lines.
    EXPECT_EQ(ring.tail(0).find("WARN"), std::string::npos);
    EXPECT_NE(ring.tail(0).find("two"), std::string::npos);
}

TEST(LogHub, ColourCodesStayOnConsoleOnly)
{
    Hub h;
    h.out << "\x1b[96m" << "[INFO]" << "\x1b[0m" << " word\n";
    EXPECT_EQ(h.consoleText(), "[T]\x1b[96m[INFO]\x1b[0m word\n");
    EXPECT_EQ(h.fileText(), "[T][INFO] word\n");
    EXPECT_EQ(h.ringText(), "[T][INFO] word\n");
}

TEST(LogHub, ProgressRedrawsInPlaceOnConsoleAndAsLinesInFile)
{
    Hub h;
    h.out << "\rA";
    h.out << "\rB";
    h.out << "\n";
    EXPECT_EQ(h.consoleText(), "\rA\rB\n");
    // Each carriage return becomes a newline plus a stamp in the file, hence the leading blank
    // line.
    EXPECT_EQ(h.fileText(), "\n[T]A\n[T]B\n");
    EXPECT_EQ(h.ringText(), "");
    EXPECT_FALSE(progressLineOpen);
}

TEST(LogHub, OrdinaryLineAfterProgressStartsOnFreshLine)
{
    Hub h;
    h.out << "\rA";
    h.out << "next\n";
    // The hub adds the newline after A itself; otherwise the ordinary line would run on from the
    // progress text.
    EXPECT_EQ(h.consoleText(), "\rA\n[T]next\n");
    EXPECT_EQ(h.fileText(), "\n[T]A\n[T]next\n");
    EXPECT_EQ(h.ringText(), "[T]next\n");
}

TEST(LogHub, LogOnlyLinesSkipConsole)
{
    Hub h;
    h.out << std::string(1, kLogOnlyMarker) + "detail\n";
    EXPECT_EQ(h.consoleText(), "");
    EXPECT_EQ(h.fileText(), "[T]detail\n");
    EXPECT_EQ(h.ringText(), "[T]detail\n");
}

TEST(LogHub, LogOnlyLineDuringProgressGetsItsOwnStampedLine)
{
    Hub h;
    h.out << "\rA";
    h.out << std::string(1, kLogOnlyMarker) + "detail\n";
    h.out << "\rB";
    h.out << "\n";
    EXPECT_EQ(h.consoleText(), "\rA\rB\n");
    // The detail line first ends A's line, then ends itself; B's carriage return adds another
    // newline, which leaves the blank line.
    EXPECT_EQ(h.fileText(), "\n[T]A\n[T]detail\n\n[T]B\n");
    EXPECT_EQ(h.ringText(), "[T]detail\n");
}

TEST(LogHub, CarriageReturnInsideLineDroppedOnlyInRing)
{
    Hub h;
    h.out << "a\rb\n";
    EXPECT_EQ(h.consoleText(), "[T]a\rb\n");
    EXPECT_EQ(h.fileText(), "[T]a\rb\n");
    EXPECT_EQ(h.ringText(), "[T]ab\n");
}

// Line and paragraph separators (and NEL) from a name break no line in any sink.
TEST(LogHub, UnicodeLineSeparatorsBecomeSpacesInEverySink)
{
    Hub h;
    // U+200E shares its first two UTF-8 bytes (E2 80) with U+2028 and U+2029, so its survival
    // shows that the third byte is checked too.
    h.out << "[COLOR] \"a\u2028b\u2029c\u0085d\u200Ee\"\n";
    h.out << std::string(1, kLogOnlyMarker) + "x\u2028y\n";
    EXPECT_EQ(h.consoleText(), "[T][COLOR] \"a b c d\u200Ee\"\n");
    EXPECT_EQ(h.fileText(), "[T][COLOR] \"a b c d\u200Ee\"\n[T]x y\n");
    EXPECT_EQ(h.ringText(), h.fileText());
}

TEST(LogHub, NumbersWrittenCharacterByCharacterStayOnOneLine)
{
    Hub h;
    h.out << "count=" << 1234 << " ratio=" << 0.5 << "\n";
    EXPECT_EQ(h.fileText(), "[T]count=1234 ratio=0.5\n");
}

TEST(LogRing, KeepsNewestLinesAndPendingPartialLine)
{
    LogRing ring(kLogRingCapacity);
    for (int i = 0; i <= 20000; ++i) ring.append("line " + std::to_string(i) + "\n");
    const std::string all = ring.tail(0);
    EXPECT_EQ(count(all, "\n"), 20000u);
    EXPECT_EQ(all.substr(0, 7), "line 1\n");
    EXPECT_EQ(ring.tail(2), "line 19999\nline 20000\n");
    EXPECT_EQ(ring.tail(50000), all);
    ring.append("partial");
    // The unfinished line comes on top of the number asked for, and is given a newline.
    EXPECT_EQ(ring.tail(1), "line 20000\npartial\n");
}

TEST(ProgressLine, BarCellsRoundHalfUpAndClamp)
{
    struct Row { double fraction; std::size_t filled; };
    // With 24 cells, 0.02 gives 0.48 and rounds to 0, while 0.021 gives 0.504 and rounds to 1; 1.7
    // and -0.3 are clamped to a full and an empty bar.
    const Row rows[] = {{0.5, 12}, {0.02, 0}, {0.021, 1}, {1.7, 24}, {-0.3, 0}};
    for (const Row& row : rows) {
        CerrCapture c;
        printProgress("TEST", row.fraction, "x");
        const std::string line = c.console.str();
        EXPECT_EQ(count(line, "\u2588"), row.filled) << row.fraction;
        EXPECT_EQ(count(line, "\u2588") + count(line, "\u2591"), 24u) << row.fraction;
        endProgressLine();
    }
}

TEST(ProgressLine, LongLineCutShortLinePaddedToPreviousWidth)
{
    CerrCapture c;
    printProgress("TAG", 0.5, std::string(100, 'x'));
    std::string first = c.console.str();
    ASSERT_EQ(first[0], '\r');
    first.erase(0, 1);
    EXPECT_EQ(codePoints(first), 78u);
    EXPECT_EQ(first.substr(first.size() - 3), "...");

    printProgress("TAG", 0.5, "short");
    const std::string second = c.console.str().substr(c.console.str().rfind('\r') + 1);
    // Spaces pad the short text to the previous 78 columns, wiping what the longer line left on
    // screen.
    EXPECT_EQ(codePoints(second), 78u);
    EXPECT_EQ(second.back(), ' ');

    endProgressLine();
    EXPECT_FALSE(progressLineOpen);
    printProgress("TAG", 0.5, "short");
    const std::string third = c.console.str().substr(c.console.str().rfind('\r') + 1);
    // Ending the line also forgets its width, so the same short text now gets no padding.
    EXPECT_NE(third.back(), ' ');
    endProgressLine();
}

TEST(ProgressLine, EndWithoutOpenLineWritesNothing)
{
    CerrCapture c;
    endProgressLine();
    EXPECT_EQ(c.console.str(), "");
}

TEST(StepFileName, ReadsNameAndOriginatingSystem)
{
    struct Row { std::string body; std::string name; std::string origin; };
    const std::string prefix = "ISO-10303-21;\nHEADER;\n";
    // The origin is the sixth field, a parenthesised list counting as one. Directories are cut at
    // either kind of slash, a doubled quote yields one, and 200 characters become 117 plus three
    // dots, 120 in all. In the last row \S\_ adds 0x80 to the underscore's 0x5F, giving 0xDF, the
    // sharp s.
    const Row rows[] = {
        {prefix + "FILE_NAME('C:\\\\parts\\\\bracket.stp','2024',('me'),('org'),'pp','CAD 9','');",
         "bracket.stp", "CAD 9"},
        {prefix + "FILE_NAME('/home/a/b.step','t');", "b.step", ""},
        {prefix + "FILE_NAME(/* c */ 'it''s.stp',('x','y'));", "it's.stp", ""},
        {prefix + "FILE_SCHEMA(('X'));", "", ""},
        {"FILE_NA", "", ""},
        {prefix + "FILE_NAME('" + std::string(200, 'n') + "');", std::string(117, 'n') + "...", ""},
        // Escaped names are shown as the writer meant them.
        {prefix + "FILE_NAME ('Geh\\X2\\00E4\\X0\\use.stp','t',('a'),('o'),'pp','Sys \\S\\_ \\X\\E9');",
         "Geh\xc3\xa4use.stp", "Sys \xc3\x9f \xc3\xa9"},
    };
    for (const Row& row : rows) {
        const StepFileName f = readStepFileName(row.body);
        EXPECT_EQ(f.name, row.name) << row.body;
        EXPECT_EQ(f.originatingSystem, row.origin) << row.body;
    }
}

TEST(StepFileName, HeaderBeyondScanLimitIsNotRead)
{
    // The padding puts the entity's first byte at offset 65536.
    const std::string body = std::string(65536, ' ') + "FILE_NAME('late.stp');";
    EXPECT_EQ(readStepFileName(body).name, "");
}

TEST(ConsoleText, CleanTextAndByteSizes)
{
    // The literals are split because a hex escape would otherwise swallow the following b or c as
    // another digit.
    EXPECT_EQ(cleanText("a\x01" "b\x7f" "c", 10), "abc");
    // The limit includes the dots: two characters and three dots make 5.
    EXPECT_EQ(cleanText("abcdefgh", 5), "ab...");
    EXPECT_EQ(formatByteSize(1023), "1023 B");
    EXPECT_EQ(formatByteSize(1024), "1.0 KB");
    EXPECT_EQ(formatByteSize(1048576), "1.0 MB");
    EXPECT_EQ(formatByteSize(1073741824), "1.00 GB");
}

TEST(FileBanner, PlainWithoutColours)
{
    consoleColors = false;
    CerrCapture c;
    printFileBanner("ISO-10303-21;HEADER;FILE_NAME('a.stp','','','','','Sys','');", "/step");
    EXPECT_EQ(c.consoleText(), "[T][FILE] a.stp  60 B  |  Sys  |  /step\n");
    // Nested captures unwind in reverse: d gives std::cerr back to c's hub, then c restores the
    // original buffer.
    CerrCapture d;
    printFileBanner("tiny", "/stepstream");
    EXPECT_EQ(d.consoleText(), "[T][FILE] (no name in STEP header)  4 B  |  /stepstream\n");
}
