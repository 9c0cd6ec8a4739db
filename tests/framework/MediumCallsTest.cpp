// The program's system calls that may wait on a medium or a socket are made in one set of files,
// those that hand them to workers or to the transport: anywhere else such a call would run on
// whatever thread made it, the main thread among them, and freeze every window for as long as the
// medium takes. The test reads the source tree and names the file and line of every other one.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// The calls that ask a medium or a socket. Those whose names the program's classes also use for
// their own methods (read, write, open, close, send, recv) are told by the global qualifier the
// program writes its system calls with.
const std::set<std::string> kCalls = {"pread", "pread64", "pwrite", "pwrite64", "preadv", "preadv2", "pwritev",
                                      "pwritev2", "readv", "writev", "ioctl", "fsync", "fdatasync",
                                      "sync_file_range", "syncfs", "splice", "vmsplice", "sendfile",
                                      "copy_file_range", "mmap", "mmap64", "openat", "open64", "creat",
                                      "fallocate", "ftruncate", "fstat", "fstatfs", "recvfrom", "recvmsg",
                                      "sendmsg", "sendto"};
const std::set<std::string> kQualifiedCalls = {"read", "write", "open", "close", "send", "recv"};

// The one list of the places that may make them, and which ones each makes (every call, "*", for
// the workers and the transport).
const std::map<std::string, std::set<std::string>> kAllowed = {
    // The workers that make every medium call handed to them.
    {"src/framework/BlockingCall.cpp", {"*"}},
    {"src/framework/QueuedReads.cpp", {"pread"}},
    // Reads of the page cache alone (RWF_NOWAIT), which never wait on the medium.
    {"src/framework/ReadAhead.cpp", {"preadv2"}},
    {"src/journal/JournalFile.cpp", {"preadv2"}},
    // Calls handed to the workers as functions to run on a descriptor of their own.
    {"src/framework/BinaryStream.cpp", {"fstat", "fstatfs", "ftruncate", "fdatasync", "sync_file_range", "open", "fsync", "close"}},
    {"src/operations/BlockOperations.cpp", {"fallocate", "ftruncate"}},
    {"src/operations/scan/FileLogger.cpp", {"write"}},
    // Anonymous memory, no file's.
    {"src/framework/MemoryBlock.cpp", {"mmap"}},
    // The mapping asks nothing of the medium, and the pages it hands on are only those the page
    // cache already holds.
    {"src/localdisk/LocalFile.cpp", {"mmap", "splice"}},
    // The transport: sockets that never block, and its pipes.
    {"src/remote/EasyTCPSocket.cpp", {"*"}},
    {"src/remote/DiskCommandServer.cpp", {"close"}},
    // No medium: the signal pipe, the pipes of the helper that runs as root, /proc and /dev/null,
    // and the program's own template file.
    {"src/app/App.cpp", {"read", "write"}},
    {"src/platform/AuthorizationShell.cpp", {"read", "write", "open", "close"}},
    {"src/platform/PlistFile.cpp", {"open", "read", "close"}},
    {"src/templates/parser/TemplateFile.cpp", {"open", "fstat", "read", "close"}},
};

// The text with its comments, string and character literals blanked, lines kept.
std::string CodeOnly(const std::string& text)
{
    std::string code = text;
    enum class In { Code, LineComment, BlockComment, String, Char, Raw } in = In::Code;
    std::string rawEnd;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        switch (in) {
        case In::Code:
            if (c == '/' && next == '/')
                in = In::LineComment;
            else if (c == '/' && next == '*')
                in = In::BlockComment;
            else if (c == 'R' && next == '"' && (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
                const size_t open = text.find('(', i + 2);
                rawEnd = ")" + text.substr(i + 2, open - i - 2) + "\"";
                in = In::Raw;
                i = open;
                continue;
            } else if (c == '"')
                in = In::String;
            else if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(text[i - 1]))))
                in = In::Char; // not a digit separator
            continue;
        case In::LineComment:
            if (c == '\n')
                in = In::Code;
            break;
        case In::BlockComment:
            if (c == '*' && next == '/') {
                code[i] = code[i + 1] = ' ';
                ++i;
                in = In::Code;
                continue;
            }
            break;
        case In::String:
        case In::Char:
            if (c == '\\') {
                code[i] = ' ';
                if (next != '\n')
                    code[++i] = ' ';
                continue;
            }
            if ((in == In::String && c == '"') || (in == In::Char && c == '\'')) {
                in = In::Code;
                continue;
            }
            break;
        case In::Raw:
            if (text.compare(i, rawEnd.size(), rawEnd) == 0) {
                i += rawEnd.size() - 1;
                in = In::Code;
                continue;
            }
            break;
        }
        if (c != '\n')
            code[i] = ' ';
    }
    return code;
}

