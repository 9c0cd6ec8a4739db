// The frames of the connection: cut from a byte stream wherever its reads end, and refused when
// their length field cannot be a frame.
#include "remote/FrameCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

namespace {

using Message = std::pair<int32_t, std::string>;

// Collects messages until Next returns anything but Complete, so an Incomplete, Damaged or Landed
// cut also ends the loop. Callers don't see which it was; they notice through the messages missing
// from the result or through PendingBytes.
std::vector<Message> Drain(FrameCodec& codec)
{
    std::vector<Message> out;
    int32_t id = 0;
    std::string payload;
    while (codec.Next(id, payload) == FrameCodec::Cut::Complete)
        out.emplace_back(id, payload);
    return out;
}

// Builds the eight head bytes by hand, with no check of the length, so that tests can send lengths
// no real frame has. The length counts the head itself: Head(8, 102) gives 00 00 00 08 00 00 00
// 66, a whole frame with an empty payload. The casts to unsigned keep the shifts well defined for
// negative values.
std::string Head(int32_t length, int32_t id)
{
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
        h[size_t(i)] = char(uint32_t(length) >> (24 - 8 * i));
        h[size_t(4 + i)] = char(uint32_t(id) >> (24 - 8 * i));
    }
    return h;
}

// The second payload needs its explicit size of 27 because it holds a zero byte, at which a plain
// literal would end. The id 0x01020304 has four different bytes, so a wrong byte order shows, and
// -5 checks that the sign survives.
const std::vector<Message> kMessages = {
    {102, ""},
    {301, std::string("/dev/sda\rwritedat\r512\r\r\n\0\xff\r", 27)},
    {0x01020304, std::string(300, 'x')},
    {-5, "ack"},
};

// The frames back to back with nothing between them: four heads of 8 bytes and payloads of 0, 27,
// 300 and 3 bytes make 362 bytes.
std::string Stream()
{
    std::string bytes;
    for (const auto& [id, payload] : kMessages)
        bytes += FrameCodec::Write(id, payload);
    return bytes;
}

} // namespace

TEST(FrameCodec, WritesBigEndianLengthAndId)
{
    EXPECT_EQ(FrameCodec::Write(102, ""), Head(8, 102));
    // The length is 10, hence 0x0a: 8 for the head and 2 for the payload. The literal is split
    // before "ab" because a and b are hex digits and would otherwise be read as part of the \x04
    // escape.
    EXPECT_EQ(FrameCodec::Write(0x01020304, "ab"), std::string("\0\0\0\x0a\x01\x02\x03\x04" "ab", 10));
}

TEST(FrameCodec, StreamSplitAtEveryBytePosition)
{
    const std::string stream = Stream();
    // Both ends are included, so the first or the second Append may also be given no bytes at all.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameCodec codec;
        codec.Append(std::string_view(stream).substr(0, cut));
        // Draining between the two halves asks the codec for a frame while one is only partly
        // there; that request must leave the partial bytes in place for the second half to
        // complete.
        std::vector<Message> got = Drain(codec);
        codec.Append(std::string_view(stream).substr(cut));
        for (Message& m : Drain(codec))
            got.push_back(std::move(m));
        EXPECT_EQ(got, kMessages) << "split at byte " << cut;
        EXPECT_EQ(codec.PendingBytes(), 0u);
    }
}

TEST(FrameCodec, StreamFedByteByByteAndAllInOneRead)
{
    const std::string stream = Stream();
    FrameCodec single;
    std::vector<Message> got;
    for (char byte : stream) {
        // The view points at the loop variable, which is gone in the next round, so this passes
        // only if the codec keeps its own copy of the byte.
        single.Append(std::string_view(&byte, 1));
        for (Message& m : Drain(single))
            got.push_back(std::move(m));
    }
    EXPECT_EQ(got, kMessages);

    FrameCodec whole;
    whole.Append(stream);
    EXPECT_EQ(Drain(whole), kMessages);
}

