// Two connections in one process, linked over 127.0.0.1: the host's user is scripted through the
// dialog responder; the client lists, reads, writes and searches the host's disks.
#include "../operations/BadSectorDevice.h"
#include "DialogAnswers.h"
#include "RemoteTestSupport.h"
#include "TestSupport.h"
#include "UserInput.h"
#include "core/FindParams.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/LocalFile.h"
#include "model/Container.h"
#include "model/DataCache.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <deque>

using namespace RemoteTest;
using Button = Seams::DialogAnswer::Button;

namespace {

// Runs the host and the client as two ends in one process, the host serving two fake disks, and
// gives each test a fresh connected pair. What either end would show a user is kept in shown, and
// the replies are taken from answers, so a test scripts the consent first and then checks both the
// result on the client and the questions that led to it. ListedDisk is the usual way in, since a
// disk has to be listed before the host serves requests for it, and TrackedBlock builds on the
// disk it returns.
class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This comes before Connect, so that a question raised at any point of the connection is
        // already recorded and answered.
        TestSupport::AnswerDialogsFrom(shown, answers);
        disk = FakeDisk::Make(512, 64, "/dev/sdz");
        disk->SetShortName("sdz");
        // The disk starts out read-only, so a test that writes through the client has to go
        // through EnableWriting first.
        disk->SetWritable(false);
        // Eight blocks against the 64 of sdz: a block count that comes back as 8 can only be that
        // of sdy.
        other = FakeDisk::Make(512, 8, "/dev/sdy");
        other->SetShortName("sdy");
        pair.hostDisks->disks = {disk, other};
        // A fatal failure in SetUp keeps the test's body from running, so the tests can take the
        // connection for granted.
        ASSERT_TRUE(pair.Connect());
    }
    // Lists the host's disks, the user granting the list, and returns the client's sdz.
    std::shared_ptr<DiskAccessor> ListedDisk()
    {
        // Queued before the call, because the question comes up while ListDisks is still running.
        answers.push_back(Button::Action);
        // The disk is looked up by name because the list does not keep the host's order: the host
        // holds sdz first, yet the first test finds it second.
        for (const auto& d : pair.ListDisks())
            if (d->LocalName() == "/dev/sdz")
                return d;
        // Null tells the caller that the list came without sdz or did not come at all, so each
        // test checks the result before using it.
        return nullptr;
    }
    // A tracking buffer of one block of the listed disk, the host's user granting the read.
    std::shared_ptr<DataCache> TrackedBlock(const std::shared_ptr<DiskAccessor>& remote, int64_t block)
    {
        // With blocks of 512 bytes, block 4 covers the disk's bytes 2048 to 2559, the range a
        // change has to touch for this buffer to be concerned.
        auto container = std::make_shared<Container>(remote, 512);
        answers.push_back(Button::Action);
        std::shared_ptr<DataCache> tracked = container->ReadBlocks(block, 1);
        // Tracking is started only on a block that was really read; after a failed read the caller
        // gets the null pointer and its own check reports it.
        if (tracked)
            tracked->TrackChanges(nullptr, 0, 0, "test");
        return tracked;
    }
    // Reduces the dialogs to their messages in the order asked. Comparing the whole vector also
    // proves that no further question came up, which a search for one message would not.
    std::vector<std::string> Questions() const
    {
        std::vector<std::string> messages;
        for (const auto& r : shown)
            messages.push_back(r.message);
        return messages;
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Button> answers;
    std::shared_ptr<FakeDisk> disk, other;
    // Declared last and therefore destroyed first: the disks, the answers and the record of
    // dialogs are still there while the connections are taken down.
    LoopbackPair pair;
};

// These texts are compared whole, so a change of wording on the host has to be repeated here. The
// address is that of the loopback link, and the other two name sdz, so they do not match a
// question about sdy.
const std::string kAsksList = "The remote user (127.0.0.1) wants to see your list of disks.";
const std::string kAsksRead = "The remote user (127.0.0.1) wants to read from disk /dev/sdz";
const std::string kAsksModify = "The remote user (127.0.0.1) wants to modify disk /dev/sdz";

} // namespace

// One grant covers all later requests of its kind: three reads raise one question and two writes
// another, so the whole session ends with exactly three.
TEST_F(LoopbackTest, ListAfterConsentThenReadAskedOnceAndWriteAskedAgain)
{
    std::vector<std::shared_ptr<DiskAccessor>> before;
    // FindDisks asks nobody: the list question appears just once in the questions compared below,
    // and that one belongs to ListDisks.
    pair.client->FindDisks(before);
    EXPECT_TRUE(before.empty()) << "no list before the host's user allowed it";

    answers.push_back(Button::Action);
    std::vector<std::shared_ptr<DiskAccessor>> disks = pair.ListDisks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[1]->LocalName(), "/dev/sdz");
    EXPECT_EQ(disks[1]->LocalShortName(), "sdz");
    EXPECT_EQ(disks[1]->HostName(), "Remote (127.0.0.1)");
    // CanEnableWriting tells whether writing may be asked for, not whether it is on: it holds here
    // although the host's disk is still read-only.
    EXPECT_TRUE(disks[1]->CanEnableWriting());
    EXPECT_EQ(disks[1]->PhysBlockCount(), 64);
    EXPECT_EQ(disks[1]->PhysBlockSize(), 512);
    std::shared_ptr<DiskAccessor> remote = disks[1];

    // The buffer is twice the size of a read and is filled from its byte 512 on, so a reply stored
    // at the start of the buffer instead would be noticed.
    MemoryBlock block{1024};
    // The offsets are the start of the disk, the start of block 8, and one that is not aligned:
    // 512 bytes from 100 on end at 611 and so take parts of blocks 0 and 1.
    for (int64_t offset : {0, 4096, 100}) {
        // No answer is queued for the read question the first pass raises, and the read is still
        // expected to succeed.
        ASSERT_TRUE(remote->ReadData(offset, 512, &block, 512)) << remote->LastErrorMsg();
        EXPECT_EQ(block.StringValue(512, 512), disk->BytesAt(offset, 512));
    }
    EXPECT_EQ(Questions(), (std::vector<std::string>{kAsksList, kAsksRead})) << "reads are asked for once";
    // The prefix is exactly 24 characters long with its closing space; the rest of the explanation
    // can change without breaking the test.
    EXPECT_EQ(shown[0].explanation.substr(0, 24), "If he wants to view the ");

    // A single answer for everything that follows: EnableWriting raises the question, and both
    // writes pass on the grant it brings.
    answers.push_back(Button::Action);
    ASSERT_TRUE(remote->EnableWriting());
    EXPECT_TRUE(remote->CanWrite());
    MemoryBlock data = MemoryBlock::FromString(std::string(512, 'W'));
    ASSERT_TRUE(remote->WriteData(1024, &data, 0, 512, true));
    ASSERT_TRUE(remote->WriteData(2048, &data, 0, 512, true));
    ASSERT_TRUE(remote->ReadData(1024, 512, &block, 0));
    // Looked up on the host's disk itself, so the check does not depend on the client's way of
    // reading back.
    EXPECT_EQ(disk->BytesAt(2048, 512), std::string(512, 'W'));
    EXPECT_EQ(Questions(), (std::vector<std::string>{kAsksList, kAsksRead, kAsksModify}));
    EXPECT_TRUE(shown.back().explanation.empty());
    EXPECT_EQ(shown.back().alternateCaption, "Disconnect");
}

