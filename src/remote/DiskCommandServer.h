#pragma once
// This machine's side of the disk commands a peer sends: the list of disks, the command table that
// runs one command on one listed disk and words its reply, and the consent of the local user, who
// is asked before the peer may see the list, before it first reads a disk and again before it
// first modifies it. Grants last for one connection.
//
// Everything a command takes from the peer is checked before a disk is touched: a disk that was
// not in the list sent in this connection is not served (nothing else of its request is read), and
// a number out of range, or a byte range that does not lie wholly inside the disk, is answered "bad
// arguments" without reading, writing or asking anything. Every reply fits in one message: a text
// of the peer's that a reply repeats is cut short.

#include "framework/MemoryBlock.h"
#include "framework/Seams.h"
#include "remote/FrameCodec.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

class DiskAccessor;
class DisksHost;
class QWidget;

class DiskCommandServer {
public:
    // What the server needs of its connection.
    struct Peer {
        std::function<std::string()> address; // the peer's address, named in every question
        std::function<void()> disconnect;     // the user answered a question with "Disconnect"
        std::function<QWidget*()> window;     // where the questions are shown
    };
    // The longest read, write or search chunk a command may ask for: its reply fits in one message.
    static constexpr int64_t kMaxTransfer = FrameCodec::kMaxPayload - 1024;
    // The longest time slice a search may ask for, in milliseconds.
    static constexpr int64_t kMaxSearchMs = 60000;
    static constexpr const char* kAnswersByTag = "tags";
    // A list field after kAnswersByTag: this side takes a withdrawal of a tagged request of the
    // disk, a request "tag:<n> CR <disk name> CR withdraw" with the tag of the request given up
    // (RemoteConnection). The same word is that request's command.
    static constexpr const char* kWithdraw = "withdraw";
    // The reply to every command on a listed disk that has left this machine (ejected, unplugged),
    // then CR and how it left: the peer's commands on it end there, as at their Abort.
    static constexpr const char* kGone = "gone";

    DiskCommandServer(std::shared_ptr<DisksHost> localHost, Peer peer);
    ~DiskCommandServer();
    DiskCommandServer(const DiskCommandServer&) = delete;
    DiskCommandServer& operator=(const DiskCommandServer&) = delete;