TEST(FrameCodec, LargePayloadsReadInPlaceWhateverTheReadSizes)
{
    std::string large(FrameCodec::kInPlaceBytes + 1000, '\0');
    // The pattern repeats only after 256 bytes, since 7 is odd, so bytes lost or shifted by a few
    // positions change the comparison.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 7);
    // Payloads above kInPlaceBytes, exactly at it and far below it follow each other, so that a
    // large frame is followed by a small one and by another large one.
    const std::vector<Message> messages = {
        {302, large}, {204, "notice"}, {302, large.substr(0, FrameCodec::kInPlaceBytes)}, {302, large}, {102, ""}};
    std::string stream;
    for (const auto& [id, payload] : messages)
        stream += FrameCodec::Write(id, payload);
    for (size_t readSize : {size_t(1), size_t(7), size_t(4096), FrameCodec::kInPlaceBytes + 3, stream.size()}) {
        FrameCodec codec;
        std::vector<Message> got;
        int32_t id = 0;
        // Starts out non-empty so that a Next which appended to the string, instead of replacing
        // its contents, would be caught on the first message.
        std::string payload = "a string kept from before";
        for (size_t done = 0; done < stream.size();) {
            // The room may be shorter than asked for, so the loop advances by its actual size. It
            // must not be longer: the copy below would then read past the end of the stream.
            const std::span<char> room = codec.Reserve(std::min(readSize, stream.size() - done));
            // An empty room would leave done unchanged and the loop would never end.
            ASSERT_FALSE(room.empty());
            std::memcpy(room.data(), stream.data() + done, room.size());
            codec.Commit(room.size());
            done += room.size();
            while (codec.Next(id, payload) == FrameCodec::Cut::Complete)
                got.emplace_back(id, payload);
        }
        EXPECT_EQ(got, messages) << "reads of " << readSize;
        EXPECT_EQ(codec.PendingBytes(), 0u);
    }
}

TEST(FrameCodec, LengthFieldsThatCannotBeAFrame)
{
    struct Case {
        const char* name;
        int32_t length;
        FrameCodec::Cut expected;
        size_t missing; // awaited before the frame is cut: none for a length that cannot be a frame
    };
    // 16 bytes are sent, the tested head and one empty frame of 8. For a length of kMaxPayload + 8
    // those count as the head and the first 8 payload bytes, which leaves kMaxPayload + 8 - 16
    // missing.
    const size_t sent = 16; // its head and a frame of a head alone
    const Case cases[] = {
        {"zero", 0, FrameCodec::Cut::Damaged, 0},
        {"negative", -1, FrameCodec::Cut::Damaged, 0},
        {"most negative", INT32_MIN, FrameCodec::Cut::Damaged, 0},
        {"shorter than its head", 7, FrameCodec::Cut::Damaged, 0},
        {"just the head", 8, FrameCodec::Cut::Complete, 0},
        {"the cap, still arriving", FrameCodec::kMaxPayload + 8, FrameCodec::Cut::Incomplete,
         size_t(FrameCodec::kMaxPayload) + 8 - sent},
        {"one byte over the cap", FrameCodec::kMaxPayload + 9, FrameCodec::Cut::Damaged, 0},
        {"largest", INT32_MAX, FrameCodec::Cut::Damaged, 0},
    };
    for (const Case& c : cases) {
        FrameCodec codec;
        // The well-formed frame behind the head is bait: after a damaged length the codec has no
        // way to tell where the next frame starts, so it must not be delivered.
        codec.Append(Head(c.length, 301) + FrameCodec::Write(102, ""));
        EXPECT_EQ(codec.MissingBytes(), c.missing) << c.name;
        int32_t id = 0;
        std::string payload;
        EXPECT_EQ(codec.Next(id, payload), c.expected) << c.name;
        if (c.expected == FrameCodec::Cut::Damaged) {
            EXPECT_EQ(codec.Next(id, payload), FrameCodec::Cut::Damaged) << c.name << ": nothing after it is read";
        }
    }
}

// The bytes of this process that are in memory.
int64_t ResidentBytes()
{
    // The first two numbers are the total and the resident size, both in pages, hence the
    // multiplication by the page size. The total is read only to get to the second.
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * int64_t(sysconf(_SC_PAGESIZE));
}