// A refusal holds for the one request only. The same list and the same read are asked for again
// and can then be granted, while a grant, once given, lasts.
TEST_F(LoopbackTest, DeniedListAndDeniedReadAskAgainNextTime)
{
    answers.push_back(Button::Cancel);
    EXPECT_EQ(pair.client->AskToSeeDisks(5), RemoteConnection::ListAnswer::Refused);
    std::vector<std::shared_ptr<DiskAccessor>> none;
    pair.client->FindDisks(none);
    EXPECT_TRUE(none.empty());

    // The list is asked for a second time after the refusal above, and this time the helper queues
    // the consent.
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    MemoryBlock block{512};
    answers.push_back(Button::Cancel);
    EXPECT_FALSE(remote->ReadData(0, 512, &block, 0));
    EXPECT_EQ(remote->LastErrorMsg(), "The host did not authorize you to read his disk");
    answers.push_back(Button::Action);
    EXPECT_TRUE(remote->ReadData(0, 512, &block, 0));
    std::vector<std::string> q = Questions();
    // Two questions for two reads: the refused one left nothing behind that would have answered
    // the second.
    EXPECT_EQ(std::count(q.begin(), q.end(), kAsksRead), 2);

    answers.push_back(Button::Cancel);
    EXPECT_FALSE(remote->EnableWriting());
    EXPECT_FALSE(remote->CanWrite());
    // Both ends share one responder, so the record also holds what the client's own user is told.
    // The last dialog is therefore this notice and not the host's question.
    EXPECT_EQ(shown.back().message, "The host did not authorize you to write to his disk");
    MemoryBlock data = MemoryBlock::FromString("x");
    answers.push_back(Button::Cancel);
    EXPECT_FALSE(remote->WriteData(0, &data, 0, 1, true));
    // The refused read and the refused write were both stopped before the disk, which leaves the
    // single granted read.
    EXPECT_EQ(disk->calls.size(), 1u) << "only the granted read reached the disk";
}

// An answer given after the asker's wait has run out counts for nothing: the client has already
// reported NoReply, and the host's user is told so in a second dialog.
TEST_F(LoopbackTest, LateYesToTheListIsTooLate)
{
    // The host's user takes longer than the asker waits.
    Seams::SetDialogResponder([this](const Seams::DialogRequest& r) {
        shown.push_back(r);
        // Pumping inside the responder keeps both ends running while the question is open, so the
        // client's wait of one second runs out within these 1500 ms. The second dialog is not the
        // list question and is answered without delay.
        if (r.message == kAsksList)
            Pump(1500);
        return Seams::DialogAnswer{};
    });
    EXPECT_EQ(pair.client->AskToSeeDisks(1), RemoteConnection::ListAnswer::NoReply);
    // The client's call can return while the host is still inside its question, so the second
    // dialog has to be pumped for.
    ASSERT_TRUE(PumpUntil([this] { return shown.size() == 2; }));
    EXPECT_EQ(shown[1].message, "You waited too long to respond.");
    EXPECT_EQ(shown[1].explanation, "The other user will have to request the disk access again");
}

TEST_F(LoopbackTest, WrittenBytesArriveIntactWhateverTheyHold)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    // The carriage return also separates the fields of a message, as in the change notices further
    // down, so data full of them shows whether the payload is ever split like fields.
    std::string bytes(512, '\r');
    // Every third byte takes a value of its own: 0, 3, 6 up to 255, then 2, 5 up to 254 once the
    // index passes 255. That spreads 171 different values, control characters and bytes above 127
    // among them, between the carriage returns.
    for (size_t i = 0; i < bytes.size(); i += 3)
        bytes[i] = char(i & 0xFF);
    // The length is given because the literal holds a NUL: without it the string would end after
    // three characters. Nine bytes replace nine, so the block stays at 512.
    bytes.replace(0, 9, std::string("\r\r\t\0\n\r:,\r", 9));
    const MemoryBlock data = MemoryBlock::FromString(bytes);
    answers.push_back(Button::Action);
    ASSERT_TRUE(remote->EnableWriting());
    ASSERT_TRUE(remote->WriteData(3 * 512, &data, 0, 512, true));
    // Checking the host's disk tests the way out alone; the read that follows tests the way back
    // with the same bytes.
    EXPECT_EQ(disk->BytesAt(3 * 512, 512), bytes);
    MemoryBlock back{512};
    ASSERT_TRUE(remote->ReadData(3 * 512, 512, &back, 0));
    EXPECT_EQ(back.ToString(), bytes);
}

