#include "platform/PlistFile.h"

#include "framework/BlockingCall.h"
#include "framework/MemoryBlock.h"
#include "platform/PlatformObjects.h"

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <filesystem>
#include <optional>
#include <signal.h>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace PlatformCF;

namespace PlistFile {

namespace {

// A preferences file is small; anything bigger or deeper is not ours.
constexpr std::uintmax_t kMaxFileSize = 16 * 1024 * 1024;
constexpr int kMaxDepth = 64;
constexpr double kUnixToAbsolute = 978307200.0;

struct Reader {
    QXmlStreamReader xml;
    std::string problem;

    void Fail(const std::string& why)
    {
        if (problem.empty())
            problem = "line " + std::to_string(xml.lineNumber()) + ": " + why;
    }

    // Reads the value element the reader stands on, up to and including its end tag.
    CFTypeRef Value(int depth)
    {
        if (depth > kMaxDepth) {
            Fail("nested too deeply");
            return nullptr;
        }
        const QString name = xml.name().toString();
        if (name == "dict")
            return Dict(depth);
        if (name == "array")
            return Array(depth);
        if (name == "true" || name == "false") {
            xml.skipCurrentElement();
            return CFRetain(SharedBoolean(name == "true"));
        }
        const QString text = xml.readElementText();
        if (xml.hasError())
            return nullptr;
        if (name == "string")
            return CFStringCreateWithText(text.toStdString());
        if (name == "integer") {
            bool ok = false;
            qlonglong v = text.trimmed().toLongLong(&ok);
            if (!ok) {
                Fail("bad integer");
                return nullptr;
            }
            int64_t i = v;
            return CFNumberCreate(nullptr, kCFNumberSInt64Type, &i);
        }
        if (name == "real") {
            bool ok = false;
            double d = text.trimmed().toDouble(&ok);
            if (!ok && text.trimmed() == "nan")
                d = NAN, ok = true;
            if (!ok) {
                Fail("bad real");
                return nullptr;
            }
            return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
        }
        if (name == "data") {
            QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
            return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.constData()), CFIndex(bytes.size()));
        }
        if (name == "date") {
            QDateTime at = QDateTime::fromString(text.trimmed(), Qt::ISODate);
            if (!at.isValid()) {
                Fail("bad date");
                return nullptr;
            }
            return CFDateCreate(nullptr, double(at.toSecsSinceEpoch()) - kUnixToAbsolute);
        }
        Fail("unknown element <" + name.toStdString() + ">");
        return nullptr;
    }

    CFTypeRef Dict(int depth)
    {
        static const CFCallBacks retaining;
        CFTypeRef dict = CFDictionaryCreateMutable(nullptr, 0, &retaining, &retaining);
        while (problem.empty() && xml.readNextStartElement()) {
            if (xml.name() != QLatin1String("key")) {
                Fail("a <dict> entry without <key>");
                break;
            }
            CFTypeRef key = CFStringCreateWithText(xml.readElementText().toStdString());
            CFTypeRef value = xml.readNextStartElement() ? Value(depth + 1) : nullptr;
            if (!value)
                Fail("a <key> without value");
            CFDictionarySetValue(dict, key, value);
            CFRelease(key);
            CFRelease(value);
        }
        if (!problem.empty() || xml.hasError()) {
            CFRelease(dict);
            return nullptr;
        }
        return dict;
    }

    CFTypeRef Array(int depth)
    {
        static const CFCallBacks retaining;
        CFTypeRef array = CFArrayCreateMutable(nullptr, 0, &retaining);
        while (problem.empty() && xml.readNextStartElement()) {
            CFTypeRef value = Value(depth + 1);
            if (value)
                CFArrayAppendValue(array, value);
            CFRelease(value);
        }
        if (!problem.empty() || xml.hasError()) {
            CFRelease(array);
            return nullptr;
        }
        return array;
    }
};