TEST(FrameCodec, AHeadClaimingTheCapHoldsNoMoreThanTheBytesSent)
{
    // A peer that sends the head of a frame at the cap and a little of its payload, and nothing
    // more, holds about what it sent, not what the head claims.
    FrameCodec codec;
    const std::string payload(FrameCodec::kInPlaceBytes + 1000, 'x');
    // Measured after the payload is built, so that the test's own copy isn't counted as growth.
    // The temporary string passed to Append still can be, which the generous bound of a quarter of
    // the cap allows for.
    const int64_t before = ResidentBytes();
    codec.Append(Head(FrameCodec::kMaxPayload + 8, 301) + payload);
    const int64_t grown = ResidentBytes() - before;
    EXPECT_LT(grown, int64_t(FrameCodec::kMaxPayload / 4));
    int32_t id = 0;
    // The id is known from the head alone, long before the frame can be cut.
    EXPECT_TRUE(codec.PendingId(id));
    EXPECT_EQ(id, 301);
    EXPECT_EQ(codec.PendingBytes(), 8 + payload.size());
    // The rest arrives, and the payload is whole.
    std::string rest(size_t(FrameCodec::kMaxPayload) - payload.size(), 'y');
    codec.Append(rest);
    std::string got;
    ASSERT_EQ(codec.Next(id, got), FrameCodec::Cut::Complete);
    EXPECT_EQ(got.size(), size_t(FrameCodec::kMaxPayload));
    // Looks at the seam between the two Appends: the last two bytes of the first and the first two
    // of the second.
    EXPECT_EQ(got.substr(payload.size() - 2, 4), "xxyy");
}

// What the socket has the system gather before it wakes for a frame under way: the rest of the
// frame once its head is in, whether the frame is buffered, received in place or landing.
TEST(FrameCodec, MissingBytesAreTheRestOfTheFrameUnderWay)
{
    const std::string small = FrameCodec::Write(204, std::string(100, 's'));
    const std::string large = FrameCodec::Write(302, std::string(FrameCodec::kInPlaceBytes + 1000, 'l'));
    const std::string text = "ok-rd\r0\r";
    const std::string landed = FrameCodec::Write(302, text + std::string(5000, 'd'));
    struct Case {
        const char* name;
        const std::string& frame;
        bool land;
    };
    for (const Case& c : {Case{"small", small, false}, Case{"large", large, false}, Case{"landing", landed, true}}) {
        // The sizes fall before, inside, at the end of and just past the 8-byte head, then further
        // in, one byte short of the frame and at its end. In the landing frame the text ends at
        // byte 16, so 9 lies within the text and 30 within the data.
        for (size_t received : {size_t(0), size_t(5), size_t(8), size_t(9), size_t(30), c.frame.size() - 1,
                                c.frame.size()}) {
            FrameCodec codec;
            std::vector<char> room(5000);
            if (c.land)
                codec.Land(302, text, room);
            codec.Append(std::string_view(c.frame).substr(0, received));
            // Until all 8 head bytes are in, the length isn't known and nothing is reported
            // missing. Of the small frame, 108 bytes long, 5 received bytes give 0 and 30 give 78.
            const size_t expected = received < size_t(FrameCodec::kHeadSize) ? 0 : c.frame.size() - received;
            EXPECT_EQ(codec.MissingBytes(), expected) << c.name << ", " << received << " bytes in";
        }
    }
}

TEST(FrameCodec, ClearForgetsBytesAndDamage)
{
    FrameCodec codec;
    codec.Append(Head(-8, 1));
    int32_t id = 0;
    std::string payload;
    ASSERT_EQ(codec.Next(id, payload), FrameCodec::Cut::Damaged);
    codec.Clear();
    // Five bytes are less than a head. Were they to survive Clear, the stream appended next would
    // be read out of step.
    codec.Append(std::string_view(Stream()).substr(0, 5));
    codec.Clear();
    codec.Append(Stream());
    EXPECT_EQ(Drain(codec), kMessages);
}

namespace {

// One result of Next with all it returned, so that a single vector comparison checks order, kind
// and contents. For a landed frame the payload is just the text before the data.
struct Cut {
    FrameCodec::Cut kind;
    int32_t id;
    std::string payload;
    bool operator==(const Cut&) const = default;
};

// Lets a failed comparison print the payload's size instead of its bytes, which can be many and
// unprintable.
std::ostream& operator<<(std::ostream& out, const Cut& cut)
{
    return out << int(cut.kind) << "/" << cut.id << "/" << cut.payload.size() << " bytes";
}

// Feeds the stream in reads of readSize, cutting after each read.
std::vector<Cut> Feed(FrameCodec& codec, std::string_view stream, size_t readSize)
{
    std::vector<Cut> cuts;
    int32_t id = 0;
    std::string payload;
    for (size_t done = 0; done < stream.size();) {
        const std::span<char> room = codec.Reserve(std::min(readSize, stream.size() - done));
        // Gives up instead of looping forever; the cuts missing from the result then fail the
        // caller's comparison.
        if (room.empty())
            return cuts;
        std::memcpy(room.data(), stream.data() + done, room.size());
        codec.Commit(room.size());
        done += room.size();
        // Unlike Drain, this goes on after a landed frame as well, so frames behind it in the same
        // read are cut too.
        for (FrameCodec::Cut cut; (cut = codec.Next(id, payload)) == FrameCodec::Cut::Complete ||
                                  cut == FrameCodec::Cut::Landed;)
            cuts.push_back({cut, id, payload});
    }
    return cuts;
}

} // namespace

