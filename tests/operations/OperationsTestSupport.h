#pragma once
// A progress sink and a processor that record what a block iterator tells them, for the tests of
// the long block operations.

#include "TestSupport.h"
#include "core/ProgressReports.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "operations/BlockIteratorProcessing.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace OperationsTest {

// n bytes that differ from seed to seed.
inline std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = char(gen() & 0xff);
    return bytes;
}

// An image file as a container of blockSize-byte blocks; writable when asked (journaled writes
// then keep their journal in the test's configuration folder). None when it does not open.
inline std::shared_ptr<Container> ImageContainer(const std::filesystem::path& file, int32_t blockSize, bool writable)
{
    auto disk = std::make_shared<LocalFile>(file, false, blockSize);
    const TestSupport::TestsOwnUse own; // the test's set-up
    if (!disk->Open() || (writable && !disk->EnableWriting()))
        return nullptr;
    return std::make_shared<Container>(disk, blockSize);
}

class RecordingProgress : public ProgressReports {
public:
    struct Report {
        int64_t block = 0;
        double done = 0;
        bool finished = false;
        std::string message;
    };

    bool IsClosing() override { return closed; }
    bool SetProgress(double, double done, int32_t, int64_t block, bool finished, const std::string& message,
                     bool) override
    {
        reports.push_back({block, done, finished, message});
        if (finished)
            closed = true;
        if (abortAtReport && reports.size() > *abortAtReport)
            stopped = true;
        return !closed && !stopped;
    }
    bool WasStopped() override { return stopped; }

    // The block numbers of the reports before the last one.
    std::vector<int64_t> Blocks() const
    {
        std::vector<int64_t> blocks;
        for (const Report& r : reports)
            if (!r.finished)
                blocks.push_back(r.block);
        return blocks;
    }

    std::vector<Report> reports;
    // Reports after this many answer false, as after Abort.
    std::optional<size_t> abortAtReport;
    bool closed = false;
    bool stopped = false;
};

class RecordingProcessor : public BlockIteratorProcessing {
public:
    struct Check {
        int64_t first;
        int64_t count;
        bool operator==(const Check&) const = default;
    };

    void CheckBlock(const std::shared_ptr<Container>&, int64_t firstBlock, int64_t blockCount,
                    const std::shared_ptr<DataCache>& data, bool isForward, bool& stop) override
    {
        if (throwAtBlock && *throwAtBlock == firstBlock)
            throw RuntimeException("processor failed at " + std::to_string(firstBlock));
        checks.push_back({firstBlock, blockCount});
        forward = isForward;
        if (data && data->Size() > 0)
            firstBytes.push_back(data->Data()[0]);
        stop = stopAtBlock && *stopAtBlock == firstBlock;
    }
    void ScanFinished(const std::shared_ptr<Container>&, int64_t block, bool wasAborted) override
    {
        ++finishedCalls;
        lastBlock = block;
        aborted = wasAborted;
    }
    int32_t BlocksPerChunk() override { return wish; }

    std::vector<Check> checks;
    std::vector<uint8_t> firstBytes;
    bool forward = true;
    int finishedCalls = 0;
    int64_t lastBlock = -99;
    bool aborted = false;
    int32_t wish = 0;
    std::optional<int64_t> throwAtBlock;
    std::optional<int64_t> stopAtBlock;
};

// The checks a walk makes when the chunk [first, first + count) is read one block at a time,
// leaving out the bad block, in the walk's direction.
inline std::vector<RecordingProcessor::Check> OneByOne(int64_t first, int64_t count, int64_t bad, bool forward)
{
    std::vector<RecordingProcessor::Check> checks;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t b = forward ? first + i : first + count - 1 - i;
        if (b != bad)
            checks.push_back({b, 1});
    }
    return checks;
}

} // namespace OperationsTest
