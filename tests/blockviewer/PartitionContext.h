#pragma once
// The "partition" view context the viewer tests open viewers with, with the properties that set
// the viewer's range.

#include "templates/scripts/ViewContext.h"

#include <cstdint>
#include <memory>
#include <optional>

inline std::shared_ptr<ViewContext> PartitionContext(std::optional<int64_t> start = std::nullopt,
                                                     std::optional<int64_t> count = std::nullopt,
                                                     std::shared_ptr<Container> container = nullptr)
{
    auto context = ViewContext::NewPartition(std::move(container));
    if (start)
        context->Props()["startBlk"] = *start;
    if (count)
        context->Props()["blkCount"] = *count;
    return context;
}
