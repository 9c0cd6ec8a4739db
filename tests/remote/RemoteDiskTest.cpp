// The peer's disk: the disk interface's suite over 127.0.0.1, and how it reads the replies of a
// scripted peer, damaged ones included.
#include "DialogAnswers.h"
#include "DiskConformance.h"
#include "RemoteTestSupport.h"
#include "TestSupport.h"
#include "core/Exceptions.h"
#include "core/FindParams.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "remote/RemoteConnection.h"
#include "remote/DiskCommandServer.h"
#include "model/NotificationReceiver.h"
#include "model/NotificationQueue.h"
#include "model/NotificationHandle.h"
#include "model/DataCache.h"
#include "model/Container.h"
#include "model/ChunkChangeInfo.h"

#include <QSignalSpy>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

using namespace RemoteTest;

namespace {

// The disk is served by a host connection in this process; both connections live as long as the
// disk is held.
std::shared_ptr<DiskAccessor> OverLoopback(const std::string& bytes, int32_t blockSize)
{
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    struct Held {
        std::unique_ptr<LoopbackPair> pair = std::make_unique<LoopbackPair>();
        std::shared_ptr<DiskAccessor> disk;
    };
    auto held = std::make_shared<Held>();
    auto served = FakeDisk::Make(blockSize, int64_t(bytes.size()) / blockSize, "/dev/conformance");
    served->SetBytes(0, bytes);
    served->SetWritable(false);
    held->pair->hostDisks->disks = {served};
    if (!held->pair->Connect())
        return nullptr;
    std::vector<std::shared_ptr<DiskAccessor>> disks = held->pair->ListDisks();
    if (disks.size() != 1)
        return nullptr;
    held->disk = disks[0];
    return std::shared_ptr<DiskAccessor>(held, held->disk.get());
}

// A client connection to a peer that answers each disk command from a table of replies.
class ScriptedDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestSupport::AnswerDialogsFrom(shown, answers);
        peer.script = [this](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
            if (id == RemoteConnection::MsgGoodbye)
                return std::make_pair(102, std::string("ack"));
            if (id == RemoteConnection::MsgDiskListRequest)
                return std::make_pair(202, diskList);
            if (id != RemoteConnection::MsgDiskRequest)
                return std::nullopt;
            const size_t first = payload.find('\r');
            const size_t second = payload.find('\r', first + 1);
            const std::string command = payload.substr(first + 1, second == std::string::npos ? second : second - first - 1);
            commands.push_back(command);
            requests.push_back(payload);
            auto reply = replies.find(command);
            if (reply == replies.end() || reply->second.empty())
                return std::make_pair(302, std::string());
            std::string answer = reply->second.front();
            if (reply->second.size() > 1)
                reply->second.pop_front();
            return std::make_pair(302, answer);
        };
        client = peer.ConnectClient();
        disk = std::make_shared<RemoteDisk>("d0", "/dev/d0", true, client);
    }
    void TearDown() override
    {
        client->Stop();
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    ScriptedPeer peer;
    std::map<std::string, std::deque<std::string>> replies; // command to its replies; the last one repeats
    std::string diskList;
    std::vector<std::string> commands;
    std::vector<std::string> requests;
    std::shared_ptr<RemoteConnection> client;
    std::shared_ptr<RemoteDisk> disk;
};

// A disk of the host in this process read by the client in pieces: 1024 blocks of 512 bytes, each
// byte telling its offset (FakeDisk's pattern).
class ReadAheadTest : public ::testing::Test {
protected:
    static constexpr int32_t kBlock = 512;
    static constexpr int32_t kPiece = 8 * kBlock;
    // Twice as many pieces as may be on their way.
    static constexpr int64_t kBlocks = 2 * int64_t(RemoteConnection::kMaxReadsAhead) * kPiece / kBlock;

    void SetUp() override
    {
        Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
        served = FakeDisk::Make(kBlock, kBlocks, "/dev/sdz");
        pair.hostDisks->disks = {served, FakeDisk::Make(kBlock, 16, "/dev/sdy")};
        ASSERT_TRUE(pair.Connect());
        std::vector<std::shared_ptr<DiskAccessor>> disks = pair.ListDisks();
        ASSERT_EQ(disks.size(), 2u);
        remote = disks[0]->LocalName() == "/dev/sdz" ? disks[0] : disks[1];
        other = disks[0]->LocalName() == "/dev/sdz" ? disks[1] : disks[0];
    }
    // Reads the piece through the peer and says what differs from the host's bytes ("" when none).
    std::string ReadAndCompare(int64_t offset, int32_t length)
    {
        MemoryBlock out{size_t(length)};
        if (!remote->ReadData(offset, length, &out, 0))
            return "read at " + std::to_string(offset) + " failed: " + remote->LastErrorMsg();
        if (out.StringValue(0, size_t(length)) != served->BytesAt(offset, length))
            return "read at " + std::to_string(offset) + " differs from the host's bytes";
        return "";
    }
    // The offsets of the host's reads, in the order they were made; not the one-byte read that
    // finds where the disk ends.
    std::vector<int64_t> HostReads() const
    {
        std::vector<int64_t> offsets;
        for (const FakeDisk::Call& call : served->calls)
            if (call.kind == FakeDisk::Call::Kind::Read && call.length > 1)
                offsets.push_back(call.offset);
        return offsets;
    }
    // Reads pieces 0 and 1 and waits until the host has read the pieces after them too.
    void StartSequentialRun()
    {
        ASSERT_EQ(ReadAndCompare(0, kPiece), "");
        ASSERT_EQ(ReadAndCompare(kPiece, kPiece), "");
        ASSERT_TRUE(PumpUntil([this] { return HostReads().back() > 3 * kPiece; })) << "read ahead";
    }

    LoopbackPair pair;
    std::shared_ptr<FakeDisk> served;
    std::shared_ptr<DiskAccessor> remote, other; // the peer's sdz and sdy
};

} // namespace

INSTANTIATE_TEST_SUITE_P(RemoteDisk, DiskConformance, ::testing::Values(DiskMaker{"Loopback", OverLoopback, true, {}}),
                         DiskMakerName);

