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
    std::memcpy(Reserve(bytes.size()), bytes.data(), bytes.size());
    Commit(bytes.size());
}

char* FrameCodec::Reserve(size_t size)
{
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
    return buffer.data() + buffer.size() - size;
}

void FrameCodec::Commit(size_t filled)
{
    buffer.resize(buffer.size() - reserved + std::min(filled, reserved));
    reserved = 0;
}

FrameCodec::Cut FrameCodec::Next(int32_t& id, std::string& payload)
{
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
}
