#pragma once
// The frames of the connection between two copies of the program. A frame is a signed 32-bit
// big-endian total length (8 plus the payload), a signed 32-bit big-endian message id and the
// payload; nothing else travels, frames follow each other back to back. The id is the kind of
// message, or, for the reply to a tagged disk request, the request's tag (RemoteConnection). The reader side keeps the
// received bytes and cuts them into frames as they complete, wherever the reads happened to end.
// The payload of a large frame (a disk read's reply) is received straight into a string of its
// own once its head is in, so that it is not copied out of the received bytes again.
//
// A reader that knows what the next frame of an id will be (a disk read's reply: a short text,
// then the bytes asked for) can have its bytes received straight into their destination (Land):
// the frame is then cut as Landed, its payload the text alone. A frame of that id that is anything
// else is received as ever.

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
        Landed,     // id and payload hold the next message's text, its bytes are in the landing's room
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
    // room in a large payload or a landing ends where the payload does, the room for the bytes
    // between such payloads is at most kBufferedReadBytes, and while a landing waits for its
    // frame (or HeadFirst is set) no more is asked than the next frame's head and the landing's
    // text, so that the frame's bytes are not read before it is known where they go.
    std::span<char> Reserve(size_t size);
    void Commit(size_t filled);
    // Takes the next complete frame. After Damaged nothing more is read until Clear. The string
    // passed in may be kept for the room of a later large payload (its capacity is reused).
    Cut Next(int32_t& id, std::string& payload);
    // Forgets every byte received, and the landing.
    void Clear();
    size_t PendingBytes() const;
    // The id of the next frame when its head is in but not all of its payload.
    bool PendingId(int32_t& id) const;
    // The bytes still to come of the next frame once its head is in: 0 when it is complete, or
    // when its head is not in (its length is not known yet) or tells a damaged length.
    size_t MissingBytes() const;

    // The next frame of that id whose payload is exactly the text followed by room.size() bytes
    // has those bytes received into the room. The room must stay valid until the frame is cut or
    // Unland is called; one landing at a time.
    void Land(int32_t id, std::string_view text, std::span<char> room);
    // Ends the landing. A frame partly landed goes on as an ordinary large payload (the bytes
    // landed so far are copied out of the room).
    void Unland();
    // Reads no further than the next frame's head until it is in (see Reserve).
    void SetHeadFirst(bool first) { headFirst = first; }

    // A payload from this size on is received in place.
    static constexpr size_t kInPlaceBytes = 64 * 1024;
    static constexpr size_t kBufferedReadBytes = 64 * 1024;
    // The most of a large payload's room made ready for the bytes to come at a time.
    static constexpr size_t kLargeStepBytes = 1024 * 1024;

private:
    // Where the frame at the head of the received bytes goes once its head is in: into the
    // landing's room, or out of the buffer as a large payload.
    void placeNextFrame();
    // The landing takes the frame whose head is in buffer (or the large payload in place) when its
    // text is in and matches.
    bool landingMatches(int32_t id, size_t payloadSize) const;
    // How many more bytes the text of a frame the landing may take still needs before it can be
    // compared; 0 when none is needed (no landing, another frame, or the text is in).
    size_t textMissing() const;
    // Starts large, the room of a payload of largeSize bytes, with first; Reserve readies it as the rest arrives.
    void startLarge(std::string_view first);
    std::string_view pendingBytes() const;

    enum class Room { Buffer, Large, Landing };

    std::string buffer; // received bytes up to end; those before head are already cut off
    size_t head = 0;
    size_t end = 0;
    bool damaged = false;
    size_t reserved = 0;
    Room reservedIn = Room::Buffer;
    bool inPlace = false; // a large frame comes first, its payload in large
    int32_t largeId = 0;
    size_t largeSize = 0;
    std::string large; // the largeFilled bytes received of a payload of largeSize, then the room reserved
    size_t largeFilled = 0;
    bool headFirst = false;
    struct Landing {
        bool set = false;
        bool taken = false; // the frame at the head lands: its text is passed, its bytes go to room
        int32_t id = 0;
        std::string text;
        std::span<char> room;
        size_t filled = 0;
    } landing;
};
