#include "remote/DiskCommandServer.h"

#include "core/FindParams.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/DisksHost.h"
#include "localdisk/LocalDiskBase.h"
#include "model/DiskAccessor.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <optional>
#include <string_view>

using Button = Seams::DialogAnswer::Button;

namespace {

constexpr char CR = '\r';
const std::string kBadArguments = "bad arguments";

// A number of the peer's within [low, high], else none: a text with anything after its digits, or
// beyond 64 bits, is no number.
std::optional<int64_t> NumberIn(std::string_view text, int64_t low, int64_t high)
{
    const std::optional<int64_t> value = Globals::ExactIntVal(std::string(text), false);
    if (!value || *value < low || *value > high)
        return std::nullopt;
    return value;
}

// The disk ends at its last byte, also inside its last block (an image file whose length is no
// whole number of blocks): no byte past it is read or written.
int64_t DiskSize(DiskAccessor& disk)
{
    return std::max<int64_t>(disk.ByteSize(), 0);
}

// The end of the disk's last block: a search may be bounded there, as the peer knows the disk by
// its blocks; the disk's own search stops at its last byte.
int64_t BlocksEnd(DiskAccessor& disk)
{
    return std::max<int64_t>(disk.DiskAccessor::ByteSize(), 0);
}

// The offset of a request whose bytes [offset, offset + length) all lie inside the disk, else none.
// Reads and writes, journaled or not, pass this one check before anything is asked or touched.
std::optional<int64_t> RangeInDisk(DiskAccessor& disk, std::string_view offsetText, int64_t length)
{
    const int64_t size = DiskSize(disk);
    const std::optional<int64_t> offset = NumberIn(offsetText, 0, size);
    if (!offset || length <= 0 || length > size - *offset)
        return std::nullopt;
    return offset;
}

// The text before the first CR and the rest after it, both within the text.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view text)
{
    const size_t cr = text.find(CR);
    if (cr == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, cr), text.substr(cr + 1)};
}

// A command word of the table, in any letter case. A text of another length is told apart at once,
// however long it is.
bool SameWord(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The most of a peer's text that a reply repeats: a longer one is cut there.
constexpr size_t kLongestEcho = 64;

std::string Echo(std::string_view text)
{
    return text.size() <= kLongestEcho ? std::string(text) : std::string(text.substr(0, kLongestEcho)) + "...";
}

} // namespace

DiskCommandServer::DiskCommandServer(std::shared_ptr<DisksHost> localHost, Peer peer)
    : localHost(std::move(localHost)), peer(std::move(peer))
{
}

DiskCommandServer::~DiskCommandServer() = default;

DiskCommandServer::Transfer& DiskCommandServer::transferOf(const DiskAccessor& disk)
{
    return transfers[disk.LocalName()];
}

void DiskCommandServer::StartConnection()
{
    listAllowed = false;
    notAnswering.clear();
    accessRights.clear();
    lastLocalDisks.clear();
    failures.clear();
    pendingWriteEnable.reset();
}

bool DiskCommandServer::AskToShowList()
{
    const Button answer = *ask("The remote user (" + peer.address() + ") wants to see your list of disks.",
                               "If he wants to view the contents of one of your disks or even modify it, you will be "
                               "asked again for confirmation.",
                               "");
    listAllowed = answer == Button::Action;
    return listAllowed;
}

std::string DiskCommandServer::DiskList()
{
    lastLocalDisks.clear();
    if (!listAllowed)
        return {};
    std::vector<std::shared_ptr<DiskAccessor>> disks;
    localHost->FindDisks(disks);
    std::string lines;
    for (const auto& disk : disks) {
        if (!lines.empty())
            lines += CR;
        lines += disk->LocalShortName() + '\t' + disk->LocalName() + '\t' + (disk->CanEnableWriting() ? "1" : "0") +
                 '\t' + kAnswersByTag + '\t' + kWithdraw;
        lastLocalDisks[disk->LocalName()] = disk;
        Thread::YieldNow();
    }
    return lines;
}

