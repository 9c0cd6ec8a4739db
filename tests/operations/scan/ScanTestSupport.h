#pragma once
// Running a scan processor on the block iterator to its end, and reading the log it wrote.

#include "../OperationsTestSupport.h"

#include "framework/Thread.h"
#include "operations/BlockIteratorTask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ScanTest {

inline std::vector<std::string> Lines(const std::filesystem::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs the scan of the range to its end (chunkBytes 0: the iterator's default chunk).
inline std::shared_ptr<BlockIteratorTask> RunScan(const std::shared_ptr<Container>& container, IntRange range,
                                                  std::shared_ptr<BlockIteratorProcessing> processor, bool forward,
                                                  int32_t chunkBytes = 0, bool stopOnReadError = false,
                                                  std::shared_ptr<ProgressReports> progress = nullptr)
{
    if (!progress)
        progress = std::make_shared<OperationsTest::RecordingProgress>();
    auto task = std::make_shared<BlockIteratorTask>(container, range, nullptr, progress, chunkBytes,
                                                    std::move(processor), stopOnReadError, forward);
    task->Start();
    EXPECT_TRUE(Thread::RunUntilIdle(60000)) << "the scan did not end";
    EXPECT_TRUE(task->HasFinished());
    return task;
}

} // namespace ScanTest
