#include "remote/FrameCodec.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

namespace {

// The length and id fields of a head.
std::pair<int32_t, int32_t> Fields(std::string_view head)
{
    const MemoryBlock fields(head.data(), FrameCodec::kHeadSize, false);
    return {fields.Int32(0), fields.Int32(4)};
}

bool LengthValid(int32_t length)
{
    return length >= FrameCodec::kHeadSize && length - FrameCodec::kHeadSize <= FrameCodec::kMaxPayload;
}

} // namespace

bool FrameCodec::landingMatches(int32_t id, size_t payloadSize) const
{
    return landing.set && !landing.taken && id == landing.id &&
           payloadSize == landing.text.size() + landing.room.size();
}

void FrameCodec::placeNextFrame()
{
    if (damaged || landing.taken)
        return;
    if (inPlace) {
        // A large payload already under way lands once its text is in, when it is the landing's.
        if (landingMatches(largeId, largeSize) && largeFilled >= landing.text.size() &&
            std::string_view(large).substr(0, landing.text.size()) == landing.text) {
            const size_t landed = largeFilled - landing.text.size();
            std::memcpy(landing.room.data(), large.data() + landing.text.size(), landed);
            landing.filled = landed;
            landing.taken = true;
            inPlace = false;
        }
        return;
    }
    const std::string_view pending = pendingBytes();
    if (pending.size() < size_t(kHeadSize))
        return;
    const auto [length, id] = Fields(pending);
    if (!LengthValid(length))
        return; // a damaged length is left for Next to report
    const size_t payloadSize = size_t(length - kHeadSize);
    if (landingMatches(id, payloadSize)) {
        const size_t textEnd = size_t(kHeadSize) + landing.text.size();
        if (pending.size() < textEnd)
            return; // Reserve asks for the rest of the text first
        if (pending.substr(kHeadSize, landing.text.size()) == landing.text) {
            const size_t landed = std::min(pending.size() - textEnd, landing.room.size());
            std::memcpy(landing.room.data(), pending.data() + textEnd, landed);
            landing.filled = landed;
            landing.taken = true;
            head += textEnd + landed;
            return;
        }
    }
    if (payloadSize < kInPlaceBytes || pending.size() >= size_t(length))
        return;
    inPlace = true;
    largeId = id;
    largeSize = payloadSize;
    startLarge(pending.substr(kHeadSize));
    head = end;
}

void FrameCodec::startLarge(std::string_view first)
{
    // The room is written as the bytes arrive (Reserve), not as the head claims: a peer that sends
    // a head alone holds no more memory than it sent. A string kept from an earlier payload lends
    // its capacity.
    large.assign(first);
    largeFilled = first.size();
}

std::string_view FrameCodec::pendingBytes() const
{
    return std::string_view(buffer.data() + head, end - head);
}

size_t FrameCodec::textMissing() const
{
    if (!landing.set || landing.taken)
        return 0;
    if (inPlace)
        return landingMatches(largeId, largeSize) && largeFilled < landing.text.size()
                   ? landing.text.size() - largeFilled
                   : 0;
    const std::string_view pending = pendingBytes();
    if (pending.size() < size_t(kHeadSize))
        return 0;
    const auto [length, id] = Fields(pending);
    if (!LengthValid(length) || !landingMatches(id, size_t(length - kHeadSize)))
        return 0;
    const size_t textEnd = size_t(kHeadSize) + landing.text.size();
    return pending.size() < textEnd ? textEnd - pending.size() : 0;
}