TEST_F(LoopbackTest, SearchRepliesAndErrors)
{
    // The text starts at byte 17 of block 20, so the search has to report 20 * 512 = 10240 as the
    // position and 17 as the offset within the block.
    disk->SetBytes(20 * 512 + 17, "Needle\r\n");
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    FindParams params;
    // With -1 the data may lie anywhere in a chunk; a value from 0 up would tie it to that offset.
    params.atOffset = -1;
    // Lower case against the capital on the disk: it matches only while case does not matter. The
    // carriage return checks that search data, like written data, gets through unsplit.
    params.dataToFind = "needle\r";
    int64_t position = 0;
    bool found = false;
    int32_t offset = 0;
    // The position goes in as the place to start from and comes back as the start of the chunk
    // with the match. The bounds, 0 and 64 * 512, take in the whole disk.
    ASSERT_TRUE(remote->FindInChunks(params, 512, 500, 0, 64 * 512, position, found, offset)) << remote->LastErrorMsg();
    EXPECT_TRUE(found);
    EXPECT_EQ(position, 20 * 512);
    EXPECT_EQ(offset, 17);

    params.caseMatters = true;
    // A start other than 0 and other than the earlier hit, so that a position changed by the
    // failing search would show.
    position = 21 * 512;
    EXPECT_FALSE(remote->FindInChunks(params, 512, 500, 0, 64 * 512, position, found, offset));
    EXPECT_EQ(position, 21 * 512) << "a failed search leaves the position alone";
    EXPECT_EQ(Questions().size(), 2u) << "a search reads: the read grant covers it";
}

TEST_F(LoopbackTest, CommandsOutsideTheTableAndInCapitals)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    // A command the host does not know gets an answer that names it, so the client can tell it
    // from a request without an answer.
    EXPECT_EQ(pair.client->SendRequest(*remote, 2, "FROB", {"1"}), "unknown command 'FROB'");
    // Commands are matched without regard to case, and numbers and flags travel as text, hence
    // "64" and "no".
    EXPECT_EQ(pair.client->SendRequest(*remote, 2, "PhBlkCnt"), "64");
    EXPECT_EQ(pair.client->SendRequest(*remote, 2, "CANWRITE"), "no");
    EXPECT_EQ(pair.client->SendRequest(*remote, 2, "last_err"), "");
    EXPECT_EQ(pair.client->SendRequest(*remote, 2, "reseterr"), "reset-ok");
    // Built by hand instead of taken from the list, which is how a request for a name the host
    // never listed can be sent at all. It gets an empty reply, neither a count nor an error text.
    auto stranger = std::make_shared<RemoteDisk>("sdx", "/dev/sdx", false, pair.client);
    EXPECT_EQ(pair.client->SendRequest(*stranger, 2, "phblkcnt"), "") << "a disk the list did not hold";
}