std::shared_ptr<DiskAccessor> DiskCommandServer::ListedDisk(std::string_view name) const
{
    auto it = lastLocalDisks.find(name);
    return it == lastLocalDisks.end() ? nullptr : it->second;
}

std::optional<DiskCommandServer::Reply> DiskCommandServer::HandleRequest(std::string_view payload,
                                                                        const std::function<bool()>& givenUp)
{
    // The disk is looked up first: nothing else of a request for a disk not listed is read.
    auto [name, rest] = SplitFirst(payload);
    std::shared_ptr<DiskAccessor> disk = ListedDisk(name);
    if (!disk)
        return std::nullopt;
    if (const std::string left = disk->LeftReason(); !left.empty())
        return Reply{std::string(kGone) + CR + left, {}};
    // One request of a disk is handled at a time: its question finds this by the disk's name.
    const std::string key(name);
    givenUps[key] = givenUp;
    struct Handled {
        std::map<std::string, std::function<bool()>>& givenUps;
        const std::string& name;
        ~Handled() { givenUps.erase(name); }
    } handled{givenUps, key};
    auto [command, arguments] = SplitFirst(rest);
    auto [argument, data] = SplitFirst(arguments);
    if (argument.empty())
        data = {};
    Reply reply = Handle(disk, command, argument, data);
    // Every reply fits in one message, whatever the peer sent: a text that would not is cut.
    const size_t room = size_t(FrameCodec::kMaxPayload) - std::min(reply.data.size(), size_t(FrameCodec::kMaxPayload));
    if (reply.text.size() > room)
        reply.text.resize(room);
    return reply;
}

DiskCommandServer::Reply DiskCommandServer::Handle(const std::shared_ptr<DiskAccessor>& disk, std::string_view command,
                                                   std::string_view argument, std::string_view data)
{
    if (SameWord(command, "readdata"))
        return readData(*disk, argument, data);
    return {answer(disk, command, argument, data), {}};
}

std::string DiskCommandServer::answer(const std::shared_ptr<DiskAccessor>& disk, std::string_view command,
                                      std::string_view argument, std::string_view data)
{
    DiskAccessor& d = *disk;
    if (SameWord(command, "diskinf2"))
        return contentInfo(disk);
    if (SameWord(command, "phblkcnt"))
        return Globals::IntStr(d.PhysBlockCount());
    if (SameWord(command, "phblksiz"))
        return Globals::IntStr(d.PhysBlockSize());
    if (SameWord(command, "canwrite"))
        return d.CanWrite() ? "yes" : "no";
    if (SameWord(command, "writ_ena")) {
        // A disk that cannot be made writable (a read-only device or file) is refused at once, with
        // its reason, and its user is not asked about it.
        if (!d.CanWrite() && !d.CanEnableWriting()) {
            const std::string refusal = d.WritingRefusal();
            noteOutcome(d, false, refusal.empty() ? "writing cannot be enabled on " + d.LocalName() : refusal);
            return {};
        }
        if (!MayAccess(d, true))
            return "denied";
        pendingWriteEnable = disk;
        return "wait";
    }
    // A peer's write is journaled here whichever command it came by: the user who shares the
    // disk can roll back whatever a peer wrote.
    if (SameWord(command, "writedat") || SameWord(command, "writNonJ"))
        return writeData(d, argument, data);
    if (SameWord(command, "fndincks"))
        return search(d, argument, data);
    if (SameWord(command, "last_err")) {
        if (NotAnswering(d.LocalName()))
            return d.LocalName() + " is not answering";
        const auto failure = failures.find(d.LocalName());
        return failure != failures.end() ? failure->second : d.LastErrorMsg();
    }
    if (SameWord(command, "reseterr")) {
        d.ResetError();
        failures.erase(d.LocalName());
        return "reset-ok";
    }
    return "unknown command '" + Echo(command) + "'";
}

