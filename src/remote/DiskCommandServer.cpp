#include "remote/DiskCommandServer.h"

#include "core/FindParams.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "localdisk/DisksHost.h"
#include "localdisk/LocalDiskBase.h"
#include "model/DiskAccessor.h"

#include <QString>

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

using Button = Seams::DialogAnswer::Button;

namespace {

constexpr char CR = '\r';
const std::string kBadArguments = "bad arguments";

// A number of the peer's within [low, high], else none: a text with anything after its digits, or
// beyond 64 bits, is no number.
std::optional<int64_t> NumberIn(const std::string& text, int64_t low, int64_t high)
{
    const std::optional<int64_t> value = Globals::ExactIntVal(text, false);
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
std::optional<int64_t> RangeInDisk(DiskAccessor& disk, const std::string& offsetText, int64_t length)
{
    const int64_t size = DiskSize(disk);
    const std::optional<int64_t> offset = NumberIn(offsetText, 0, size);
    if (!offset || length <= 0 || length > size - *offset)
        return std::nullopt;
    return offset;
}

// The text before the first CR and the rest after it.
std::pair<std::string, std::string> SplitFirst(const std::string& text)
{
    const size_t cr = text.find(CR);
    if (cr == std::string::npos)
        return {text, {}};
    return {text.substr(0, cr), text.substr(cr + 1)};
}

bool SameWord(const std::string& a, const char* b)
{
    return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

} // namespace

DiskCommandServer::DiskCommandServer(std::shared_ptr<DisksHost> localHost, Peer peer)
    : localHost(std::move(localHost)), peer(std::move(peer))
{
}

DiskCommandServer::~DiskCommandServer()
{
    for (auto& [name, transfer] : transfers)
        closePipe(transfer);
}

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

std::shared_ptr<DiskAccessor> DiskCommandServer::ListedDisk(const std::string& name) const
{
    auto it = lastLocalDisks.find(name);
    return it == lastLocalDisks.end() ? nullptr : it->second;
}

std::optional<DiskCommandServer::Reply> DiskCommandServer::HandleRequest(const std::string& payload,
                                                                        const std::function<bool()>& givenUp)
{
    auto [name, rest] = SplitFirst(payload);
    std::shared_ptr<DiskAccessor> disk = ListedDisk(name);
    if (!disk)
        return std::nullopt;
    if (const std::string left = disk->LeftReason(); !left.empty())
        return Reply{std::string(kGone) + CR + left, {}};
    // One request of a disk is handled at a time: its question finds this by the disk's name.
    givenUps[name] = givenUp;
    struct Handled {
        std::map<std::string, std::function<bool()>>& givenUps;
        const std::string& name;
        ~Handled() { givenUps.erase(name); }
    } handled{givenUps, name};
    auto [command, arguments] = SplitFirst(rest);
    auto [argument, data] = SplitFirst(arguments);
    if (argument.empty())
        data.clear();
    return Handle(disk, command, argument, data);
}

DiskCommandServer::Reply DiskCommandServer::Handle(const std::shared_ptr<DiskAccessor>& disk, const std::string& command,
                                                   const std::string& argument, const std::string& data)
{
    if (SameWord(command, "readdata"))
        return readData(*disk, argument, data);
    return {answer(disk, command, argument, data), {}};
}

std::string DiskCommandServer::answer(const std::shared_ptr<DiskAccessor>& disk, const std::string& command,
                                      const std::string& argument, const std::string& data)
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
        if (!MayAccess(d, true))
            return "denied";
        pendingWriteEnable = disk;
        return "wait";
    }
    if (SameWord(command, "writedat"))
        return writeData(d, argument, data, true);
    if (SameWord(command, "writNonJ"))
        return writeData(d, argument, data, false);
    if (SameWord(command, "fndincks"))
        return search(d, argument, data);
    if (SameWord(command, "last_err"))
        return NotAnswering(d.LocalName()) ? d.LocalName() + " is not answering" : d.LastErrorMsg();
    if (SameWord(command, "reseterr")) {
        d.ResetError();
        return "reset-ok";
    }
    return "unknown command '" + command + "'";
}

int32_t DiskCommandServer::RequesterWait(const std::string& payload)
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
        auto [keys, data] = SplitFirst(arguments);
        const std::map<std::string, std::string> values = Globals::DictFromString(keys);
        const auto maxTime = values.find("maxTime");
        const std::optional<int64_t> ms =
            maxTime == values.end() ? std::nullopt : NumberIn(maxTime->second, 0, kMaxSearchMs);
        return 5 + int32_t(ms.value_or(0) / 1000);
    }
    return 2;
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