// The requests are sent as raw commands, past any check the client's own disk object might make,
// so that it is the host's checking of the arguments that is tested.
TEST_F(LoopbackTest, NumbersFromThePeerOutOfRangeTouchNothing)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    // A sound set of search keys, its upper bound of 32768 being the size of the disk (64 * 512).
    // Rows that use it have their fault in the data that follows.
    const std::string allKeys = "ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:0,upperBound:32768";
    // One byte above the limit, the smallest length that must be turned down for its size.
    const std::string cap = std::to_string(DiskCommandServer::kMaxTransfer + 1);
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> arguments;
    };
    // Each row has one fault among otherwise usable values, so that a row cannot pass because of
    // another mistake. The long hex number is 2^64 + 512: cut to 64 bits it would turn into 512, a
    // good offset. The offset 32769 is one byte beyond the end of the disk, and three bytes at
    // offset 510 would end at 513 in a chunk of 512.
    const Case cases[] = {
        {"read length 0", "readdata", {"0", "0"}},
        {"negative read length", "readdata", {"0", "-512"}},
        {"read length above the cap", "readdata", {"0", cap}},
        {"read length as text", "readdata", {"0", "abc"}},
        {"read length with junk after it", "readdata", {"0", "512junk"}},
        {"read offset with junk after it", "readdata", {"512junk", "512"}},
        {"read offset whose hex digits wrap past 64 bits", "readdata", {"0x10000000000000200", "512"}},
        {"read offset beyond 64 bits in decimal", "readdata", {"99999999999999999999", "512"}},
        {"write offset whose hex digits wrap past 64 bits", "writedat", {"0x10000000000000200", "xx"}},
        {"write offset with junk after it", "writNonJ", {"512junk", "xx"}},
        {"read past the disk", "readdata", {std::to_string(64 * 512 + 1), "512"}},
        {"negative read offset", "readdata", {"-1", "512"}},
        {"write past the disk", "writedat", {std::to_string(64 * 512 + 1), "xx"}},
        {"write of nothing", "writedat", {"0"}},
        {"search chunk size 0", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:0,atOfs:-1,maxTime:100,lowerBound:0,upperBound:32768", "x"}},
        {"search time above the cap", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:60001,lowerBound:0,upperBound:32768", "x"}},
        {"search without a key", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,lowerBound:0,upperBound:32768", "x"}},
        {"search start below its bound", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:512,upperBound:32768", "x"}},
        {"search bounds reversed", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:0,upperBound:-1", "x"}},
        {"search for nothing", "fndincks", {allKeys}},
        {"search start with junk after it", "fndincks", {"ofs:512junk,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:0,upperBound:32768", "x"}},
        {"search bound that wraps past 64 bits", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:0,upperBound:0x10000000000000200", "x"}},
        {"search flag with junk after it", "fndincks", {"ofs:0,case:1x,reverse:0,chunkSize:512,atOfs:-1,maxTime:100,lowerBound:0,upperBound:32768", "x"}},
        {"search chunk size with junk after it", "fndincks", {"ofs:0,case:0,reverse:0,chunkSize:512k,atOfs:-1,maxTime:100,lowerBound:0,upperBound:32768", "x"}},
        {"search data longer than its chunk", "fndincks", {allKeys, std::string(513, 'x')}},
        {"search at an offset its data overruns", "fndincks",
         {"ofs:0,case:0,reverse:0,chunkSize:512,atOfs:510,maxTime:100,lowerBound:0,upperBound:32768", "xyz"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pair.client->SendRequest(*remote, 2, c.command, c.arguments), "bad arguments") << c.name;
    // The arguments are checked before the disk is touched and before the host's user is asked, so
    // a bad request leaves a trace in neither place.
    EXPECT_TRUE(disk->calls.empty());
    EXPECT_EQ(Questions(), std::vector<std::string>{kAsksList}) << "nobody is asked about a request that cannot run";
}

// A write on the host sends a notice to the client, which reads its tracked block again. The
// client must not pass the notice on in its turn, or the two ends would go on telling each other
// of one change.
TEST_F(LoopbackTest, ChangesOfListedDevicesReachThePeerAndAreNeverSentBack)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    std::shared_ptr<DataCache> tracked = TrackedBlock(remote, 4);
    ASSERT_TRUE(tracked);
    // The spies are set up after the list and the first read, so that what they count belongs to
    // the change alone.
    QSignalSpy hostHeard(&pair.host->Socket(), &EasyTCPSocket::ReceivedMessage);
    QSignalSpy clientHeard(&pair.client->Socket(), &EasyTCPSocket::ReceivedMessage);

    disk->SetWritable(true);
    MemoryBlock data = MemoryBlock::FromString("changed on the host");
    ASSERT_TRUE(disk->WriteData(4 * 512, &data, 0, int32_t(data.Size()), false)); // posts the host's notice
    // The 19 characters of the text arrive without the test reading anything: the notice makes the
    // client fetch the block again.
    ASSERT_TRUE(PumpUntil([&] { return tracked->StringValue(0, 19) == "changed on the host"; }));
    // Time for an echo or a second notice to arrive, since their absence is what the next checks
    // are about.
    Pump(100);
    ASSERT_EQ(clientHeard.count(), 1);
    EXPECT_EQ(clientHeard[0][0].value<int32_t>(), RemoteConnection::MsgChunkChanged);
    // How many requests the new read takes is left open; what matters is that everything the host
    // heard is a disk request.
    const int readsOnly = int(hostHeard.count());
    for (int i = 0; i < readsOnly; ++i)
        EXPECT_EQ(hostHeard[i][0].value<int32_t>(), RemoteConnection::MsgDiskRequest) << "nothing echoed";

    // A disk that was never listed to the peer is not told about.
    pair.hostDisks->disks.push_back(FakeDisk::Make(512, 4, "/dev/unlisted"));
    // This disk was added after the list had gone out, so the peer has no name for it, and the
    // count stays at the one notice for sdz.
    DataCache::NotifyChunkChange(*pair.hostDisks->disks.back(), std::nullopt);
    Pump(100);
    EXPECT_EQ(clientHeard.count(), 1);
}

// A change notice whose range is damaged (junk after its digits, beyond 64 bits, negative, empty)
// is ignored: only the sound one makes the tracked block be read again.
TEST_F(LoopbackTest, ChangeNoticesWithDamagedRangesAreIgnored)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    std::shared_ptr<DataCache> tracked = TrackedBlock(remote, 1);
    ASSERT_TRUE(tracked);
    // Counts the reads alone, so that other calls recorded by the disk do not disturb the
    // comparison.
    const auto reads = [this] {
        return std::count_if(disk->calls.begin(), disk->calls.end(),
                             [](const FakeDisk::Call& c) { return c.kind == FakeDisk::Call::Kind::Read; });
    };
    // Taken after the tracked block was first read, so only reads caused by the notices are
    // counted.
    const auto before = reads();
    // The tracked block is bytes 512 to 1023, and most damaged ranges would point at it if read
    // carelessly: "512junk" up to its letters, or the hex number cut to 64 bits, both give 512.
    // Accepting one of them would thus cost a read that the count shows.
    for (const char* range : {"512junk\r512", "512\r512junk", "0x10000000000000200\r512", "99999999999999999999\r512",
                              "-512\r512", "512\r0", "512", "\r512", "512\r"})
        pair.host->Socket().SendMessage(RemoteConnection::MsgChunkChanged, std::string("/dev/sdz\r") + range);
    // Sent last on the same connection, which keeps the order, so once this notice takes effect
    // the damaged ones have arrived before it.
    pair.host->Socket().SendMessage(RemoteConnection::MsgChunkChanged, "/dev/sdz\r512\r512");
    ASSERT_TRUE(PumpUntil([&] { return reads() > before; }));
    Pump(100);
    EXPECT_EQ(reads(), before + 1) << "only the sound notice reloads the block";
}

// The host answers tags: while a read of sdz waits for the host's user, a request of sdy from another
// thread is answered, and neither disk counts as busy for it.
TEST_F(LoopbackTest, ARequestOfAnotherDiskIsAnsweredWhileOneWaitsForTheHostsUser)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    for (const auto& [name, d] : std::map<std::string, std::shared_ptr<DiskAccessor>>{})
        (void)name, (void)d;
    std::string second;
    // Starts out true, so that the false expected at the end also proves that the thread got to
    // look.
    bool busyWhileWaiting = true;
    // Only set up here; it is started from inside the responder, which makes sure that its request
    // goes out while the question about sdz is open.
    Thread otherRequest([&] {
        busyWhileWaiting = remote->IsBusy();
        RemoteDisk sdy("sdy", "/dev/sdy", false, pair.client, true);
        second = pair.client->SendRequest(sdy, 5, "phblkcnt");
    });
    bool answeredDuringTheQuestion = false;
    Seams::SetDialogResponder([&](const Seams::DialogRequest&) {
        otherRequest.Run();
        // The question is held open until the other request has its reply or ten seconds are over.
        // Were the host to serve one request at a time, this would return false and the test would
        // fail instead of hanging.
        answeredDuringTheQuestion = PumpUntil([&] { return !second.empty(); }, 10000);
        Seams::DialogAnswer answer;
        answer.button = Button::Action;
        return answer;
    });
    MemoryBlock block{512};
    EXPECT_TRUE(remote->ReadData(0, 512, &block, 0)) << remote->LastErrorMsg();
    EXPECT_TRUE(answeredDuringTheQuestion) << "the other disk's request waited for the question";
    EXPECT_EQ(second, "8");
    EXPECT_FALSE(busyWhileWaiting);
    EXPECT_FALSE(remote->IsBusy());
}

// A Stop is agreed between both ends: neither reports a failure, the client announces the end
// once, and a disk object kept from before goes on existing without a connection.
TEST_F(LoopbackTest, GoodbyeEndsQuietlyAndDetachesThePeersDisks)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    QSignalSpy hostFailed(pair.host.get(), &RemoteConnection::ConnectionFailed);
    QSignalSpy clientFailed(pair.client.get(), &RemoteConnection::ConnectionFailed);
    QSignalSpy clientEnded(pair.client.get(), &RemoteConnection::ConnectionEnded);
    pair.client->Stop();
    EXPECT_TRUE(pair.client->IsIdle());
    EXPECT_EQ(pair.client->StatusText(), "not connected");
    // The client is idle as soon as its Stop returns, but the host learns of the end from the
    // socket and needs the event loop for it.
    ASSERT_TRUE(PumpUntil([&] { return pair.host->IsIdle(); }));
    EXPECT_EQ(hostFailed.count(), 0);
    EXPECT_EQ(clientFailed.count(), 0);
    EXPECT_EQ(clientEnded.count(), 1);

    MemoryBlock block{512};
    EXPECT_FALSE(remote->ReadData(0, 512, &block, 0));
    EXPECT_EQ(remote->LastErrorMsg(), "no connection exists");
    EXPECT_EQ(remote->HostName(), "");
    EXPECT_EQ(remote->HostTitle(), "Remote (127.0.0.1)") << "its windows still name the peer";
    EXPECT_FALSE(remote->IsBusy());
    EXPECT_EQ(remote->PhysBlockCount(), 0) << "never learned before the end";
}

// A peer that never says goodbye back: the goodbye's wait, bounded, goes on serving the user's input,
// and a Stop made meanwhile (the user's word) ends it.
TEST(RemoteStop, TheGoodbyesWaitTakesTheUsersInputAndAStopMeanwhileEndsIt)
{
    ScriptedPeer peer;
    // No reply to any message, so the goodbye stays unanswered and the client's Stop has to wait.
    peer.script = [](int32_t, const std::string&) -> std::optional<std::pair<int32_t, std::string>> {
        return std::nullopt;
    };
    std::shared_ptr<RemoteConnection> client = peer.ConnectClient();
    ASSERT_TRUE(client->IsConnected());
    QPushButton other{"Other"};
    other.resize(120, 40);
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    bool stopping = false;
    // Three outcomes are kept apart: empty if the click never arrived, false if it came outside
    // the outer Stop, true if it came during it.
    std::optional<bool> answeredWhileStopping;
    QObject::connect(&other, &QPushButton::clicked, [&] {
        answeredWhileStopping = stopping;
        // A Stop made from within the wait of the outer Stop, which has to cope with the
        // connection being ended underneath it.
        client->Stop();
    });
    // Queued before Stop is called: the test runs no event loop of its own afterwards, so only the
    // wait inside Stop can deliver the click.
    TestSupport::QueueUserClick(&other);
    stopping = true;
    client->Stop();
    stopping = false;
    EXPECT_EQ(answeredWhileStopping, std::optional<bool>(true)) << "the click waited for the end of the goodbye's wait";
    EXPECT_TRUE(client->IsIdle());
    EXPECT_EQ(client->StatusText(), "not connected");
}

TEST_F(LoopbackTest, VanishedPeerIsALostConnection)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    // Asked while the connection stands, which is what fills the cache that the last check relies
    // on.
    EXPECT_EQ(remote->PhysBlockCount(), 64);
    QSignalSpy failed(pair.client.get(), &RemoteConnection::ConnectionFailed);
    // The host is destroyed without a Stop, so no goodbye precedes the break and the client has to
    // report it as a failure.
    pair.host.reset();
    ASSERT_TRUE(PumpUntil([&] { return pair.client->IsIdle(); }));
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].value<std::string>(), "Lost connection");
    EXPECT_EQ(remote->PhysBlockCount(), 64) << "the cached count outlives the connection";
}