TEST_F(ScriptedDiskTest, ReadRepliesAreCheckedBeforeTheyAreCopied)
{
    const std::string data(512, '\r');
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"the bytes asked for", "ok-rd\r4096\r" + data, true, ""},
        {"another offset", "ok-rd\r4095\r" + data, false, "received wrong byteOffset"},
        {"no offset line", "ok-rd", false, "received wrong byteOffset"},
        {"offset with junk after it", "ok-rd\r4096junk\r" + data, false, "received wrong byteOffset"},
        {"offset whose hex digits wrap past 64 bits", "ok-rd\r0x10000000000001000\r" + data, false, "received wrong byteOffset"},
        {"a byte short", "ok-rd\r4096\r" + data.substr(1), false, "received wrong data size"},
        {"a byte over", "ok-rd\r4096\r" + data + "x", false, "received wrong data size"},
        {"refused", "denied", false, "The host did not authorize you to read his disk"},
        {"an empty reply: the host could not read", "", false, "the other computer could not read it: Input/output error"},
        {"anything else", "disk gone\rmore", false, "disk gone"},
    };
    replies["last_err"] = {"Input/output error"};
    for (const Case& c : cases) {
        replies["readdata"] = {c.reply};
        MemoryBlock out{520};
        out.Fill('-');
        EXPECT_EQ(disk->ReadData(4096, 512, &out, 8), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out.StringValue(8, 512), data) << c.name;
            EXPECT_EQ(out.StringValue(0, 8), "--------") << c.name;
        } else {
            EXPECT_EQ(out.StringValue(0, 520), std::string(520, '-')) << c.name << ": nothing copied";
            EXPECT_EQ(disk->LastErrorMsg(), c.error) << c.name;
        }
    }
    EXPECT_EQ(requests[0], "/dev/d0\rreaddata\r4096\r512");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "last_err"), 1)
        << "the host's reason is asked for after an empty reply alone, a local error text is not";
    replies["last_err"] = {"peer's own reason"};
    replies["readdata"] = {"ok-rd\r0\r" + data};
    MemoryBlock out{512};
    ASSERT_TRUE(disk->ReadData(0, 512, &out, 0));
    EXPECT_EQ(disk->LastErrorMsg(), "peer's own reason") << "after a success the peer's text counts";
}

TEST_F(ScriptedDiskTest, ReadsAheadStopAtTheDisksEndWhateverItsSize)
{
    const std::string data(512, 'd');
    struct Case {
        const char* name;
        std::string blockCount;
        int64_t lastAhead; // the offset of the last piece read ahead; -1: none
    };
    const Case cases[] = {
        {"the disk ends after the pieces asked for", "2", -1},
        {"the disk ends three pieces on", "5", 4 * 512},
        {"a size beyond 64 bits", "36028797018963969", int64_t(RemoteConnection::kMaxReadsAhead) * 512},
    };
    for (const Case& c : cases) {
        auto fresh = std::make_shared<RemoteDisk>("d0", "/dev/d0", true, client);
        replies["phblkcnt"] = {c.blockCount};
        replies["phblksiz"] = {"512"};
        // The end of the disk's last block bounds them: the peer is not asked where exactly the disk
        // ends, which would have the read wait twice for a peer slow to answer.
        replies["readdata"] = {"ok-rd\r0\r" + data, "ok-rd\r512\r" + data, "ok-rd\r1024\r" + data};
        requests.clear();
        MemoryBlock out{512};
        ASSERT_TRUE(fresh->ReadData(0, 512, &out, 0)) << c.name;
        ASSERT_TRUE(fresh->ReadData(512, 512, &out, 0)) << c.name << ": " << fresh->LastErrorMsg();
        Pump(50);
        int64_t lastAhead = -1;
        for (const std::string& r : requests)
            if (r.rfind("/dev/d0\rreaddata\r", 0) == 0 && r.substr(r.rfind('\r')) == "\r512")
                lastAhead = std::max<int64_t>(lastAhead, Globals::IntVal(r.substr(17, r.find('\r', 17) - 17), false));
        EXPECT_EQ(lastAhead == 512 ? -1 : lastAhead, c.lastAhead) << c.name;
        fresh->ResetError(); // any other request forgets what is still on its way
    }
}

// A peer's image may end inside its last block; the protocol tells only blocks, but a peer refuses
// a read of a byte past its disk's end. However the peer answers, the end found lies inside the
// last block, and finding it takes a bounded number of one-byte reads.
TEST_F(ScriptedDiskTest, TheEndOfAnImageIsFoundInsideItsLastBlock)
{
    using Answer = std::function<std::string(int64_t offset)>;
    auto served = [](int64_t offset) { return "ok-rd\r" + Globals::IntStr(offset) + "\rx"; };
    struct Case {
        const char* name;
        Answer answer;
        int64_t size;
    };
    const Case cases[] = {
        {"whole blocks", served, 1024},
        {"an image of 1000 bytes", [&](int64_t o) { return o < 1000 ? served(o) : "bad arguments"; }, 1000},
        {"its user refuses the reads", [](int64_t o) { return o < 1000 ? "denied" : "bad arguments"; }, 1000},
        {"an image of 513 bytes", [&](int64_t o) { return o < 513 ? served(o) : "bad arguments"; }, 513},
        {"every byte refused", [](int64_t) { return "bad arguments"; }, 513},
        {"every byte refused but the last", [&](int64_t o) { return o == 1023 ? served(o) : "bad arguments"; }, 1024},
        {"another byte's reply", [&](int64_t o) { return served(o + 1); }, 1024},
        {"two bytes", [](int64_t o) { return "ok-rd\r" + Globals::IntStr(o) + "\rxy"; }, 1024},
    };
    auto scripted = peer.script;
    const Answer* answer = nullptr;
    int reads = 0;
    peer.script = [&](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
        const size_t read = payload.find("\rreaddata\r");
        if (id != RemoteConnection::MsgDiskRequest || read == std::string::npos)
            return scripted(id, payload);
        ++reads;
        EXPECT_EQ(payload.substr(payload.rfind('\r')), "\r1");
        const size_t lengthAt = payload.rfind('\r');
        return std::make_pair(302, (*answer)(Globals::IntVal(payload.substr(read + 10, lengthAt - read - 10), false)));
    };
    replies["phblkcnt"] = {"2"};
    replies["phblksiz"] = {"512"};
    for (const Case& c : cases) {
        auto fresh = std::make_shared<RemoteDisk>("d0", "/dev/d0", true, client);
        answer = &c.answer;
        reads = 0;
        EXPECT_EQ(fresh->ByteSize(), c.size) << c.name;
        EXPECT_LE(reads, 10) << c.name;
    }
    peer.script = scripted;
}