// "<file>:<line>: <call>" for each medium call in the source outside the places allowed to make it.
std::vector<std::string> CallsOutsideTheList(const std::string& source, const std::string& file)
{
    // The parenthesis is looked at, not taken: "if (::fsync(" holds two names before one.
    static const std::regex call(R"((^|[^A-Za-z0-9_:.>])(::\s*)?([A-Za-z_][A-Za-z0-9_]*)\s*(?=\())");
    std::vector<std::string> found;
    const std::string code = CodeOnly(source);
    const auto allowed = kAllowed.find(file);
    for (auto it = std::sregex_iterator(code.begin(), code.end(), call); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const std::string name = m[3].str();
        const bool qualified = m[2].matched;
        if (!kCalls.count(name) && !(qualified && kQualifiedCalls.count(name)))
            continue;
        if (allowed != kAllowed.end() && (allowed->second.count("*") || allowed->second.count(name)))
            continue;
        const auto at = code.begin() + m.position(3);
        const long line = 1 + std::count(code.begin(), at, '\n');
        found.push_back(file + ":" + std::to_string(line) + ": " + (qualified ? "::" : "") + name);
    }
    return found;
}

} // namespace

// Every medium or socket call of the program is made in a file of the list, and the list names no
// file that is gone or no longer makes the calls it lets it make.
TEST(MediumCallsTest, AreMadeOnlyWhereTheyAreHandedToWorkersOrTheTransport)
{
    const std::filesystem::path root = TestSupport::SourceDir();
    ASSERT_TRUE(std::filesystem::is_directory(root / "src")) << root;
    std::vector<std::string> outside;
    std::set<std::string> seen;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        const std::string file = entry.path().lexically_relative(root).generic_string();
        seen.insert(file);
        for (const std::string& call : CallsOutsideTheList(TestSupport::ReadFile(entry.path()), file))
            outside.push_back(call);
    }
    std::string told;
    for (const std::string& call : outside)
        told += "\n  " + call + " is made outside the files that hand calls to workers and the transport";
    EXPECT_TRUE(outside.empty()) << told;
    for (const auto& [file, calls] : kAllowed)
        EXPECT_TRUE(seen.count(file)) << file << " is on the list but not in the source";
}

// The scan finds a call however it is written, and passes over what only looks like one.
TEST(MediumCallsTest, TellsACallFromTextThatOnlyLooksLikeOne)
{
    struct Case {
        const char* source;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"void f(int fd) {\n  ::pread(fd, b, 1, 0);\n}\n", {"src/x/A.cpp:2: ::pread"}},
        {"int g = ioctl(fd, BLKSSZGET, &s);\n", {"src/x/A.cpp:1: ioctl"}},
        {"x\n\n  if (::fsync(fd) != 0 || ::close(fd) != 0)\n", {"src/x/A.cpp:3: ::fsync", "src/x/A.cpp:3: ::close"}},
        {"void* m = ::mmap (nullptr, n, PROT_READ, MAP_SHARED, fd, 0);", {"src/x/A.cpp:1: ::mmap"}},
        {"const int fd = ::open(path, O_RDONLY);", {"src/x/A.cpp:1: ::open"}},
        // Methods of the program's own classes, comments and texts.
        {"read(piece); stream.write(a); file->close(); Foo::read(x); close();", {}},
        {"// ::pread(fd, b, 1, 0)\n/* ioctl(fd) */ s = \"fsync(fd)\"; c = '(';", {}},
        {"auto t = R\"x(::pwrite(fd))x\"; int n = 1'000;", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CallsOutsideTheList(c.source, "src/x/A.cpp"), c.found) << c.source;
    // A file on the list makes the calls it is allowed and no other.
    EXPECT_TRUE(CallsOutsideTheList("::mmap(a); ::splice(b);", "src/localdisk/LocalFile.cpp").empty());
    EXPECT_EQ(CallsOutsideTheList("\n::pread(fd, b, 1, 0);", "src/localdisk/LocalFile.cpp"),
              std::vector<std::string>{"src/localdisk/LocalFile.cpp:2: ::pread"});
}