TEST_F(LoopbackTest, EveryStartForgetsGrantsAndTheList)
{
    std::shared_ptr<DiskAccessor> remote = ListedDisk();
    ASSERT_TRUE(remote);
    MemoryBlock block{512};
    ASSERT_TRUE(remote->ReadData(0, 512, &block, 0));
    pair.client->Stop();
    // The host must have finished with the old connection before the same pair is connected anew.
    ASSERT_TRUE(PumpUntil([&] { return pair.host->IsIdle(); }));
    ASSERT_TRUE(pair.Connect());
    // Carries the name and path that the last connection did list, so the empty reply shows that
    // the host has dropped its list, not that the name is unknown to it.
    auto stale = std::make_shared<RemoteDisk>("sdz", "/dev/sdz", true, pair.client);
    EXPECT_EQ(pair.client->SendRequest(*stale, 2, "phblkcnt"), "") << "the list of the last connection is not served";
    std::shared_ptr<DiskAccessor> again = ListedDisk();
    ASSERT_TRUE(again);
    // Taken after the new list question, so the one dialog more is the question about the read.
    const size_t asked = shown.size();
    ASSERT_TRUE(again->ReadData(0, 512, &block, 0));
    EXPECT_EQ(shown.size(), asked + 1) << "the read is asked for again";
}