TEST_F(ScriptedDiskTest, RepliesOfReadsAheadComeFirstAndAreKept)
{
    // The peer holds back its replies to the reads ahead and sends them, the interim reply and the
    // answer to the next request in one go.
    const std::string data(512, 'd');
    auto readReply = [&data](int64_t offset) { return "ok-rd\r" + Globals::IntStr(offset) + "\r" + data; };
    std::vector<int64_t> held;
    auto scripted = peer.script;
    peer.script = [&](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
        const size_t read = payload.find("\rreaddata\r");
        if (id == RemoteConnection::MsgDiskRequest && read != std::string::npos) {
            const int64_t offset = Globals::IntVal(payload.substr(read + 10, payload.rfind('\r') - read - 10), false);
            if (offset < 1024)
                return std::make_pair(302, readReply(offset));
            if (payload.substr(payload.rfind('\r')) == "\r1") // where the disk ends
                return std::make_pair(302, "ok-rd\r" + Globals::IntStr(offset) + "\rx");
            held.push_back(offset);
            return std::nullopt;
        }
        if (id == RemoteConnection::MsgDiskRequest && payload.find("\rwrit_ena") != std::string::npos) {
            for (int64_t offset : held)
                peer.Send(302, readReply(offset));
            peer.Send(302, "wait");
            return std::make_pair(302, std::string("write enabled"));
        }
        return scripted(id, payload);
    };
    replies["phblkcnt"] = {"64"};
    replies["phblksiz"] = {"512"};
    replies["canwrite"] = {"yes"};
    MemoryBlock out{512};
    ASSERT_TRUE(disk->ReadData(0, 512, &out, 0));
    ASSERT_TRUE(disk->ReadData(512, 512, &out, 0));
    ASSERT_TRUE(PumpUntil([&] { return !held.empty(); }));
    EXPECT_TRUE(disk->EnableWriting());
    for (int64_t offset = 1024; offset < 4096; offset += 512) {
        out.Fill('-');
        ASSERT_TRUE(disk->ReadData(offset, 512, &out, 0)) << offset << ": " << disk->LastErrorMsg();
        EXPECT_EQ(out.StringValue(0, 512), data);
    }
    peer.script = scripted;
}

TEST_F(ScriptedDiskTest, BlockCountAndSizeAreKeptOnceValid)
{
    replies["phblkcnt"] = {"", "-5", "abc", "64junk", "99999999999999999999", "64", "99"};
    for (int64_t want : {0, 0, 0, 0, 0, 64, 64})
        EXPECT_EQ(disk->PhysBlockCount(), want);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "phblkcnt"), 6);
    replies["phblksiz"] = {"0", "-512", "99999999999", "512x", "2048"};
    for (int64_t want : {0, 0, 0, 0, 2048, 2048})
        EXPECT_EQ(disk->PhysBlockSize(), want);
}

TEST_F(ScriptedDiskTest, SearchSendsItsSettingsAndChecksTheAnswer)
{
    FindParams params;
    params.reverseScan = true;
    params.atOffset = -1;
    params.dataToFind = std::string("a\rb", 3);
    int64_t position = 0;
    bool found = false;
    int32_t offset = 0;
    replies["fndincks"] = {"ok\rofs:1024,found:1,chkofs:17"};
    EXPECT_TRUE(disk->FindInChunks(params, 512, 500, 0, 1048576, position, found, offset));
    EXPECT_EQ(requests.back(), "/dev/d0\rfndincks\rofs:0,case:0,reverse:1,chunkSize:512,atOfs:-1,maxTime:500,"
                               "lowerBound:0,upperBound:1048576\ra\rb");
    EXPECT_EQ(position, 1024);
    EXPECT_TRUE(found);
    EXPECT_EQ(offset, 17);

    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"ended without finding", "ok\rofs:2048,found:0,chkofs:0", true, ""},
        {"not found", "notfound\r", false, ""},
        {"not found with a reason", "notfound\rread error", false, "read error"},
        {"refused", "denied", false, "The host did not authorize you to read his disk"},
        {"offset beyond the bounds", "ok\rofs:1048577,found:1,chkofs:0", false, "received wrong search result"},
        {"negative offset", "ok\rofs:-512,found:1,chkofs:0", false, "received wrong search result"},
        {"offset in chunk too large", "ok\rofs:0,found:1,chkofs:512", false, "received wrong search result"},
        {"match ending at the upper bound", "ok\rofs:1048064,found:1,chkofs:509", true, ""},
        {"match running past its chunk", "ok\rofs:0,found:1,chkofs:510", false, "received wrong search result"},
        {"match at the upper bound", "ok\rofs:1048576,found:1,chkofs:0", false, "received wrong search result"},
        {"offset with junk after it", "ok\rofs:1024junk,found:1,chkofs:0", false, "received wrong search result"},
        {"offset whose hex digits wrap past 64 bits", "ok\rofs:0x10000000000000400,found:1,chkofs:0", false,
         "received wrong search result"},
        {"found flag with junk after it", "ok\rofs:1024,found:1x,chkofs:0", false, "received wrong search result"},
        {"no found flag", "ok\rofs:1024,chkofs:0", false, "received wrong search result"},
        {"anything else", "internal error (re-entry)", false, "internal error (re-entry)"},
    };
    for (const Case& c : cases) {
        replies["fndincks"] = {c.reply};
        replies["last_err"] = {""};
        position = 4096;
        EXPECT_EQ(disk->FindInChunks(params, 512, 500, 0, 1048576, position, found, offset), c.ok) << c.name;
        EXPECT_EQ(disk->LastErrorMsg(), c.error) << c.name;
        if (!c.ok) {
            EXPECT_EQ(position, 4096) << c.name;
        }
    }
}

