/*
 * Checks the batch runner from the outside: items bump counters or record their index while
 * progress callbacks log what they are told, and the assertions compare these records once the
 * batch has returned. Progress text is read back by putting a capturing stream buffer under
 * std::cerr for the lifetime of one object, then splitting the captured bytes into redraws and
 * percentages. Error handling is covered in both modes: the pool finishes all items before
 * raising, while the inline mode stops at the failing one.
 */
#include "common/batch_runner.h"
#include "common/common.h"

#include "log/log.h"
#include "log/log_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <utility>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Console lines of a batch, captured through a hub so progress redraws can be read back.
struct ProgressCapture {
    std::stringbuf console;
    LogRing ring{100};
    TeeStreambuf hub{&console, nullptr, ring};
    // rdbuf installs the hub and returns the previous buffer in one step. Members initialise in
    // declaration order, so this one must stay below console, ring and hub.
    std::streambuf* saved = std::cerr.rdbuf(&hub);
    ProgressCapture() { progressLineOpen = false; }
    ~ProgressCapture()
    {
        // Runs while the hub is still installed, so whatever it prints lands in the capture. The
        // old buffer must be back before the members die, or std::cerr would point at a destroyed
        // hub.
        endProgressLine();
        std::cerr.rdbuf(saved);
    }
    // The text of each progress redraw, in order.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::stringstream all(console.str());
        std::string piece;
        // Redraws are separated by carriage returns. A piece of only blanks or newlines is kept as
        // an empty string, because npos + 1 wraps to 0, so it still counts in size().
        while (std::getline(all, piece, '\r'))
            if (!piece.empty()) out.push_back(piece.substr(0, piece.find_last_not_of(" \n") + 1));
        return out;
    }
};

std::vector<int> percentages(const std::vector<std::string>& lines)
{
    // Takes the number right after the bar's closing bracket: "] 100%" yields 100. Lines without
    // that form are skipped, so the result can be shorter than the input.
    static const std::regex pct(R"(\] (\d+)%)");
    std::vector<int> out;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, pct)) out.push_back(std::stoi(m[1]));
    }
    return out;
}

} // namespace

TEST(BatchRunner, RunsEveryItemOnceAndTellsIncreasingProgress)
{
    // Large batches are claimed in runs of items and told by the step their count reaches.
    for (const std::uint64_t n : {1u, 3u, 200u, 1000u, 300001u}) {
        std::vector<std::atomic<int>> runs(n);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
        // Reaches 2 if two progress calls overlap; told has no lock of its own and relies on them
        // not doing so.
        std::atomic<int> inside{0};
        runParallelBatch(
            n, [&](std::uint64_t i) { ++runs[i]; },
            BatchOptions{[&](std::uint64_t done, std::uint64_t total) {
                EXPECT_EQ(++inside, 1) << "progress calls overlap";
                told.emplace_back(done, total);
                --inside;
            }});
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;

        ASSERT_GE(told.size(), 2u) << n;
        EXPECT_EQ(told.front(), std::make_pair(std::uint64_t{0}, n)); // the start
        EXPECT_EQ(told.back(), std::make_pair(n, n));
        // The start call plus at most one for each whole percent from 1 to 100.
        EXPECT_LE(told.size(), 101u);
        for (std::size_t k = 1; k < told.size(); ++k) EXPECT_LT(told[k - 1].first, told[k].first) << n;
        const auto percent = [n](std::uint64_t d) { return std::uint64_t(double(d) * 100.0 / double(n)); };
        // Starts at the second pair, since the first count after the start may still be at 0%. For
        // n = 300001, 3000 done truncates to 0 and 3001 to 1.
        for (std::size_t k = 2; k < told.size(); ++k)
            EXPECT_LT(percent(told[k - 1].first), percent(told[k].first)) << n << " told twice in one step";
    }
}