TEST(RemoteConnection, AHungSectorOfAServedImageLeavesTheServingSideAnswering)
{
    // The host serves an image whose sector hangs far longer than this test waits: while the
    // peer's read of it hangs, the host's user is answered, and the peer's leaving ends the wait.
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    // Sector 300 starts at byte 153600, well inside the image of 1 MiB. The hang is four times the
    // bound of each wait, so a wait that succeeds in time did not do so because the sector
    // answered.
    constexpr int64_t kHungSector = 300;
    constexpr int kHangMs = 120000;
    constexpr int kBoundMs = 30000;
    std::vector<Seams::DialogRequest> shown;
    std::deque<Button> answers{Button::Action, Button::Action};
    TestSupport::AnswerDialogsFrom(shown, answers);
    TestSupport::TempDir dir;
    const std::filesystem::path image = dir / "served.img";
    TestSupport::WriteFile(image, std::string(1 << 20, 'i'));
    BadSectorDevice hung(dir, image, {QString("--slow=%1:1:%2").arg(kHungSector).arg(kHangMs)},
                         BadSectorDevice::Attach::FileOnly);
    auto file = std::make_shared<LocalFile>(hung.File(), false, 512);
    ASSERT_TRUE(hung.AskedByTheTest([&] { return file->Open(); })) << file->LastErrorMsg();
    // Declared after the device and its directory, so the connections go before the file system
    // they read from.
    LoopbackPair pair;
    pair.hostDisks->disks = {file};
    QSignalSpy failures(pair.host.get(), &RemoteConnection::ConnectionFailed);
    ASSERT_TRUE(pair.Connect());
    std::vector<std::shared_ptr<DiskAccessor>> disks = pair.ListDisks();
    ASSERT_EQ(disks.size(), 1u);

    // The read goes out without the peer waiting for it.
    ASSERT_TRUE(pair.client->ReadAhead(*disks[0], kHungSector * 512, 512));
    // The click is queued only once the read has reached the file system; earlier, it could be
    // handled before anything hangs.
    ASSERT_TRUE(PumpUntil([&] { return hung.SlowReadsStarted() > 0; }, kBoundMs));
    QPushButton other{"Other"};
    other.show();
    std::optional<bool> clickAfterTheSlowRead;
    // Records whether the slow read was already over when the click was handled, which tells a
    // responsive host from one that catches up afterwards.
    QObject::connect(&other, &QPushButton::clicked, [&] { clickAfterTheSlowRead = hung.SlowReadsEnded() > 0; });
    TestSupport::QueueUserClick(&other);
    ASSERT_TRUE(PumpUntil([&] { return clickAfterTheSlowRead.has_value(); }, kBoundMs));
    EXPECT_FALSE(*clickAfterTheSlowRead) << "the click waited for the hung read";

    pair.client->Stop();
    EXPECT_TRUE(PumpUntil([&] { return !pair.host->IsConnected() && pair.host->IsIdle(); }, kBoundMs));
    EXPECT_EQ(failures.count(), 0) << "the peer's goodbye was taken as a failure";
    // No thread is left, although the sector has not answered: the next check rules out that the
    // read simply came to its end.
    EXPECT_TRUE(PumpUntil([] { return Thread::LiveCount() == 0; }, kBoundMs)) << "the hung read was not given up";
    EXPECT_EQ(hung.SlowReadsEnded(), 0u);
    EXPECT_EQ(shown.size(), 2u) << "the list and the read are asked for, nothing else";
}

// The rows take both ends of the accepted range, 1024 and 65535, and the number just outside each.
// Spaces around the digits are accepted; a sign, a fraction, letters or an empty text give no
// number.
TEST(RemoteConnection, PortNumbers)
{
    const std::pair<const char*, std::optional<int32_t>> rows[] = {
        {"7250", 7250}, {" 1024 ", 1024}, {"65535", 65535}, {"1023", std::nullopt}, {"65536", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"-7250", std::nullopt}, {"72.5", std::nullopt}, {"0", std::nullopt},
    };
    for (const auto& [text, want] : rows)
        EXPECT_EQ(RemoteConnection::PortNumber(text), want) << '"' << text << '"';
}

TEST(RemoteConnection, ErrorTexts)
{
    EXPECT_EQ(RemoteConnection::ErrorText(102), "Lost connection");
    EXPECT_EQ(RemoteConnection::ErrorText(107), "Invalid port number");
    // A code without a text of its own still yields a message, with the code in it.
    EXPECT_EQ(RemoteConnection::ErrorText(104), "Unknown problem (code 104)");
    EXPECT_EQ(RemoteConnection::ErrorText(EasyTCPSocket::Refused),
              "Nothing answered at that address and port (the connection was refused)");
}

namespace {

// The host serves an image whose first 64 sectors hang far longer than the tests wait, beside a
// healthy disk; the client has listed both.
class HungDiskTest : public ::testing::Test {
protected:
    // Five times the bound below: whatever ends within kBoundMs was answered or given up, and did
    // not wait for the medium.
    static constexpr int kHangMs = 300000;
    static constexpr int kBoundMs = 60000;