TEST_F(ScriptedDiskTest, WritingIsJournaledOnly)
{
    MemoryBlock data = MemoryBlock::FromString("abc");
    EXPECT_FALSE(disk->WriteData(0, &data, 0, 3, false));
    EXPECT_EQ(disk->LastErrorMsg(), "non-journalled writing is not allowed from remote side");
    EXPECT_TRUE(commands.empty()) << "nothing is sent";
    replies["writedat"] = {"data written", "write failed"};
    replies["last_err"] = {"peer cannot write"};
    EXPECT_TRUE(disk->WriteData(512, &data, 1, 2, true));
    EXPECT_EQ(requests.back(), "/dev/d0\rwritedat\r512\rbc");
    EXPECT_FALSE(disk->WriteData(512, &data, 0, 3, true));
    EXPECT_EQ(disk->LastErrorMsg(), "peer cannot write");
    EXPECT_FALSE(disk->WriteData(0, &data, 2, 2, true)) << "past the source buffer";
}

TEST_F(ScriptedDiskTest, EnablingWriting)
{
    replies["writ_ena"] = {"denied"};
    replies["canwrite"] = {"no"};
    EXPECT_FALSE(disk->EnableWriting());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "The host did not authorize you to write to his disk");
    EXPECT_FALSE(disk->CanWrite());
    replies["writ_ena"] = {"write enabled"};
    replies["canwrite"] = {"yes"};
    EXPECT_TRUE(disk->EnableWriting());
    EXPECT_TRUE(disk->CanWrite());
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(ScriptedDiskTest, ContentInfoFromShortAndDamagedReplies)
{
    struct Case {
        const char* name;
        std::string reply;
        bool iPod;
        int32_t partType;
        int32_t blockSize;
        std::vector<std::string> volumes;
        bool answered = true; // else the disks window says the peer is not answering
    };
    const Case cases[] = {
        {"volumes", "0\r12\r512\rEFI\rData", false, 12, 512, {"EFI", "Data"}},
        {"an iPod", "1\r11\r2048\r", true, 11, 2048, {}},
        {"no answer", "", false, 0, 0, {}, false},
        {"two lines", "1\r12", false, 0, 0, {}},
        {"a negative block size", "0\r0\r-512\r", false, 0, 0, {}},
        {"a huge block size", "0\r0\r4294967808\r", false, 0, 0, {}},
        {"a kind beyond 32 bits", "0\r4294967308\r512\r", false, 0, 512, {}},
        {"a block size with junk after it", "0\r12\r512junk\r", false, 12, 0, {}},
        {"a block size whose hex digits wrap past 64 bits", "0\r12\r0x10000000000000200\r", false, 12, 0, {}},
        {"a kind with junk after it", "0\r12x\r512\r", false, 0, 512, {}},
    };
    for (const Case& c : cases) {
        replies["diskinf2"] = {c.reply};
        const DiskContentInfo info = client->GetDiskContentInfo(disk);
        EXPECT_EQ(info.iPod, c.iPod) << c.name;
        EXPECT_EQ(info.partType, c.partType) << c.name;
        EXPECT_EQ(info.blockSize, c.blockSize) << c.name;
        EXPECT_EQ(info.volumes, c.volumes) << c.name;
        EXPECT_EQ(info.answered, c.answered) << c.name;
    }
}

TEST_F(ScriptedDiskTest, ListingMakesNewDisksFromEachLine)
{
    diskList = "disk 0\t/dev/disk0\t1\ttags\rdisk 1\t/dev/disk1\t0\tTAGS\trest\rshort";
    std::vector<std::shared_ptr<DiskAccessor>> first, second;
    client->FindDisks(first);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]->LocalName(), "");
    EXPECT_EQ(first[0]->LocalShortName(), "short");
    EXPECT_FALSE(first[0]->CanEnableWriting());
    EXPECT_EQ(first[1]->LocalName(), "/dev/disk0");
    EXPECT_EQ(first[1]->LocalShortName(), "disk 0");
    EXPECT_TRUE(first[1]->CanEnableWriting());
    EXPECT_FALSE(first[2]->CanEnableWriting());
    EXPECT_FALSE(first[1]->IsLocal());
    // The fourth field says that the host answers the disk's requests by their tags; only that word.
    const auto tagged = [](const std::shared_ptr<DiskAccessor>& d) { return static_cast<RemoteDisk&>(*d).AnswersByTag(); };
    EXPECT_FALSE(tagged(first[0]));
    EXPECT_TRUE(tagged(first[1]));
    EXPECT_FALSE(tagged(first[2]));
    client->FindDisks(second);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_NE(first[1], second[1]);
}