void DiskCommandServer::noteOutcome(DiskAccessor& disk, bool succeeded, const std::string& reason)
{
    if (succeeded) {
        failures.erase(disk.LocalName());
        return;
    }
    std::string text = reason.empty() ? disk.LastErrorMsg() : reason;
    failures[disk.LocalName()] = text.empty() ? "the disk gave no reason" : std::move(text);
}

std::string DiskCommandServer::EnableWriting(DiskAccessor& disk)
{
    const bool enabled = disk.EnableWriting();
    noteOutcome(disk, enabled);
    return enabled ? "write enabled" : "";
}

int32_t DiskCommandServer::RequesterWait(std::string_view payload)
{
    auto [name, rest] = SplitFirst(payload);
    auto [command, arguments] = SplitFirst(rest);
    // As long as the requesting side waits for each command's reply.
    const std::pair<const char*, int32_t> waits[] = {{"diskinf2", 15}, {"phblkcnt", 5}, {"phblksiz", 5},
                                                     {"canwrite", 2},  {"readdata", 30}, {"writ_ena", 20},
                                                     {"writedat", 5},  {"writNonJ", 5}};
    for (const auto& [word, seconds] : waits)
        if (SameWord(command, word))
            return seconds;
    if (SameWord(command, "fndincks")) {
        const std::optional<std::map<std::string, std::string>> values = SearchKeys(SplitFirst(arguments).first);
        const auto maxTime = values ? values->find("maxTime") : std::map<std::string, std::string>::const_iterator();
        const std::optional<int64_t> ms =
            !values || maxTime == values->end() ? std::nullopt : NumberIn(maxTime->second, 0, kMaxSearchMs);
        return 5 + int32_t(ms.value_or(0) / 1000);
    }
    return 2;
}

std::optional<std::map<std::string, std::string>> DiskCommandServer::SearchKeys(std::string_view text)
{
    if (text.size() > kLongestSearchKeys)
        return std::nullopt;
    return Globals::DictFromString(std::string(text));
}

uint64_t DiskCommandServer::QuestionsAsked(const std::string& name) const
{
    const auto it = questionsAsked.find(name);
    return it == questionsAsked.end() ? 0 : it->second;
}

bool DiskCommandServer::NotAnswering(const std::string& name) const
{
    return notAnswering.count(name) > 0;
}

void DiskCommandServer::NoteAnswering(const std::string& name, bool answered)
{
    if (answered)
        notAnswering.erase(name);
    else
        notAnswering.insert(name);
}

std::string DiskCommandServer::contentInfo(const std::shared_ptr<DiskAccessor>& disk)
{
    const DiskContentInfo info = localHost->GetDiskContentInfo(disk);
    std::string reply = std::string(info.iPod ? "1" : "0") + CR + Globals::IntStr(info.partType) + CR +
                        Globals::IntStr(info.blockSize) + CR;
    for (size_t i = 0; i < info.volumes.size(); ++i)
        reply += (i ? std::string(1, CR) : std::string()) + info.volumes[i];
    return reply;
}

DiskCommandServer::Reply DiskCommandServer::readData(DiskAccessor& disk, std::string_view offsetText,
                                                     std::string_view lengthText)
{
    const auto length = NumberIn(lengthText, 1, kMaxTransfer);
    const auto offset = length ? RangeInDisk(disk, offsetText, *length) : std::nullopt;
    if (!offset)
        return {kBadArguments, {}};
    if (!MayAccess(disk, false))
        return {"denied", {}};
    std::string head = "ok-rd" + std::string(1, CR) + Globals::IntStr(*offset) + CR;
    // An image's bytes are spliced into a pipe by a worker, and go from there to the socket
    // uncopied; the rest, and a range the splice came short of (an image cut short meanwhile),
    // are read through the disk on the serving thread, whose reads go to workers too: a page the
    // system's cache no longer holds is read from the medium there, never on the main thread.
    Transfer& transfer = transferOf(disk);
    if (std::shared_ptr<Pipe> pipe = spliceInto(disk, transfer, *offset, *length)) {
        noteOutcome(disk, true);
        return {std::move(head), {}, std::move(pipe), size_t(*length)};
    }
    const bool read = readInto(disk, transfer, *offset, *length);
    noteOutcome(disk, read);
    if (!read)
        return {};
    return {std::move(head), {transfer.buffer.Data(), transfer.buffer.Size()}};
}