DiskCommandServer::Reply DiskCommandServer::readData(DiskAccessor& disk, const std::string& offsetText,
                                                     const std::string& lengthText)
{
    const auto length = NumberIn(lengthText, 1, kMaxTransfer);
    const auto offset = length ? RangeInDisk(disk, offsetText, *length) : std::nullopt;
    if (!offset)
        return {kBadArguments, {}};
    if (!MayAccess(disk, false))
        return {"denied", {}};
    const std::string head = "ok-rd" + std::string(1, CR) + Globals::IntStr(*offset) + CR;
    // Bytes the system's cache holds go out the way the replies so far showed fastest (see
    // ReadReplyRoute). Spliced or mapped, the reply holds the file's own pages until the bytes
    // have gone out: a write made here meanwhile may show in what the peer receives, as it would
    // in a read made a moment later.
    Transfer& transfer = transferOf(disk);
    if (auto* local = dynamic_cast<LocalDiskBase*>(&disk)) {
        const ReadReplyRoute::Way way = route.Choose(Seams::Microseconds(), *length);
        if (way == ReadReplyRoute::Way::Splice && !pipeFor(transfer, *offset, *length)) {
            route.Unavailable(way);
        } else if (way == ReadReplyRoute::Way::Splice) {
            if (local->SpliceData(*offset, int32_t(*length), transfer.pipeEnds[1]))
                return {head, {}, transfer.pipeEnds[0], size_t(*length)};
            closePipe(transfer); // it may hold part of the bytes
        } else if (const std::span<const uint8_t> cached = local->CachedBytes(*offset, int32_t(*length));
                   !cached.empty()) {
            if (way == ReadReplyRoute::Way::Mapping)
                return {head, cached};
            if (readInto(disk, transfer, *offset, *length))
                return {head, {transfer.buffer.Data(), transfer.buffer.Size()}};
            return {};
        }
        route.WentOtherwise();
    }
    if (!readInto(disk, transfer, *offset, *length))
        return {};
    return {head, {transfer.buffer.Data(), transfer.buffer.Size()}};
}

bool DiskCommandServer::readInto(DiskAccessor& disk, Transfer& transfer, int64_t offset, int64_t length)
{
    if (transfer.buffer.Size() != size_t(length))
        transfer.buffer.Resize(size_t(length));
    return disk.ReadData(offset, int32_t(length), &transfer.buffer, 0);
}

bool DiskCommandServer::pipeFor(Transfer& transfer, int64_t offset, int64_t length)
{
    if (transfer.pipeEnds[0] < 0) {
        if (::pipe2(transfer.pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
            transfer.pipeEnds[0] = transfer.pipeEnds[1] = -1;
            return false;
        }
        transfer.pipeRoom = ::fcntl(transfer.pipeEnds[1], F_GETPIPE_SZ);
    }
    // The pipe holds the bytes page by page: a range takes every page it touches.
    static const int64_t page = std::max<int64_t>(::sysconf(_SC_PAGESIZE), 1);
    const int64_t room = (offset % page + length + page - 1) / page * page;
    if (transfer.pipeRoom < room) {
        const int granted = room <= INT32_MAX ? ::fcntl(transfer.pipeEnds[1], F_SETPIPE_SZ, int(room)) : -1;
        if (granted < room)
            return false; // an ordinary user's pipes may be kept small
        transfer.pipeRoom = granted;
    }
    return true;
}

void DiskCommandServer::closePipe(Transfer& transfer)
{
    for (int& end : transfer.pipeEnds) {
        if (end >= 0)
            ::close(end);
        end = -1;
    }
    transfer.pipeRoom = 0;
}

std::string DiskCommandServer::writeData(DiskAccessor& disk, const std::string& offsetText, const std::string& data,
                                         bool journaled)
{
    if (int64_t(data.size()) > kMaxTransfer)
        return kBadArguments;
    const auto offset = RangeInDisk(disk, offsetText, int64_t(data.size()));
    if (!offset)
        return kBadArguments;
    if (!MayAccess(disk, true))
        return "denied";
    const MemoryBlock source = MemoryBlock::FromString(data);
    return disk.WriteData(*offset, &source, 0, int32_t(data.size()), journaled) ? "data written" : "write failed";
}

std::string DiskCommandServer::search(DiskAccessor& disk, const std::string& keys, const std::string& data)
{
    const std::map<std::string, std::string> args = Globals::DictFromString(keys);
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
    params.dataToFind = data;
    // A match at a fixed offset must end inside a chunk.
    if (!params.FitsIn(*chunkSize))
        return kBadArguments;
    if (!MayAccess(disk, false))
        return "denied";
    int64_t ofs = position;
    bool found = false;
    int32_t chunkOffset = 0;
    if (!disk.FindInChunks(params, int32_t(*chunkSize), int32_t(*maxTime), lowerBound, upperBound, ofs, found,
                           chunkOffset))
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