std::span<char> FrameCodec::Reserve(size_t size)
{
    placeNextFrame();
    if (landing.taken && landing.filled < landing.room.size()) {
        reservedIn = Room::Landing;
        reserved = std::min(size, landing.room.size() - landing.filled);
        return landing.room.subspan(landing.filled, reserved);
    }
    const size_t missingText = textMissing();
    if (inPlace && largeFilled < largeSize) {
        reservedIn = Room::Large;
        // The payload's room is claimed whole but written only as its bytes come, a step at a
        // time: the system gives memory a page when it is first written, so a head alone, or a
        // head and a little, holds no more than was sent. A string kept from an earlier payload
        // already has the room.
        if (large.capacity() < largeSize)
            large.reserve(largeSize);
        reserved = std::min({size, largeSize - largeFilled, kLargeStepBytes});
        if (missingText > 0)
            reserved = std::min(reserved, missingText);
        if (large.size() < largeFilled + reserved)
            large.resize(largeFilled + reserved);
        return {large.data() + largeFilled, reserved};
    }
    // The consumed head is cut off only now and then, so that a run of small frames costs no copies.
    if (head == end) {
        end = 0;
        head = 0;
    } else if (head > end / 2) {
        std::memmove(buffer.data(), buffer.data() + head, end - head);
        end -= head;
        head = 0;
    }
    size = std::min(size, kBufferedReadBytes);
    const size_t pending = end - head;
    if (((landing.set && !landing.taken) || headFirst) && pending < size_t(kHeadSize))
        size = std::min(size, size_t(kHeadSize) - pending);
    else if (missingText > 0)
        size = std::min(size, missingText);
    reservedIn = Room::Buffer;
    reserved = size;
    if (buffer.size() < end + size)
        buffer.resize(end + size); // the room is kept: bytes about to be overwritten are not cleared again
    return {buffer.data() + end, size};
}

void FrameCodec::Commit(size_t filled)
{
    filled = std::min(filled, reserved);
    switch (reservedIn) {
    case Room::Landing:
        landing.filled += filled;
        break;
    case Room::Large:
        largeFilled += filled;
        break;
    case Room::Buffer:
        end += filled;
        break;
    }
    reserved = 0;
}

FrameCodec::Cut FrameCodec::Next(int32_t& id, std::string& payload)
{
    placeNextFrame();
    if (landing.taken) {
        if (landing.filled < landing.room.size())
            return Cut::Incomplete;
        id = landing.id;
        payload.assign(landing.text);
        landing = {};
        return Cut::Landed;
    }
    if (inPlace) {
        if (largeFilled < largeSize)
            return Cut::Incomplete;
        id = largeId;
        payload.swap(large); // its old bytes stay in large, to be overwritten by the next large payload
        inPlace = false;
        return Cut::Complete;
    }
    if (damaged)
        return Cut::Damaged;
    const std::string_view pending = pendingBytes();
    if (pending.size() < 4)
        return Cut::Incomplete;
    const MemoryBlock fields(pending.data(), std::min<size_t>(pending.size(), kHeadSize), false);
    const int32_t length = fields.Int32(0);
    if (!LengthValid(length)) {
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
    end = 0;
    head = 0;
    damaged = false;
    inPlace = false;
    largeFilled = 0;
    landing = {};
    // What a connection's frames needed is let go with it.
    std::string().swap(large);
    std::string().swap(buffer);
}

size_t FrameCodec::PendingBytes() const
{
    return end - head + (inPlace ? kHeadSize + largeFilled : 0) +
           (landing.taken ? kHeadSize + landing.text.size() + landing.filled : 0);
}

bool FrameCodec::PendingId(int32_t& id) const
{
    if (landing.taken || inPlace) {
        id = landing.taken ? landing.id : largeId;
        return true;
    }
    const std::string_view pending = pendingBytes();
    if (pending.size() < size_t(kHeadSize))
        return false;
    id = Fields(pending).second;
    return true;
}

size_t FrameCodec::MissingBytes() const
{
    if (landing.taken)
        return landing.room.size() - landing.filled;
    if (inPlace)
        return largeSize - largeFilled;
    const std::string_view pending = pendingBytes();
    if (pending.size() < size_t(kHeadSize))
        return 0;
    const int32_t length = Fields(pending).first;
    return LengthValid(length) && pending.size() < size_t(length) ? size_t(length) - pending.size() : 0;
}

void FrameCodec::Land(int32_t id, std::string_view text, std::span<char> room)
{
    Unland();
    landing.set = true;
    landing.id = id;
    landing.text.assign(text);
    landing.room = room;
}

void FrameCodec::Unland()
{
    if (landing.taken) {
        inPlace = true;
        largeId = landing.id;
        largeSize = landing.text.size() + landing.room.size();
        startLarge(landing.text);
        large.append(landing.room.data(), landing.filled);
        largeFilled += landing.filled;
    }
    landing = {};
}