// A disk listed again (a refresh) keeps the size it told before, while it stays listed: a peer
// busy with a disk that hangs could not tell it again meanwhile. A disk that was not listed in
// between starts afresh.
TEST_F(ScriptedDiskTest, ListingAgainKeepsTheSizeADiskToldWhileItStaysListed)
{
    const auto named = [](const std::vector<std::shared_ptr<DiskAccessor>>& disks, const std::string& name) {
        for (const auto& d : disks)
            if (d->LocalName() == name)
                return d;
        return std::shared_ptr<DiskAccessor>();
    };
    const auto asked = [this](const std::string& command) { return std::count(commands.begin(), commands.end(), command); };
    diskList = "d0\t/dev/d0\t0\rd1\t/dev/d1\t0";
    replies["phblkcnt"] = {"2048"};
    replies["phblksiz"] = {"512"};
    std::vector<std::shared_ptr<DiskAccessor>> first, second, third, fourth;
    client->FindDisks(first);
    ASSERT_TRUE(named(first, "/dev/d0"));
    EXPECT_EQ(named(first, "/dev/d0")->PhysBlockCount(), 2048);
    EXPECT_EQ(named(first, "/dev/d0")->PhysBlockSize(), 512);

    replies["phblkcnt"] = {""}; // the peer tells no size any more
    replies["phblksiz"] = {""};
    client->FindDisks(second);
    ASSERT_TRUE(named(second, "/dev/d0"));
    EXPECT_NE(named(second, "/dev/d0"), named(first, "/dev/d0"));
    const auto countsAsked = asked("phblkcnt");
    EXPECT_EQ(named(second, "/dev/d0")->PhysBlockCount(), 2048);
    EXPECT_EQ(named(second, "/dev/d0")->PhysBlockSize(), 512);
    EXPECT_EQ(asked("phblkcnt"), countsAsked) << "the size kept was asked for again";
    EXPECT_EQ(named(second, "/dev/d1")->PhysBlockCount(), 0) << "a size never told";

    diskList = "d1\t/dev/d1\t0";
    client->FindDisks(third);
    diskList = "d0\t/dev/d0\t0\rd1\t/dev/d1\t0";
    client->FindDisks(fourth);
    ASSERT_TRUE(named(fourth, "/dev/d0"));
    EXPECT_EQ(named(fourth, "/dev/d0")->PhysBlockCount(), 0) << "a disk listed anew after it was not kept its size";
}