    void SetUp() override
    {
        REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
        TestSupport::AnswerDialogsFrom(shown, answers);
        // Eight grants in advance, so that the tests can list, read and write without queueing an
        // answer at each step.
        answers.assign(8, Button::Action);
        TestSupport::WriteFile(dir / "served.img", std::string(1 << 20, 'h'));
        // Reads of the first 64 sectors hang, and so do writes of the 64 after them.
        hung = std::make_unique<BadSectorDevice>(dir, dir / "served.img",
                                                 QStringList{QString("--slow=0:64:%1").arg(kHangMs),
                                                             QString("--slow-write=64:64:%1").arg(kHangMs)},
                                                 BadSectorDevice::Attach::FileOnly);
        auto file = std::make_shared<LocalFile>(hung->File(), false, 512);
        ASSERT_TRUE(hung->AskedByTheTest([&] { return file->Open(); })) << file->LastErrorMsg();
        auto healthy = FakeDisk::Make(512, 64, "/dev/sdy");
        pair = std::make_unique<LoopbackPair>();
        pair->hostDisks->disks = {file, healthy};
        ASSERT_TRUE(pair->Connect());
        // The conditional picks the member that is assigned. Everything that is not the healthy
        // disk counts as the hung one, which works because the host serves just these two.
        for (const auto& disk : pair->ListDisks())
            (disk->LocalName() == "/dev/sdy" ? healthyDisk : hungDisk) = disk;
        ASSERT_TRUE(hungDisk && healthyDisk);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, and then there is no device yet. Making the
        // medium fast has to come first, or taking down the threads and the connection could sit
        // out a hanging write.
        if (hung)
            hung->MakeFast(); // a write is waited for however long it hangs
        readers.clear();
        pair.reset(); // before the file system goes
    }
    // A view's read of block 0 on a fiber of its own: its error text once it ends, "" on success.
    std::shared_ptr<std::optional<std::string>> StartRead(const std::shared_ptr<DiskAccessor>& disk)
    {
        // The inner optional is empty while the read runs, then holds "" or the error text. It is
        // shared with the thread, so the thread can still store its result after the test has let
        // go of its own pointer.
        auto outcome = std::make_shared<std::optional<std::string>>();
        readers.push_back(std::make_unique<Thread>([disk, outcome] {
            MemoryBlock block{512};
            *outcome = disk->ReadData(0, 512, &block, 0) ? "" : disk->LastErrorMsg();
        }));
        readers.back()->Run();
        return outcome;
    }
    // Writing enabled, a journaled write of one block at that block on a fiber of its own: its
    // error text once it ends, "" on success.
    std::shared_ptr<std::optional<std::string>> StartWrite(const std::shared_ptr<DiskAccessor>& disk, int64_t block)
    {
        auto outcome = std::make_shared<std::optional<std::string>>();
        readers.push_back(std::make_unique<Thread>([disk, outcome, block] {
            const MemoryBlock bytes = MemoryBlock::FromString(std::string(512, 'w'));
            // Its own prefix keeps a refusal to enable writing apart from a write that failed.
            if (!disk->EnableWriting())
                *outcome = "writing not enabled: " + disk->LastErrorMsg();
            else
                *outcome = disk->WriteData(block * 512, &bytes, 0, 512, true) ? "" : disk->LastErrorMsg();
        }));
        readers.back()->Run();
        return outcome;
    }

    std::vector<Seams::DialogRequest> shown;
    std::deque<Button> answers;
    TestSupport::TempDir dir;
    std::unique_ptr<BadSectorDevice> hung;
    std::unique_ptr<LoopbackPair> pair;
    std::shared_ptr<DiskAccessor> hungDisk, healthyDisk;
    std::vector<std::unique_ptr<Thread>> readers;
};

} // namespace

// While a read of the hung disk waits, the host answers the other disk's read, its size and content,
// the question for the list and the list. Once that read has been given up, the hung disk's next
// read fails soon, saying that it is not answering. The hung read never returned meanwhile.
TEST_F(HungDiskTest, AHungDiskHoldsUpOnlyItsOwnRequests)
{
    auto hungRead = StartRead(hungDisk);
    // The hung read must be under way before the other one starts, otherwise the healthy disk
    // could be served first and the test would prove nothing.
    ASSERT_TRUE(PumpUntil([&] { return hung->SlowReadsStarted() > 0; }, kBoundMs));
    auto healthyRead = StartRead(healthyDisk);
    // The wait ends with whichever read finishes first. On a host that serves them in turn the
    // hung one would be given up first, and the next check reports that.
    ASSERT_TRUE(PumpUntil([&] { return healthyRead->has_value() || hungRead->has_value(); }, kBoundMs));
    EXPECT_FALSE(hungRead->has_value()) << "the other disk's read waited for the hung one";
    EXPECT_EQ(healthyRead->value_or("(still waiting)"), "");
    // On the main context, as the disks window asks.
    const DiskContentInfo info = pair->client->GetDiskContentInfo(healthyDisk);
    EXPECT_TRUE(info.answered);
    EXPECT_EQ(healthyDisk->PhysBlockCount(), 64);
    // A list already granted can be asked for again, and the question still gets through to the
    // host's user while the read hangs.
    EXPECT_EQ(pair->client->AskToSeeDisks(10), RemoteConnection::ListAnswer::Granted);
    std::vector<std::shared_ptr<DiskAccessor>> listed;
    pair->client->FindDisks(listed);
    EXPECT_TRUE(pair->client->ListAnswered());
    EXPECT_EQ(listed.size(), 2u) << "the list did not come while the read hung";
    EXPECT_FALSE(hungRead->has_value()) << "the hung read ended before the others were answered";

    ASSERT_TRUE(PumpUntil([&] { return hungRead->has_value(); }, kBoundMs));
    EXPECT_EQ(**hungRead, "no data received: " + hungDisk->LocalName() + " on the other computer has not answered for 30 s");
    auto again = StartRead(hungDisk);
    // The 15 s are half of the 30 s after which the first read was given up, so only a read that
    // is turned down without that wait can pass.
    ASSERT_TRUE(PumpUntil([&] { return again->has_value(); }, 15000)) << "the next read waited the hang out again";
    // The first error says that nothing came back; this one is passed on from the host, which now
    // answers for the disk at once.
    EXPECT_EQ(**again, "the other computer could not read it: " + hungDisk->LocalName() + " is not answering");
    EXPECT_EQ(hung->SlowReadsEnded(), 0u);
}

// A write that hangs on the served image (a write is waited for, never given up) holds up the
// image's own requests only: the other disk is read meanwhile.
TEST_F(HungDiskTest, AWriteThatHangsHoldsUpOnlyItsDisk)
{
    // Block 100 lies among the sectors 64 to 127, whose writes hang; a read there would not.
    auto hungWrite = StartWrite(hungDisk, 100);
    // Also ends if the write is over early, for instance because writing was not enabled; the next
    // line then fails and shows its error text.
    ASSERT_TRUE(PumpUntil([&] { return hung->SlowWritesStarted() > 0 || hungWrite->has_value(); }, kBoundMs));
    ASSERT_GT(hung->SlowWritesStarted(), 0u) << hungWrite->value_or("");
    auto healthyRead = StartRead(healthyDisk);
    ASSERT_TRUE(PumpUntil([&] { return healthyRead->has_value(); }, kBoundMs));
    EXPECT_EQ(**healthyRead, "") << "the other disk's read waited for the hung write";
    EXPECT_EQ(hung->SlowWritesEnded(), 0u);
}

