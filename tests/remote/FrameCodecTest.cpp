// The frames of the connection: cut from a byte stream wherever its reads end, and refused when
// their length field cannot be a frame.
#include "remote/FrameCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Message = std::pair<int32_t, std::string>;

std::vector<Message> Drain(FrameCodec& codec)
{
    std::vector<Message> out;
    int32_t id = 0;
    std::string payload;
    while (codec.Next(id, payload) == FrameCodec::Cut::Complete)
        out.emplace_back(id, payload);
    return out;
}

std::string Head(int32_t length, int32_t id)
{
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
        h[size_t(i)] = char(uint32_t(length) >> (24 - 8 * i));
        h[size_t(4 + i)] = char(uint32_t(id) >> (24 - 8 * i));
    }
    return h;
}

const std::vector<Message> kMessages = {
    {102, ""},
    {301, std::string("/dev/sda\rwritedat\r512\r\r\n\0\xff\r", 27)},
    {0x01020304, std::string(300, 'x')},
    {-5, "ack"},
};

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
    EXPECT_EQ(FrameCodec::Write(0x01020304, "ab"), std::string("\0\0\0\x0a\x01\x02\x03\x04" "ab", 10));
}

TEST(FrameCodec, StreamSplitAtEveryBytePosition)
{
    const std::string stream = Stream();
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        FrameCodec codec;
        codec.Append(std::string_view(stream).substr(0, cut));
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
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 7);
    const std::vector<Message> messages = {
        {302, large}, {204, "notice"}, {302, large.substr(0, FrameCodec::kInPlaceBytes)}, {302, large}, {102, ""}};
    std::string stream;
    for (const auto& [id, payload] : messages)
        stream += FrameCodec::Write(id, payload);
    for (size_t readSize : {size_t(1), size_t(7), size_t(4096), FrameCodec::kInPlaceBytes + 3, stream.size()}) {
        FrameCodec codec;
        std::vector<Message> got;
        int32_t id = 0;
        std::string payload = "a string kept from before";
        for (size_t done = 0; done < stream.size();) {
            const std::span<char> room = codec.Reserve(std::min(readSize, stream.size() - done));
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
    };
    const Case cases[] = {
        {"zero", 0, FrameCodec::Cut::Damaged},
        {"negative", -1, FrameCodec::Cut::Damaged},
        {"most negative", INT32_MIN, FrameCodec::Cut::Damaged},
        {"shorter than its head", 7, FrameCodec::Cut::Damaged},
        {"just the head", 8, FrameCodec::Cut::Complete},
        {"the cap, still arriving", FrameCodec::kMaxPayload + 8, FrameCodec::Cut::Incomplete},
        {"one byte over the cap", FrameCodec::kMaxPayload + 9, FrameCodec::Cut::Damaged},
        {"largest", INT32_MAX, FrameCodec::Cut::Damaged},
    };
    for (const Case& c : cases) {
        FrameCodec codec;
        codec.Append(Head(c.length, 301) + FrameCodec::Write(102, ""));
        int32_t id = 0;
        std::string payload;
        EXPECT_EQ(codec.Next(id, payload), c.expected) << c.name;
        if (c.expected == FrameCodec::Cut::Damaged) {
            EXPECT_EQ(codec.Next(id, payload), FrameCodec::Cut::Damaged) << c.name << ": nothing after it is read";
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
    codec.Append(std::string_view(Stream()).substr(0, 5));
    codec.Clear();
    codec.Append(Stream());
    EXPECT_EQ(Drain(codec), kMessages);
}