namespace {

// A host of two disks, d0 and d1, scripted: it holds the requests of d0 until the test answers them
// (Answer) and answers those of d1 at once with d1Reply.
struct TwoDiskHost {
    // tags: its list says that it answers tags; withdrawals: also that it takes their withdrawals.
    explicit TwoDiskHost(bool tags, bool withdrawals = false)
    {
        TestSupport::AnswerDialogsFrom(shown, answers);
        const std::string field = std::string(tags ? "\ttags" : "") + (withdrawals ? "\twithdraw" : "");
        peer.script = [this, field](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
            if (id == RemoteConnection::MsgGoodbye)
                return std::make_pair(102, std::string("ack"));
            if (id == RemoteConnection::MsgDiskListRequest)
                return std::make_pair(202, "d0\t/dev/d0\t1" + field + "\rd1\t/dev/d1\t1" + field);
            if (id != RemoteConnection::MsgDiskRequest)
                return std::nullopt;
            requests.push_back(payload);
            const auto tagged = RemoteConnection::RequestTag(payload);
            const int32_t replyId = tagged ? tagged->first : RemoteConnection::MsgDiskReply;
            const std::string request = tagged ? tagged->second : payload;
            if (request.rfind("/dev/d0\r", 0) == 0) {
                held.push_back(replyId);
                return std::nullopt;
            }
            return d1Reply(replyId);
        };
        client = peer.ConnectClient();
        std::vector<std::shared_ptr<DiskAccessor>> disks;
        client->FindDisks(disks);
        for (const auto& d : disks)
            (d->LocalName() == "/dev/d0" ? d0 : d1) = d;
    }
    ~TwoDiskHost() { client->Stop(); }
    void Answer(const std::string& reply)
    {
        peer.Send(held.front(), reply);
        held.pop_front();
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Seams::DialogAnswer::Button> answers;
    ScriptedPeer peer;
    std::function<std::optional<std::pair<int32_t, std::string>>(int32_t replyId)> d1Reply = [](int32_t replyId) {
        return std::make_pair(replyId, std::string("16"));
    };
    std::vector<std::string> requests;
    std::deque<int32_t> held;
    std::shared_ptr<RemoteConnection> client;
    std::shared_ptr<DiskAccessor> d0, d1;
};

} // namespace

// A host that answers tags: a request of d1 is answered while one of d0 waits, on the main context
// and on a fiber. A tagged reply nobody waits for, and a second reply of one tag, are dropped unseen
// and answer no later request.
TEST(RemoteDiskTags, ARequestWaitsBesideAnotherDisksAndIsKnownByItsTag)
{
    TwoDiskHost host(true);
    ASSERT_TRUE(host.d0 && host.d1);
    int calls = 0;
    host.d1Reply = [&](int32_t replyId) {
        if (++calls == 1) {
            host.peer.Send(replyId + 100000, "stray"); // a tag nobody waits for
            host.peer.Send(replyId, "16");
            return std::make_pair(replyId, std::string("17")); // the same tag again
        }
        return std::make_pair(replyId, std::string("512"));
    };
    std::optional<int64_t> d0Count;
    Thread waiting([&] { d0Count = host.d0->PhysBlockCount(); });
    waiting.Run();
    ASSERT_TRUE(PumpUntil([&] { return !host.held.empty(); }));
    EXPECT_EQ(host.d1->PhysBlockCount(), 16);
    std::optional<std::string> onFiber;
    Thread other([&] { onFiber = host.client->SendRequest(*host.d1, 5, "phblksiz"); });
    other.Run();
    ASSERT_TRUE(PumpUntil([&] { return onFiber.has_value(); }));
    EXPECT_EQ(*onFiber, "512");
    EXPECT_FALSE(d0Count) << "d0's request took another's reply";
    host.Answer("64");
    ASSERT_TRUE(PumpUntil([&] { return d0Count.has_value(); }));
    EXPECT_EQ(*d0Count, 64);
    for (const std::string& request : host.requests)
        EXPECT_EQ(request.rfind("tag:", 0), 0u) << request;
    EXPECT_TRUE(host.shown.empty()) << host.shown[0].message;
    EXPECT_TRUE(host.client->IsConnected());
}

// A host that knows no tags (an older copy) gets untagged requests, one at a time: its replies are
// known by their place. A second disk's request waits its turn and then gets its own reply.
TEST(RemoteDiskTags, AHostThatKnowsNoTagsHasOneRequestInFlight)
{
    TwoDiskHost host(false);
    ASSERT_TRUE(host.d0 && host.d1);
    std::optional<int64_t> d0Count, d1Count;
    Thread first([&] { d0Count = host.d0->PhysBlockCount(); });
    Thread second([&] { d1Count = host.d1->PhysBlockCount(); });
    first.Run();
    ASSERT_TRUE(PumpUntil([&] { return !host.held.empty(); }));
    second.Run();
    Pump(300);
    EXPECT_EQ(host.requests.size(), 1u) << "a second request went out before the first was answered";
    EXPECT_FALSE(d1Count);
    host.Answer("64");
    ASSERT_TRUE(PumpUntil([&] { return d0Count && d1Count; }));
    EXPECT_EQ(*d0Count, 64);
    EXPECT_EQ(*d1Count, 16);
    ASSERT_EQ(host.requests.size(), 2u);
    for (const std::string& request : host.requests)
        EXPECT_NE(request.rfind("/dev/d", 0), std::string::npos) << request;
    EXPECT_EQ(host.d1->PhysBlockCount(), 16); // kept
    EXPECT_EQ(host.client->SendRequest(*host.d1, 5, "phblksiz"), "16");
}

// A request this side gives up (its waiting thread stopped, its wait cancelled, a reply that no read
// waits for late that did not come in time) is withdrawn from a host whose list says that it takes
// withdrawals, by the request's tag; a host that did not say so, or knows no tags, hears nothing.
TEST(RemoteDiskTags, ARequestGivenUpIsWithdrawnFromAHostThatTakesWithdrawals)
{
    struct Row {
        const char* name;
        bool tags, withdrawals;
    };
    for (const Row& row : {Row{"withdrawals", true, true}, Row{"tags only", true, false}, Row{"no tags", false, false}}) {
        TwoDiskHost host(row.tags, row.withdrawals);
        ASSERT_TRUE(host.d0 && host.d1) << row.name;
        const auto withdrawals = [&] {
            std::vector<std::string> seen;
            for (const std::string& request : host.requests)
                if (request.find("withdraw") != std::string::npos)
                    seen.push_back(request);
            return seen;
        };
        std::vector<std::string> expected;
        // Its thread is stopped while it waits (the window that waited closed).
        {
            Thread waiting([&] { host.d0->PhysBlockCount(); });
            waiting.Run();
            ASSERT_TRUE(PumpUntil([&] { return !host.held.empty(); })) << row.name;
        }
        if (row.withdrawals)
            expected.push_back("tag:" + std::to_string(host.held.back()) + "\r/dev/d0\rwithdraw");
        // It is not answered in time, and no read waits for its answer late.
        EXPECT_EQ(host.client->SendRequest(*host.d0, 1, "canwrite"), "") << row.name;
        if (row.withdrawals)
            expected.push_back("tag:" + std::to_string(host.held.back()) + "\r/dev/d0\rwithdraw");
        // The user cancels its wait.
        RemoteConnection::SetUserWait([](const std::string&, int32_t, const std::function<bool()>&) { return false; });
        const std::shared_ptr<void> noUserWait(nullptr, [](void*) { RemoteConnection::SetUserWait({}); });
        EXPECT_EQ(host.client->SendRequest(*host.d0, 20, "writ_ena"), RemoteConnection::kWaitCancelled) << row.name;
        if (row.withdrawals)
            expected.push_back("tag:" + std::to_string(host.held.back()) + "\r/dev/d0\rwithdraw");
        PumpUntil([&] { return !expected.empty() && withdrawals().size() >= expected.size(); }, 1000);
        EXPECT_EQ(withdrawals(), expected) << row.name;
    }
}

TEST_F(ScriptedDiskTest, DetachedDiskAnswersAlone)
{
    replies["phblkcnt"] = {"64"};
    ASSERT_EQ(disk->PhysBlockCount(), 64);
    disk->RemoteClosed();
    MemoryBlock out{512};
    EXPECT_FALSE(disk->ReadData(0, 512, &out, 0));
    EXPECT_EQ(disk->LastErrorMsg(), "no connection exists");
    EXPECT_EQ(disk->HostName(), "");
    EXPECT_FALSE(disk->IsBusy());
    EXPECT_EQ(disk->PhysBlockCount(), 64);
    EXPECT_EQ(disk->PhysBlockSize(), 0);
    EXPECT_FALSE(disk->EnableWriting());
    EXPECT_FALSE(disk->WriteData(0, &out, 0, 512, true));
    disk->ResetError();
    EXPECT_EQ(disk->LastErrorMsg(), "");
    EXPECT_THROW(disk->Open(), Exceptions::AssertException);
}

TEST_F(ReadAheadTest, EveryPatternOfReadsGetsTheHostsBytes)
{
    const int64_t size = kBlocks * kBlock;
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int32_t>> reads; // offset and length
    };
    std::vector<Case> cases = {{"forward to the end, the last piece shorter", {}},
                               {"backward", {}},
                               {"random", {}},
                               {"forward runs broken by jumps", {}},
                               {"forward with the length changing", {}},
                               {"the same piece again and again", {}}};
    const int32_t odd = 3 * kPiece;
    for (int64_t offset = 0; offset < size; offset += odd)
        cases[0].reads.emplace_back(offset, int32_t(std::min<int64_t>(odd, size - offset)));
    for (int64_t offset = size - kPiece; offset >= 0; offset -= kPiece)
        cases[1].reads.emplace_back(offset, kPiece);
    for (int64_t offset = 0; offset < size; offset += kPiece)
        cases[2].reads.emplace_back(offset, kPiece);
    std::shuffle(cases[2].reads.begin(), cases[2].reads.end(), std::mt19937(7));
    for (int64_t piece : {0, 1, 2, 3, 10, 11, 12, 4, 5, 30, 31, 6, 7, 8, 9, 10})
        cases[3].reads.emplace_back(piece * kPiece, kPiece);
    for (int32_t length : {kPiece, kPiece, kPiece, kBlock, kBlock, kPiece, kPiece, 2 * kPiece, 2 * kPiece})
        cases[4].reads.emplace_back(cases[4].reads.empty() ? 0 : cases[4].reads.back().first + cases[4].reads.back().second,
                                    length);
    for (int i = 0; i < 4; ++i)
        cases[5].reads.emplace_back(5 * kPiece, kPiece);
    for (const Case& c : cases)
        for (const auto& [offset, length] : c.reads)
            EXPECT_EQ(ReadAndCompare(offset, length), "") << c.name;
}

