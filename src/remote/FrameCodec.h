#pragma once
// The frames of the connection between two copies of the program. A frame is a signed 32-bit
// big-endian total length (8 plus the payload), a signed 32-bit big-endian message id and the
// payload; nothing else travels, frames follow each other back to back. The reader side keeps the
// received bytes and cuts them into frames as they complete, wherever the reads happened to end.
// The payload of a large frame (a disk read's reply) is received straight into a string of its
// own once its head is in, so that it is not copied out of the received bytes again.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class FrameCodec {
public:
    static constexpr int32_t kHeadSize = 8;
    // No message of the protocol comes near this; a longer frame is a damaged or hostile stream.
    static constexpr int32_t kMaxPayload = 64 * 1024 * 1024;

    enum class Cut {
        Incomplete, // more bytes are needed
        Complete,   // id and payload hold the next message
        Damaged     // the length field is shorter than the head or longer than the cap
    };

    // The head of the frame of one message whose payload has that many bytes; the payload follows it.
    static std::string WriteHead(int32_t id, size_t payloadSize);
    // The whole frame of one message.
    static std::string Write(int32_t id, std::string_view payload);

    // Received bytes, in the order they arrived.
    void Append(std::string_view bytes);
    // Room for up to size received bytes, for a reader that fills it in place; Commit then keeps
    // the count of bytes it filled in. The room can be smaller than asked for (never empty): the
    // room in a large payload ends where the payload does.
    std::span<char> Reserve(size_t size);
    void Commit(size_t filled);
    // Takes the next complete frame. After Damaged nothing more is read until Clear. The string
    // passed in may be kept for the room of a later large payload (its capacity is reused).
    Cut Next(int32_t& id, std::string& payload);
    // Forgets every byte received.
    void Clear();
    size_t PendingBytes() const { return buffer.size() - head + (inPlace ? kHeadSize + large.size() : 0); }

    // A payload from this size on is received in place.
    static constexpr size_t kInPlaceBytes = 64 * 1024;

private:
    // Moves a large frame whose head is in, but not all of its payload, out of the buffer.
    void startInPlace();

    std::string buffer; // received bytes; those before head are already cut off
    size_t head = 0;
    bool damaged = false;
    size_t reserved = 0;
    bool inPlace = false; // a large frame comes first, its payload in large
    int32_t largeId = 0;
    size_t largeSize = 0;
    std::string large;
    bool reservedInLarge = false;
};