std::string RealText(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "+infinity" : "-infinity";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

// URLs, the null object and the like have no property-list form: they are left out of the file.
bool Storable(CFTypeRef ref)
{
    switch (ref->kind) {
    case ObjectKind::String: case ObjectKind::Number: case ObjectKind::Boolean: case ObjectKind::Data:
    case ObjectKind::Date: case ObjectKind::Array: case ObjectKind::Dictionary:
        return true;
    default:
        return false;
    }
}

void WriteValue(QXmlStreamWriter& xml, CFTypeRef ref)
{
    switch (ref->kind) {
    case ObjectKind::String:
        xml.writeTextElement("string", QString::fromStdString(static_cast<StringObject*>(ref)->text));
        break;
    case ObjectKind::Number: {
        auto* n = static_cast<NumberObject*>(ref);
        if (n->isFloat)
            xml.writeTextElement("real", QString::fromStdString(RealText(n->d)));
        else
            xml.writeTextElement("integer", QString::number(qlonglong(n->i)));
        break;
    }
    case ObjectKind::Boolean: xml.writeEmptyElement(static_cast<BooleanObject*>(ref)->value ? "true" : "false"); break;
    case ObjectKind::Data: {
        auto& b = static_cast<DataObject*>(ref)->bytes;
        QByteArray bytes(reinterpret_cast<const char*>(b.data()), qsizetype(b.size()));
        xml.writeTextElement("data", QString::fromLatin1(bytes.toBase64()));
        break;
    }
    case ObjectKind::Date: {
        auto at = QDateTime::fromSecsSinceEpoch(qint64(std::llround(static_cast<DateObject*>(ref)->at + kUnixToAbsolute)),
                                                Qt::UTC);
        xml.writeTextElement("date", at.toString(Qt::ISODate));
        break;
    }
    case ObjectKind::Array:
        xml.writeStartElement("array");
        for (CFTypeRef item : static_cast<ArrayObject*>(ref)->items)
            if (Storable(item))
                WriteValue(xml, item);
        xml.writeEndElement();
        break;
    case ObjectKind::Dictionary:
        xml.writeStartElement("dict");
        for (auto& p : static_cast<DictionaryObject*>(ref)->pairs) {
            if (p.key->kind != ObjectKind::String || !Storable(p.value))
                continue; // property-list keys are texts
            xml.writeTextElement("key", QString::fromStdString(static_cast<StringObject*>(p.key)->text));
            WriteValue(xml, p.value);
        }
        xml.writeEndElement();
        break;
    default:
        break;
    }
}

std::string ErrnoText(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// Left to the folder's owner, so a copy running as root does not take the user's file away.
void MatchFolderOwner(int fd, const std::filesystem::path& folder)
{
    struct stat st {};
    if (geteuid() != 0 || BlockingCall::Stat(folder.string(), st) != 0 || st.st_uid == 0)
        return;
    const uid_t uid = st.st_uid;
    const gid_t gid = st.st_gid;
    // The file stays root's when this fails; the user can still replace it in the own folder.
    BlockingCall::OnDescriptor(fd, [uid, gid](int descriptor, void*) { return ::fchown(descriptor, uid, gid); }, nullptr, 0);
}

// A name in the file's folder that no other save uses, this program's or another copy's: the
// file's name, ".", the process id, "-", a count and "-" a number from the clock.
std::string TemporaryName(const std::string& path)
{
    static std::atomic<uint64_t> made{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return path + "." + std::to_string(::getpid()) + "-" + std::to_string(made++) + "-" + std::to_string(now % 1000000);
}

// The process id in a temporary file's name (as TemporaryName makes them) of the file named
// fileName; none for any other name.
std::optional<pid_t> TemporaryOwner(const std::string& name, const std::string& fileName)
{
    if (name.size() <= fileName.size() + 1 || name.compare(0, fileName.size(), fileName) != 0 ||
        name[fileName.size()] != '.')
        return std::nullopt;
    const std::string rest = name.substr(fileName.size() + 1);
    int64_t pid = 0;
    int dashes = 0;
    bool digit = false;
    for (const char c : rest) {
        if (c == '-' && digit && dashes < 2) {
            ++dashes;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            if (dashes == 0 && (pid = pid * 10 + (c - '0')) > INT32_MAX)
                return std::nullopt;
            digit = true;
        } else {
            return std::nullopt;
        }
    }
    if (dashes != 2 || !digit || pid <= 0)
        return std::nullopt;
    return pid_t(pid);
}

// The name the process runs under ("" when it cannot be told).
std::string ProcessName(pid_t pid)
{
    std::string name;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return name;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n > 0)
        name.assign(text, size_t(n));
    return name;
}

// Whether another copy of this program runs as the process, and may be saving through its
// temporary file: a process that has ended, or whose id another program has taken, saves nothing.
bool RunningCopy(pid_t pid, const std::string& ownName)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    const std::string name = ProcessName(pid);
    return name.empty() || name == ownName;
}

} // namespace