TEST_F(ReadAheadTest, OnlyReadsRunningOnAreReadAhead)
{
    // The pieces on their way, the one asked for included, are read in order.
    auto readUpTo = [this](int64_t lastPiece) {
        std::vector<int64_t> offsets;
        for (int64_t piece = 0; piece <= lastPiece; ++piece)
            offsets.push_back(piece * kPiece);
        return offsets;
    };
    const int64_t ahead = int64_t(RemoteConnection::kMaxReadsAhead);
    StartSequentialRun();
    EXPECT_EQ(HostReads(), readUpTo(ahead));
    for (int64_t piece = 2; piece < 12; ++piece)
        ASSERT_EQ(ReadAndCompare(piece * kPiece, kPiece), "");
    EXPECT_TRUE(PumpUntil([&] { return HostReads() == readUpTo(11 + ahead - 1); }))
        << "as many kept on their way; got " << HostReads().size() << " reads";

    // Reads that do not run on ask for their own piece only.
    served->calls.clear();
    for (int64_t piece : {20, 19, 25, 25})
        ASSERT_EQ(ReadAndCompare(piece * kPiece, kPiece), "");
    Pump(100);
    EXPECT_EQ(HostReads(), (std::vector<int64_t>{20 * kPiece, 19 * kPiece, 25 * kPiece, 25 * kPiece}));
}

TEST_F(ReadAheadTest, OtherRequestsBetweenReadsKeepThePiecesOnTheirWay)
{
    StartSequentialRun();
    const MemoryBlock bytes = MemoryBlock::FromString(std::string(kBlock, 'o'));
    ASSERT_TRUE(other->EnableWriting());
    ASSERT_TRUE(other->WriteData(0, &bytes, 0, kBlock, true)) << other->LastErrorMsg();
    MemoryBlock out{size_t(kBlock)};
    ASSERT_TRUE(other->ReadData(kBlock, kBlock, &out, 0));
    ASSERT_TRUE(remote->EnableWriting()) << "its interim reply is not taken for the answer";
    ASSERT_TRUE(remote->WriteData(kBlocks * kBlock - kPiece, &bytes, 0, kBlock, true)) << "a write past the pieces on their way";
    remote->LastErrorMsg();
    for (int64_t piece = 2; piece < 12; ++piece)
        ASSERT_EQ(ReadAndCompare(piece * kPiece, kPiece), "");
    Pump(100);
    std::vector<int64_t> reads = HostReads();
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(std::adjacent_find(reads.begin(), reads.end()), reads.end()) << "no piece read twice";
}

TEST_F(ReadAheadTest, AChangeBetweenReadsIsSeenByTheNextRead)
{
    const std::string changed(kPiece, 'w');
    const MemoryBlock bytes = MemoryBlock::FromString(changed);
    struct Case {
        const char* name;
        bool throughThePeer;
    };
    for (const Case c : {Case{"written through the peer", true}, Case{"written on the host", false}}) {
        served->SetBytes(0, std::string(size_t(kBlocks * kBlock), '\0'));
        StartSequentialRun();
        if (c.throughThePeer) {
            ASSERT_TRUE(remote->EnableWriting());
            ASSERT_TRUE(remote->WriteData(3 * kPiece, &bytes, 0, kPiece, true)) << remote->LastErrorMsg();
        } else {
            // The host's notice of the change comes after the pieces it read ahead: the read waits
            // for the notice itself, not for whatever message comes first.
            QSignalSpy heard(&pair.client->Socket(), &EasyTCPSocket::ReceivedMessage);
            ASSERT_TRUE(served->WriteData(3 * kPiece, &bytes, 0, kPiece, false));
            ASSERT_TRUE(PumpUntil([&] {
                return std::any_of(heard.begin(), heard.end(), [](const QList<QVariant>& message) {
                    return message.at(0).toInt() == RemoteConnection::MsgChunkChanged;
                });
            })) << "the host's change notice did not come";
        }
        for (int64_t piece = 2; piece < 6; ++piece)
            EXPECT_EQ(ReadAndCompare(piece * kPiece, kPiece), "") << c.name << ", piece " << piece;
        MemoryBlock out{size_t(kPiece)};
        ASSERT_TRUE(remote->ReadData(3 * kPiece, kPiece, &out, 0));
        EXPECT_EQ(out.StringValue(0, size_t(kPiece)), changed) << c.name;
    }
}

TEST(RemoteDiskLarge, ReadsLargerThanTheSystemsBuffersArriveIntact)
{
    // The host hands what the system does not take at once to the socket's buffer: the rest of a
    // reply follows in order, and the next replies after it.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    LoopbackPair pair;
    auto served = FakeDisk::Make(512, 64 * 1024, "/dev/big");
    pair.hostDisks->disks = {served};
    ASSERT_TRUE(pair.Connect());
    std::vector<std::shared_ptr<DiskAccessor>> disks = pair.ListDisks();
    ASSERT_EQ(disks.size(), 1u);
    constexpr int32_t kLarge = 12 << 20;
    constexpr int32_t kRun = 4 << 20;
    MemoryBlock out{size_t(kLarge)};
    ASSERT_TRUE(disks[0]->ReadData(512, kLarge, &out, 0)) << disks[0]->LastErrorMsg();
    EXPECT_TRUE(out.StringValue(0, size_t(kLarge)) == served->BytesAt(512, kLarge));
    for (int64_t offset = 0; offset < 32 << 20; offset += kRun) {
        ASSERT_TRUE(disks[0]->ReadData(offset, kRun, &out, 0)) << disks[0]->LastErrorMsg();
        EXPECT_TRUE(out.StringValue(0, size_t(kRun)) == served->BytesAt(offset, kRun)) << "at " << offset;
    }
}