    // A new connection: the list permission, the grants and the list sent are forgotten.
    void StartConnection();
    // Asks the local user whether the peer may see the list of disks; the answer holds for the
    // rest of the connection.
    bool AskToShowList();
    bool ListAllowed() const { return listAllowed; }
    // The list of disks as the peer receives it; the disks in it are the ones served from now on.
    // "" (no disks) while the user has not allowed the list. Each line is the disk's short name,
    // TAB, its name, TAB, "1" when it can be made writable else "0", and then TAB and kAnswersByTag:
    // this side answers the disk's tagged requests by their tags (RemoteConnection::RequestTag), and
    // TAB and kWithdraw: it takes their withdrawals. A copy that reads three fields takes no notice
    // of the others, and never tags a request; one that reads four never withdraws one.
    std::string DiskList();
    // The disk of that name in the last list sent in this connection, else none.
    std::shared_ptr<DiskAccessor> ListedDisk(std::string_view name) const;
    // A reply: its text, then the bytes a read got (none for other commands). The bytes are the
    // server's own buffer for that disk, valid until the disk's next request is handled, so that a
    // large read goes out without being copied into a message first. Requests of different disks
    // may be handled at once (each waiting on its own medium); two of one disk may not.
    // A read of an image file has its bytes in a pipe instead (piped of them, data empty), which
    // the reply's sender empties into the socket and then marks clean; a pipe not marked so is not
    // used again.
    struct Pipe {
        int ends[2] = {-1, -1};
        int64_t room = 0;
        bool clean = true;
        Pipe() = default;
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;
        ~Pipe();
    };
    struct Reply {
        std::string text;
        std::span<const uint8_t> data;
        std::shared_ptr<Pipe> pipe = nullptr;
        size_t piped = 0;
    };
    // Serves one disk request of the peer, "<disk name> CR <command> CR <argument> CR <data>": the
    // reply, or none when the disk is not in the last list sent. givenUp tells whether the peer has
    // given the request up: then its question to the local user is not asked (the request is
    // refused, and nothing is recorded), as nobody waits for its answer any more.
    std::optional<Reply> HandleRequest(std::string_view payload, const std::function<bool()>& givenUp = {});
    // Runs one command on a listed disk and returns the reply.
    Reply Handle(const std::shared_ptr<DiskAccessor>& disk, std::string_view command, std::string_view argument,
                 std::string_view data);
    // Whether the peer may read (or modify) the disk, asking the local user when it may not yet.
    bool MayAccess(const DiskAccessor& disk, bool modify);
    // How many seconds the requester of that request waits for its reply (a "fndincks" as long as
    // its search may run, and 5 s more).
    // A key text of a search longer than kLongestSearchKeys counts as none.
    static int32_t RequesterWait(std::string_view payload);
    // The keys of a search ("fndincks"); none when the text is longer than any eight keys of it
    // can be, which is then not read.
    static constexpr size_t kLongestSearchKeys = 1024;
    static std::optional<std::map<std::string, std::string>> SearchKeys(std::string_view text);
    // A disk is not answering from the moment a command on it was given up, its medium hanging,
    // until a command on it ends in time; "last_err" then names it as not answering.
    bool NotAnswering(const std::string& name) const;
    void NoteAnswering(const std::string& name, bool answered);
    // Counts the questions to the local user about that disk that have been answered.
    uint64_t QuestionsAsked(const std::string& name) const;
    // The disk whose writing a "writ_ena" is to enable once its first reply has gone out; taken once.
    std::shared_ptr<DiskAccessor> TakePendingWriteEnable();
    // Enables writing on the disk that a "writ_ena" named: its second reply, "write enabled" or ""
    // (the reason then goes to "last_err").
    std::string EnableWriting(DiskAccessor& disk);

private:
    // The reply of every command but "readdata".
    std::string answer(const std::shared_ptr<DiskAccessor>& disk, std::string_view command, std::string_view argument,
                       std::string_view data);
    std::string contentInfo(const std::shared_ptr<DiskAccessor>& disk);
    Reply readData(DiskAccessor& disk, std::string_view offsetText, std::string_view lengthText);
    // What a read of one disk keeps from read to read: its buffer, its pipe, and whether its file
    // system refuses a splice (its reads are then copied).
    struct Transfer {
        MemoryBlock buffer;
        std::shared_ptr<Pipe> pipe;
        bool spliceRefused = false;
    };
    // The range spliced into the transfer's pipe (made or enlarged for it): none when no pipe can
    // hold it or the splice came short, and the range is then read and copied instead.
    std::shared_ptr<Pipe> spliceInto(DiskAccessor& disk, Transfer& transfer, int64_t offset, int64_t length);
    Transfer& transferOf(const DiskAccessor& disk);
    // The range read into the transfer's buffer.
    bool readInto(DiskAccessor& disk, Transfer& transfer, int64_t offset, int64_t length);
    std::string writeData(DiskAccessor& disk, std::string_view offsetText, std::string_view data);
    std::string search(DiskAccessor& disk, std::string_view keys, std::string_view data);
    // What "last_err" answers for the disk after a command of the peer's: nothing after a success,
    // the reason (the disk's own error when none is given) after a failure.
    void noteOutcome(DiskAccessor& disk, bool succeeded, const std::string& reason = {});
    // The user's answer; none when givenUp holds once it is this question's turn (nothing asked).
    std::optional<Seams::DialogAnswer::Button> ask(const std::string& message, const std::string& explanation,
                                                   const std::string& alternate,
                                                   const std::function<bool()>& givenUp = {});

    std::shared_ptr<DisksHost> localHost;
    Peer peer;
    bool listAllowed = false;
    std::map<std::string, int32_t> accessRights; // LocalName to 1 (read) or 3 (read and modify)
    std::map<std::string, std::shared_ptr<DiskAccessor>, std::less<>> lastLocalDisks;
    std::map<std::string, std::function<bool()>> givenUps; // per disk name, of the request being handled
    std::shared_ptr<DiskAccessor> pendingWriteEnable;
    std::set<std::string> notAnswering;
    std::map<std::string, uint64_t> questionsAsked; // per disk name
    std::map<std::string, Transfer> transfers; // per disk name
    std::map<std::string, std::string> failures; // per disk name, the reason of the peer's last command that failed
    bool asking = false; // a question to the local user is open: the next one waits for its answer
};