// The host lets its connection go (its window is closed) while a peer's write to its disk hangs:
// nothing waits for the write meanwhile (a write is waited for, never given up), and the connection
// goes once the write has ended.
TEST_F(HungDiskTest, AConnectionLetGoWhileAPeersWriteHangsIsNotWaitedFor)
{
    // Caught waiting, the test ends all the same once the medium answers on its own.
    hung->AnswerAfter(std::chrono::seconds(20));
    auto hungWrite = StartWrite(hungDisk, 100);
    ASSERT_TRUE(PumpUntil([&] { return hung->SlowWritesStarted() > 0 || hungWrite->has_value(); }, kBoundMs));
    ASSERT_GT(hung->SlowWritesStarted(), 0u) << hungWrite->value_or("");
    // A weak pointer watches the connection without keeping it alive, so it expires as soon as the
    // last real owner lets go.
    const std::weak_ptr<RemoteConnection> host = pair->host;
    // The pair gives up its own pointer here; from now on only the unfinished work holds the
    // connection.
    RemoteConnection::Retire(std::move(pair->host));
    EXPECT_EQ(hung->SlowWritesEnded(), 0u) << "letting the connection go waited for the hung write";
    EXPECT_FALSE(host.expired()) << "the connection went while its write was under way";
    // The write can now end, and with it the last reason to keep the connection.
    hung->MakeFast();
    EXPECT_TRUE(PumpUntil([&] { return host.expired(); }, kBoundMs)) << "the connection stayed after its write ended";
}

// The peer leaving, with a goodbye or without, ends at once every wait on the connection: the read
// that waits on the hung disk and the disk's next one that waits its turn behind it. The goodbye is
// answered while those reads wait, so the end it announces is no lost connection.
TEST_F(HungDiskTest, ThePeerLeavingEndsEveryWaitOnIt)
{
    for (const bool goodbye : {true, false}) {
        SCOPED_TRACE(goodbye ? "the host stops" : "the host's connection breaks off");
        // True in the second round, the first having ended the connection. The disks are listed
        // anew because the earlier objects belong to the connection that is gone.
        if (!pair->client->IsConnected()) {
            ASSERT_TRUE(pair->Connect());
            for (const auto& disk : pair->ListDisks())
                (disk->LocalName() == "/dev/sdy" ? healthyDisk : hungDisk) = disk;
        }
        auto hungRead = StartRead(hungDisk);
        auto waitingRead = StartRead(hungDisk);
        // The file system serves one read at a time: a read given up earlier still holds it.
        ASSERT_TRUE(PumpUntil([&] { return hung->SlowReadsStarted() > 0; }, kBoundMs));
        // Gives the second read time to reach the host and queue behind the first, and an early
        // end of either time to show.
        Pump(1000);
        EXPECT_FALSE(hungRead->has_value() || waitingRead->has_value());
        // A new spy for each round, so the count does not carry over from the one before.
        QSignalSpy failed(pair->client.get(), &RemoteConnection::ConnectionFailed);
        if (goodbye)
            pair->host->Stop();
        else
            pair->host->Socket().Disconnect();
        // Ten seconds are well below the 30 s after which a read is given up, so an end within
        // them comes from the connection going.
        EXPECT_TRUE(PumpUntil([&] { return hungRead->has_value() && waitingRead->has_value(); }, 10000))
            << "a wait outlived the connection";
        EXPECT_EQ(hungRead->value_or("(still waiting)"), "no connection exists");
        EXPECT_EQ(waitingRead->value_or("(still waiting)"), "no connection exists");
        if (goodbye)
            EXPECT_EQ(failed.count(), 0) << "the goodbye was not answered while the reads waited";
        else
            EXPECT_EQ(failed.count(), 1);
        ASSERT_TRUE(PumpUntil([&] { return pair->host->IsIdle() || !pair->host->IsConnected(); }));
        // Brings the host to rest after a broken connection as well, before the next round
        // connects the pair again.
        pair->host->Stop();
    }
}

// Every read of the served image failing, the peer's read says the host's reason, not that nothing came.
TEST(RemoteConnection, AHostsReadErrorReachesThePeerAsItsReadError)
{
    REQUIRE_AVAILABLE(BadSectorDevice::Unavailable());
    std::vector<Seams::DialogRequest> shown;
    std::deque<Button> answers{Button::Action, Button::Action};
    TestSupport::AnswerDialogsFrom(shown, answers);
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir / "served.img", std::string(1 << 20, 'e'));
    // 2048 sectors of 512 bytes are the whole image of 1 MiB, so a read fails wherever it falls.
    BadSectorDevice failing(dir, dir / "served.img", {"--bad=0:2048"}, BadSectorDevice::Attach::FileOnly);
    auto file = std::make_shared<LocalFile>(failing.File(), false, 512);
    ASSERT_TRUE(failing.AskedByTheTest([&] { return file->Open(); })) << file->LastErrorMsg();
    LoopbackPair pair;
    pair.hostDisks->disks = {file};
    ASSERT_TRUE(pair.Connect());
    std::vector<std::shared_ptr<DiskAccessor>> disks = pair.ListDisks();
    ASSERT_EQ(disks.size(), 1u);
    MemoryBlock block{512};
    EXPECT_FALSE(disks[0]->ReadData(0, 512, &block, 0));
    // The text has two parts: the client's own words up to the first colon, then the host's error
    // as it stood. The read was answered, so it must not be reported as "no data received".
    EXPECT_EQ(disks[0]->LastErrorMsg(), "the other computer could not read it: read error at ofs 0: Input/output error");
}