TEST(BatchRunner, ProgressLineForms)
{
    for (const std::uint64_t n : {3u, 1000u}) {
        ProgressCapture capture;
        runParallelBatch(n, [](std::uint64_t) {}, BatchOptions{batchProgressLine("SMOOTH")});
        const std::vector<int> shown = percentages(capture.lines());
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), 100) << n;
        for (std::size_t k = 1; k < shown.size(); ++k) EXPECT_LT(shown[k - 1], shown[k]) << n;
    }
    std::atomic<std::uint32_t> repaired{0};
    {
        ProgressCapture capture;
        runParallelBatch(1, [](std::uint64_t) {}, BatchOptions{batchProgressLine("CSGTREE", " leaves")});
        EXPECT_NE(capture.lines().back().find("CSGTREE ["), std::string::npos);
        EXPECT_NE(capture.lines().back().find("] 100%  (1/1 leaves)"), std::string::npos);
    }
    {
        ProgressCapture capture;
        // The items raise the same counter the progress line reads, so the last redraw ends in
        // R:2.
        runParallelBatch(2, [&](std::uint64_t) { ++repaired; }, BatchOptions{batchProgressLine("REPAIR", {}, &repaired)});
        const std::string last = capture.lines().back();
        EXPECT_EQ(last.substr(last.find("] ") + 2), "100%  (2/2)  R:2");
    }
    {
        // Without a tag it only ends the open line as the batch starts.
        ProgressCapture capture;
        printProgress("PARSING", 0.5, "50%");
        runParallelBatch(4, [](std::uint64_t) {}, BatchOptions{batchProgressLine()});
        EXPECT_EQ(capture.lines().size(), 1u);
        // Checked while the capture is alive, so the newline comes from the batch and not from the
        // destructor.
        EXPECT_EQ(capture.console.str().back(), '\n');
    }
}

TEST(BatchRunner, FirstErrorRaisedAfterAllItemsRan)
{
    std::atomic<int> ran{0};
    EXPECT_THROW(runParallelBatch(50,
                                  [&](std::uint64_t i) {
                                      ++ran;
                                      if (i == 7) throw std::runtime_error("item 7");
                                  }),
                 std::runtime_error);
    // Item 7's failure must not keep the other 49 from running.
    EXPECT_EQ(ran.load(), 50);

    // Only one error surfaces even when several items fail, whatever their type.
    int raised = 0;
    try {
        runParallelBatch(20, [](std::uint64_t i) {
            // Ten items throw a plain int, which a handler for std::exception alone would miss.
            if (i % 2) throw static_cast<int>(i);
        });
    } catch (int) {
        ++raised;
    }
    EXPECT_EQ(raised, 1);
}

TEST(BatchRunner, WorkerCount)
{
    // A core count of 0 is expected to give 4 workers.
    const unsigned hw = usableCores() == 0 ? 4 : usableCores();
    EXPECT_EQ(batchWorkerCount(1), 1u);
    EXPECT_EQ(batchWorkerCount(1000), hw);
    EXPECT_EQ(batchWorkerCount(1000, 1), 1u);
    EXPECT_EQ(batchWorkerCount(0), 0u);
}

TEST(BatchRunner, InlineModeRunsOnCallerInOrderAndStopsAtFirstError)
{
    BatchOptions options;
    options.threadLimit = 1;
    options.inlineWhenSingleThread = true;
    const auto caller = std::this_thread::get_id();
    // Needs no lock, as every item is expected on the calling thread.
    std::vector<std::uint64_t> order;
    EXPECT_THROW(runParallelBatch(5,
                                  [&](std::uint64_t i) {
                                      EXPECT_EQ(std::this_thread::get_id(), caller);
                                      order.push_back(i);
                                      if (i == 2) throw std::runtime_error("stop");
                                  },
                                  options),
                 std::runtime_error);
    // Items 3 and 4 never start, unlike in the pool.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_NO_THROW(runParallelBatch(0, [](std::uint64_t) { FAIL(); }, options));
}