CFTypeRef Read(const std::string& path, std::string& problem)
{
    struct stat st {};
    if (BlockingCall::Stat(path, st) != 0) {
        if (errno != ENOENT)
            problem = ErrnoText("cannot read", path);
        return nullptr;
    }
    if (uint64_t(st.st_size) > kMaxFileSize) {
        problem = path + ": file too big";
        return nullptr;
    }
    const int fd = BlockingCall::Open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = ErrnoText("cannot read", path);
        return nullptr;
    }
    // One byte more than the length asked: a file that grew past the limit meanwhile is refused too.
    MemoryBlock bytes(size_t(st.st_size) + 1, true, MemoryBlock::Unfilled{});
    const BlockingCall::Outcome read = BlockingCall::Read(fd, 0, bytes, 0, bytes.Size());
    BlockingCall::Close(fd);
    if (read.error != 0 || read.bytes > kMaxFileSize) {
        errno = read.error;
        problem = read.error != 0 ? ErrnoText("cannot read", path) : path + ": file too big";
        return nullptr;
    }
    Reader r;
    r.xml.addData(QByteArray(reinterpret_cast<const char*>(bytes.Data()), qsizetype(read.bytes)));
    CFTypeRef top = nullptr;
    if (r.xml.readNextStartElement() && r.xml.name() == QLatin1String("plist") && r.xml.readNextStartElement())
        top = r.Value(0);
    else
        r.Fail("no <plist> element");
    if (r.problem.empty() && r.xml.hasError())
        r.Fail(r.xml.errorString().toStdString());
    if (!r.problem.empty()) {
        CFRelease(top);
        problem = path + ": " + r.problem;
        return nullptr;
    }
    return top;
}

std::string ToXml(CFTypeRef top)
{
    QByteArray out;
    QXmlStreamWriter xml(&out);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(-1); // tabs, as property lists are usually written
    xml.writeStartDocument();
    xml.writeDTD("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                 "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
    xml.writeStartElement("plist");
    xml.writeAttribute("version", "1.0");
    if (top)
        WriteValue(xml, top);
    xml.writeEndElement();
    xml.writeEndDocument();
    return out.toStdString();
}

bool WriteAtomically(const std::string& path, CFTypeRef top, std::string& problem)
{
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.parent_path();
    const int made = BlockingCall::OnPath(folder.string(), [](const char* name, void*) {
        std::error_code ec;
        std::filesystem::create_directories(name, ec);
        errno = ec.value();
        return ec ? -1 : 0;
    });
    if (made != 0) {
        problem = ErrnoText("cannot create", folder.string());
        return false;
    }
    const std::string temp = TemporaryName(path);
    // A creation given up while the medium hangs removes the file once it has been made.
    const int fd = BlockingCall::Open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = ErrnoText("cannot create a file in", folder.string());
        return false;
    }
    const std::string xml = ToXml(top);
    // Given up like a read: the bytes may land in the temporary file afterwards, which goes.
    const BlockingCall::Outcome written =
        BlockingCall::WriteCopy(fd, 0, reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), true);
    bool ok = written.error == 0 && written.bytes == xml.size();
    if (!ok) {
        errno = written.error;
        problem = ErrnoText("cannot write", temp);
    }
    if (ok)
        MatchFolderOwner(fd, folder);
    BlockingCall::Close(fd);
    // A save given up replaces nothing: the file stays as it was.
    if (ok && BlockingCall::GivenUp()) {
        ok = false;
        errno = ECANCELED;
        problem = ErrnoText("did not replace", path);
    }
    if (ok && BlockingCall::OnPath(temp, [path](const char* from, void*) { return ::rename(from, path.c_str()); }) != 0) {
        ok = false;
        problem = ErrnoText("cannot replace", path);
    }
    // On a worker, also after the save was given up: a removal that waits for a hung medium is
    // made once the medium answers (or by a later start, RemoveLeftovers).
    if (!ok)
        BlockingCall::Unlink(temp);
    return ok;
}

void RemoveLeftovers(const std::string& path)
{
    const std::filesystem::path file(path);
    BlockingCall::OnPath(file.parent_path().string(), [fileName = file.filename().string()](const char* folder, void*) {
        DIR* listing = ::opendir(folder);
        if (!listing)
            return -1;
        const std::string ownName = ProcessName(::getpid());
        std::vector<std::string> left;
        while (const dirent* entry = ::readdir(listing)) {
            const std::optional<pid_t> owner = TemporaryOwner(entry->d_name, fileName);
            // This program's own are removed by the saves that made them.
            if (owner && *owner != ::getpid() && !RunningCopy(*owner, ownName))
                left.push_back(entry->d_name);
        }
        ::closedir(listing);
        for (const std::string& name : left)
            ::unlink((std::string(folder) + "/" + name).c_str());
        return 0;
    });
}

} // namespace PlistFile
