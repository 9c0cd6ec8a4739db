#include "remote/FrameCodec.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"

#include <algorithm>
#include <cstring>

std::string FrameCodec::WriteHead(int32_t id, size_t payloadSize)
{
    Exceptions::Assert(payloadSize <= size_t(kMaxPayload), "message too long");
    MemoryBlock head(kHeadSize, false);
    head.SetInt32(0, int32_t(kHeadSize + payloadSize));
    head.SetInt32(4, id);
    return head.ToString();
}

std::string FrameCodec::Write(int32_t id, std::string_view payload)
{
    std::string frame = WriteHead(id, payload.size());
    frame.append(payload);
    return frame;
}

void FrameCodec::Append(std::string_view bytes)
{
    while (!bytes.empty()) {
        const std::span<char> room = Reserve(bytes.size());
        std::memcpy(room.data(), bytes.data(), room.size());
        Commit(room.size());
        bytes.remove_prefix(room.size());
    }
}

void FrameCodec::startInPlace()
{
    const std::string_view pending = std::string_view(buffer).substr(head);
    if (inPlace || damaged || pending.size() < size_t(kHeadSize))
        return;
    const MemoryBlock fields(pending.data(), kHeadSize, false);
    const int32_t length = fields.Int32(0);
    if (length < kHeadSize || length - kHeadSize > kMaxPayload || size_t(length - kHeadSize) < kInPlaceBytes ||
        pending.size() >= size_t(length))
        return; // a damaged length is left for Next to report
    inPlace = true;
    largeId = fields.Int32(4);
    largeSize = size_t(length - kHeadSize);
    large.reserve(largeSize); // no copies while it grows; only the bytes that come are touched
    large.assign(pending.substr(kHeadSize));
    head = buffer.size();
}

std::span<char> FrameCodec::Reserve(size_t size)
{
    startInPlace();
    reservedInLarge = inPlace && large.size() < largeSize;
    if (reservedInLarge) {
        reserved = std::min(size, largeSize - large.size());
        large.resize(large.size() + reserved);
        return {large.data() + large.size() - reserved, reserved};
    }
    // The consumed head is cut off only now and then, so that a run of small frames costs no copies.
    if (head == buffer.size()) {
        buffer.clear();
        head = 0;
    } else if (head > buffer.size() / 2) {
        buffer.erase(0, head);
        head = 0;
    }
    reserved = size;
    buffer.resize(buffer.size() + size);
    return {buffer.data() + buffer.size() - size, size};
}

void FrameCodec::Commit(size_t filled)
{
    std::string& target = reservedInLarge ? large : buffer;
    target.resize(target.size() - reserved + std::min(filled, reserved));
    reserved = 0;
}

FrameCodec::Cut FrameCodec::Next(int32_t& id, std::string& payload)
{
    if (inPlace) {
        if (large.size() < largeSize)
            return Cut::Incomplete;
        id = largeId;
        payload.swap(large);
        large.clear();
        inPlace = false;
        return Cut::Complete;
    }
    if (damaged)
        return Cut::Damaged;
    const std::string_view pending = std::string_view(buffer).substr(head);
    if (pending.size() < 4)
        return Cut::Incomplete;
    const MemoryBlock fields(pending.data(), std::min<size_t>(pending.size(), kHeadSize), false);
    const int32_t length = fields.Int32(0);
    if (length < kHeadSize || length - kHeadSize > kMaxPayload) {
        damaged = true;
        return Cut::Damaged;
    }
    if (pending.size() < size_t(length))
        return Cut::Incomplete;
    id = fields.Int32(4);
    payload.assign(pending.substr(kHeadSize, size_t(length - kHeadSize)));
    head += size_t(length);
    return Cut::Complete;
}

void FrameCodec::Clear()
{
    buffer.clear();
    head = 0;
    damaged = false;
    inPlace = false;
    large.clear();
}