TEST(FrameCodec, ALandingTakesOnlyTheFrameItDescribes)
{
    const std::string text = "ok-rd\r4096\r";
    for (size_t dataSize : {size_t(512), FrameCodec::kInPlaceBytes + 100}) {
        std::string data(dataSize, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 13 + 1);
        struct Case {
            const char* name;
            int32_t id;
            std::string payload;
            bool lands;
        };
        // Each refused case differs from the landing in one respect. 4097 is as long as 4096, so
        // that frame can be told apart only by comparing the text, not by its length.
        const Case cases[] = {
            {"the text and the bytes", 302, text + data, true},
            {"a byte over", 302, text + data + "x", false},
            {"a byte short", 302, text + data.substr(1), false},
            {"another text of the same length", 302, "ok-rd\r4097\r" + data, false},
            {"another id", 204, text + data, false},
        };
        for (const Case& c : cases) {
            // The frame twice: a landing takes one frame at most.
            const std::string stream = FrameCodec::Write(204, "notice") + FrameCodec::Write(c.id, c.payload) +
                                       FrameCodec::Write(c.id, c.payload) + FrameCodec::Write(102, "");
            for (size_t readSize : {size_t(1), size_t(7), size_t(4096), stream.size()}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(dataSize) + " bytes, reads of " +
                             std::to_string(readSize));
                FrameCodec codec;
                // One spare byte on each side of the room shows a write outside it.
                std::string guarded(dataSize + 2, '-');
                // Set before the notice arrives, so the landing has to outlast a frame that
                // doesn't match it.
                codec.Land(302, text, std::span<char>(guarded).subspan(1, dataSize));
                const std::vector<Cut> expected = {
                    {FrameCodec::Cut::Complete, 204, "notice"},
                    c.lands ? Cut{FrameCodec::Cut::Landed, 302, text} : Cut{FrameCodec::Cut::Complete, c.id, c.payload},
                    {FrameCodec::Cut::Complete, c.id, c.payload},
                    {FrameCodec::Cut::Complete, 102, ""}};
                EXPECT_EQ(Feed(codec, stream, readSize), expected);
                // A refused frame must leave the room untouched, even when it arrives byte by byte
                // and looks right at first.
                EXPECT_EQ(guarded, c.lands ? "-" + data + "-" : std::string(dataSize + 2, '-'));
                EXPECT_EQ(codec.PendingBytes(), 0u);
            }
        }
    }
}

TEST(FrameCodec, ALandingSetOrEndedWhileItsFrameArrives)
{
    const std::string text = "ok-rd\r0\r";
    std::string data(FrameCodec::kInPlaceBytes * 2, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    const std::string frame = FrameCodec::Write(302, text + data);
    // The frame is split inside its head, inside the text (8 head bytes and 4 of 8), 4984 bytes
    // into the data, and one byte before its end.
    for (size_t split : {size_t(3), size_t(12), size_t(5000), frame.size() - 1}) {
        SCOPED_TRACE(split);
        std::string room(data.size(), '-');
        {
            // Set after part of the frame came: the rest lands, and so do the bytes that came before.
            FrameCodec codec;
            EXPECT_TRUE(Feed(codec, frame.substr(0, split), 4096).empty());
            codec.Land(302, text, room);
            EXPECT_EQ(Feed(codec, frame.substr(split), 4096), (std::vector<Cut>{{FrameCodec::Cut::Landed, 302, text}}));
            EXPECT_TRUE(room == data);
        }
        {
            // Ended after part of it landed: the frame comes whole, as if it had never landed.
            FrameCodec codec;
            codec.Land(302, text, room);
            EXPECT_TRUE(Feed(codec, frame.substr(0, split), 4096).empty());
            // From here on the payload has to be put together from the bytes already received,
            // including those that went to the room, and from the rest still to come.
            codec.Unland();
            EXPECT_EQ(Feed(codec, frame.substr(split), 4096),
                      (std::vector<Cut>{{FrameCodec::Cut::Complete, 302, text + data}}));
        }
    }
}