DiskCommandServer::Pipe::~Pipe()
{
    for (int end : ends)
        if (end >= 0)
            ::close(end);
}

std::shared_ptr<DiskCommandServer::Pipe> DiskCommandServer::spliceInto(DiskAccessor& disk, Transfer& transfer,
                                                                       int64_t offset, int64_t length)
{
    auto* local = dynamic_cast<LocalDiskBase*>(&disk);
    if (!local || transfer.spliceRefused)
        return nullptr;
    // A pipe whose last reply did not go out whole may still hold bytes of it: a fresh one.
    if (!transfer.pipe || !transfer.pipe->clean) {
        auto fresh = std::make_shared<Pipe>();
        if (::pipe2(fresh->ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return nullptr; // out of descriptors for now: copied
        fresh->room = ::fcntl(fresh->ends[1], F_GETPIPE_SZ);
        transfer.pipe = std::move(fresh);
    }
    Pipe& pipe = *transfer.pipe;
    // The pipe holds the bytes page by page: a range takes every page it touches.
    static const int64_t page = std::max<int64_t>(::sysconf(_SC_PAGESIZE), 1);
    const int64_t room = (offset % page + length + page - 1) / page * page;
    if (pipe.room < room) {
        const int granted = room <= INT32_MAX ? ::fcntl(pipe.ends[1], F_SETPIPE_SZ, int(room)) : -1;
        if (granted < room)
            return nullptr; // an ordinary user's pipes may be kept small: copied
        pipe.room = granted;
    }
    const BlockingCall::Outcome moved = local->SpliceData(offset, int32_t(length), pipe.ends);
    if (moved.bytes != size_t(length)) {
        // The pipe may hold part of the bytes, or a worker given up may still add them.
        transfer.pipe.reset();
        if (moved.bytes == 0 && moved.error == EINVAL)
            transfer.spliceRefused = true; // this kind of disk or its file system cannot
        return nullptr;
    }
    Seams::ReplySpliced();
    pipe.clean = false; // until its reply has gone out whole
    return transfer.pipe;
}

bool DiskCommandServer::readInto(DiskAccessor& disk, Transfer& transfer, int64_t offset, int64_t length)
{
    if (transfer.buffer.Size() != size_t(length))
        transfer.buffer.Resize(size_t(length));
    return disk.ReadData(offset, int32_t(length), &transfer.buffer, 0);
}

std::string DiskCommandServer::writeData(DiskAccessor& disk, std::string_view offsetText, std::string_view data)
{
    if (int64_t(data.size()) > kMaxTransfer)
        return kBadArguments;
    const auto offset = RangeInDisk(disk, offsetText, int64_t(data.size()));
    if (!offset)
        return kBadArguments;
    if (!MayAccess(disk, true))
        return "denied";
    const MemoryBlock source(data.data(), data.size(), false);
    const bool written = disk.WriteData(*offset, &source, 0, int32_t(data.size()), true);
    noteOutcome(disk, written);
    return written ? "data written" : "write failed";
}

std::string DiskCommandServer::search(DiskAccessor& disk, std::string_view keys, std::string_view data)
{
    const std::optional<std::map<std::string, std::string>> read = SearchKeys(keys);
    if (!read)
        return kBadArguments;
    const std::map<std::string, std::string>& args = *read;
    for (const char* key : {"ofs", "atOfs", "case", "reverse", "chunkSize", "maxTime", "lowerBound", "upperBound"})
        if (!args.count(key))
            return kBadArguments;
    const auto chunkSize = NumberIn(args.at("chunkSize"), 1, kMaxTransfer);
    const auto maxTime = NumberIn(args.at("maxTime"), 0, kMaxSearchMs);
    const auto atOffset = NumberIn(args.at("atOfs"), INT32_MIN, INT32_MAX);
    // -1 stands for a bound or start that is no number.
    const int64_t upperBound = NumberIn(args.at("upperBound"), 0, BlocksEnd(disk)).value_or(-1);
    const int64_t lowerBound = NumberIn(args.at("lowerBound"), 0, INT64_MAX).value_or(-1);
    const int64_t position = NumberIn(args.at("ofs"), 0, INT64_MAX).value_or(-1);
    const auto caseMatters = NumberIn(args.at("case"), INT64_MIN, INT64_MAX);
    const auto reverse = NumberIn(args.at("reverse"), INT64_MIN, INT64_MAX);
    if (!chunkSize || !maxTime || !atOffset || !caseMatters || !reverse || lowerBound < 0 || upperBound < lowerBound ||
        position < lowerBound || position > upperBound || data.empty() || int64_t(data.size()) > *chunkSize)
        return kBadArguments;
    FindParams params;
    params.atOffset = int32_t(*atOffset);
    params.caseMatters = *caseMatters != 0;
    params.reverseScan = *reverse != 0;
    params.dataToFind = std::string(data);
    // A match at a fixed offset must end inside a chunk.
    if (!params.FitsIn(*chunkSize))
        return kBadArguments;
    if (!MayAccess(disk, false))
        return "denied";
    int64_t ofs = position;
    bool found = false;
    int32_t chunkOffset = 0;
    const bool searched = disk.FindInChunks(params, int32_t(*chunkSize), int32_t(*maxTime), lowerBound, upperBound,
                                            ofs, found, chunkOffset);
    noteOutcome(disk, searched);
    if (!searched)
        return std::string("notfound") + CR + disk.LastErrorMsg();
    return std::string("ok") + CR + "ofs:" + Globals::IntStr(ofs) + ",found:" + (found ? "1" : "0") +
           ",chkofs:" + Globals::IntStr(chunkOffset);
}

bool DiskCommandServer::MayAccess(const DiskAccessor& disk, bool modify)
{
    const std::string name = disk.LocalName();
    auto it = accessRights.find(name);
    const int32_t level = it == accessRights.end() ? 0 : it->second;
    if (level == 3 || (level > 0 && !modify))
        return true;
    const auto givenUp = givenUps.find(name);
    const std::optional<Button> asked =
        ask("The remote user (" + peer.address() + ") wants to " + (modify ? "modify" : "read from") + " disk " + name,
            modify ? "" : "If he wants to modify the disk later, you will be asked again for confirmation.",
            "Disconnect", givenUp == givenUps.end() ? std::function<bool()>() : givenUp->second);
    if (!asked)
        return false;
    const Button answer = *asked;
    ++questionsAsked[name];
    if (answer == Button::Action) {
        accessRights[name] = modify ? 3 : std::max(level, 1);
        return true;
    }
    if (answer == Button::Alternate)
        peer.disconnect();
    return false;
}

std::shared_ptr<DiskAccessor> DiskCommandServer::TakePendingWriteEnable()
{
    return std::move(pendingWriteEnable);
}

std::optional<Seams::DialogAnswer::Button> DiskCommandServer::ask(const std::string& message,
                                                                  const std::string& explanation,
                                                                  const std::string& alternate,
                                                                  const std::function<bool()>& givenUp)
{
    // One question at a time: the disks are served side by side, and each may want its first.
    while (asking && !Thread::OnMainContext())
        Thread::Sleep(10);
    if (givenUp && givenUp())
        return std::nullopt;
    asking = true;
    struct Asked {
        bool& asking;
        ~Asked() { asking = false; }
    } asked{asking};
    Seams::Beep();
    Seams::DialogRequest request;
    request.message = message;
    request.explanation = explanation;
    request.icon = "ask";
    request.cancelCaption = "Cancel";
    request.alternateCaption = alternate;
    request.sheet = true;
    request.parent = peer.window();
    const Button answer = Seams::AskUser(request).button;
    return answer;
}