TEST(RemoteDiskLarge, AnImageFilesBytesGoFromItsPagesIntact)
{
    // The host puts the bytes of an image file into a pipe and sends them from there; what the
    // system does not take at once is read out of the pipe and follows through the socket's
    // buffer. Every range gets the file's bytes, those of a page boundary's either side, of the
    // file's end and of a reply larger than the system's buffers, and a change of the file is seen.
    Seams::SetDialogResponder([](const Seams::DialogRequest&) { return Seams::DialogAnswer{}; });
    TestSupport::TempDir dir;
    const std::filesystem::path image = dir / "served.img";
    std::string content(size_t(24 << 20) + 300, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = char(i * 13 + i / 4093);
    TestSupport::WriteFile(image, content);
    auto file = std::make_shared<LocalFile>(image, false, 512);
    ASSERT_TRUE(file->Open());
    LoopbackPair pair;
    pair.hostDisks->disks = {file};
    ASSERT_TRUE(pair.Connect());
    std::vector<std::shared_ptr<DiskAccessor>> disks = pair.ListDisks();
    ASSERT_EQ(disks.size(), 1u);
    const int64_t size = int64_t(content.size());
    const std::pair<int64_t, int32_t> ranges[] = {
        {0, 512}, {4095, 2}, {100, 5000}, {4096, 1 << 20}, {3, 1 << 20}, {size - 700, 700}, {1 << 20, 20 << 20},
        {0, 1 << 20}, {1 << 20, 1 << 20},
    };
    for (auto [offset, length] : ranges) {
        MemoryBlock out{size_t(length)};
        ASSERT_TRUE(disks[0]->ReadData(offset, length, &out, 0)) << offset << ": " << disks[0]->LastErrorMsg();
        EXPECT_TRUE(out.StringValue(0, size_t(length)) == content.substr(size_t(offset), size_t(length))) << offset;
    }
    content.replace(size_t(2 << 20), 5, "fresh");
    TestSupport::WriteFile(image, content);
    MemoryBlock out{1 << 20};
    ASSERT_TRUE(disks[0]->ReadData((2 << 20) - 4096, 1 << 20, &out, 0)) << disks[0]->LastErrorMsg();
    EXPECT_EQ(out.StringValue(4096, 5), "fresh");
}

// A read of a peer's disk that does not answer waits for its time-out once, not once more for the
// disk's exact end (the block does not reach its last block). The answer that comes after the
// time-out is kept: the disk's readers are told of its bytes, and the next read of them takes
// them without asking the peer again; an answer to other bytes is not kept for these.
TEST(RemoteDiskLateAnswer, AReadWaitsOnceAndItsLateAnswerServesTheNextReadOfItsBytes)
{
    ScriptedPeer peer;
    std::vector<std::pair<int32_t, std::string>> heldReads; // tag, offset CR length
    bool answerReads = false;
    peer.script = [&](int32_t id, const std::string& payload) -> std::optional<std::pair<int32_t, std::string>> {
        if (id == RemoteConnection::MsgDiskListRequest)
            return std::make_pair(int32_t(RemoteConnection::MsgDiskListReply),
                                  std::string("d0\t/dev/d0\t0\t") + DiskCommandServer::kAnswersByTag);
        const auto tagged = RemoteConnection::RequestTag(payload);
        if (id != RemoteConnection::MsgDiskRequest || !tagged)
            return std::nullopt;
        const std::string& request = tagged->second;
        if (request.find("\rphblkcnt") != std::string::npos)
            return std::make_pair(tagged->first, std::string("2048"));
        if (request.find("\rphblksiz") != std::string::npos)
            return std::make_pair(tagged->first, std::string("512"));
        if (const size_t at = request.find("\rreaddata\r"); at != std::string::npos) {
            heldReads.emplace_back(tagged->first, request.substr(at + 10));
            if (answerReads)
                return std::make_pair(tagged->first, "ok-rd\r2560\r" + std::string(512, 'N'));
        }
        return std::nullopt;
    };
    std::shared_ptr<RemoteConnection> client = peer.ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    // Its disks hold the connection until it ends: it ends with the test.
    const std::shared_ptr<void> stop(nullptr, [client](void*) { client->Stop(); });
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    client->FindDisks(disks);
    ASSERT_EQ(disks.size(), 1u);
    const std::shared_ptr<DiskAccessor> disk = disks[0];
    auto blocks = std::make_shared<Container>(disk, 512);

    EXPECT_FALSE(blocks->ReadBlocks(5, 1));
    ASSERT_EQ(heldReads.size(), 1u) << "the read asked more of the peer than its bytes";
    EXPECT_EQ(heldReads[0].second, "2560\r512");
    EXPECT_EQ(disk->LastErrorMsg(), "no data received: /dev/d0 on the other computer has not answered for 30 s");

    struct Notices : NotificationReceiver {
        std::vector<std::string> seen;
        void Notify(int32_t, const std::any& info) override
        {
            if (const auto* change = std::any_cast<ChunkChangeInfo>(&info); change && change->byteRange)
                seen.push_back(change->device + " " + std::to_string(change->byteRange->Offset()) + " " +
                               std::to_string(change->byteRange->Length()));
        }
    } notices;
    const NotificationHandle subscription = DataCache::ChunkChanged()->AddListener(notices, 0, "test");
    const std::string late(512, 'L');
    peer.Send(heldReads[0].first, "ok-rd\r2560\r" + late);
    ASSERT_TRUE(PumpUntil([&] { return !notices.seen.empty(); }));
    EXPECT_EQ(notices.seen, std::vector<std::string>{"/dev/d0 2560 512"});
    std::shared_ptr<DataCache> block = blocks->ReadBlocks(5, 1);
    ASSERT_TRUE(block) << disk->LastErrorMsg();
    EXPECT_EQ(block->ToString(), late);
    EXPECT_EQ(heldReads.size(), 1u) << "the late answer was asked for again";

    // Once taken it is gone: the next read of those bytes asks the peer.
    answerReads = true;
    block = blocks->ReadBlocks(5, 1);
    ASSERT_TRUE(block) << disk->LastErrorMsg();
    EXPECT_EQ(block->ToString(), std::string(512, 'N'));
    EXPECT_EQ(heldReads.size(), 2u);
}
