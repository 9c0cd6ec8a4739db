/*
 * Builds search criteria and tests catalog items against them. The setters write the record's
 * words, keep the data itself in side buffers and switch on the matching search bit; Matches then
 * consults only criteria whose bit is set, and an item fails at the first one it misses. The
 * creator criterion needs a block of values and a block of masks, which are made together.
 */
#include "platform/SearchParams.h"

#include <QString>

#include <fnmatch.h>

namespace MacFS {

namespace {

constexpr size_t kTimeout = 0, kBits = 4, kNameLength = 8, kName = 12, kValues = 16, kMasks = 20;
constexpr size_t kCreator = 76;
constexpr size_t kFinderInfoAt = 72, kFinderInfoSize = 16;

// The name as an fnmatch pattern that matches only itself.
std::string Literal(const std::string& name)
{
    // A backslash goes before each character fnmatch would read as a pattern: a*b becomes a\*b.
    std::string pattern;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

} // namespace

SearchParams::SearchParams()
    : MemoryBlock(24, false)
{
}

int32_t SearchParams::Timeout() const
{
    return Int32(kTimeout);
}

void SearchParams::SetTimeout(int32_t value)
{
    SetInt32(kTimeout, value);
}

std::string SearchParams::PartialName() const
{
    if (UInt32(kName) == 0 || !mNameBuf)
        return {};
    QString text;
    // The buffer caps the length word, so a larger word cannot read past its end: 6 bytes give at
    // most 3 units.
    const size_t length = std::min<size_t>(UInt32(kNameLength), mNameBuf->Size() / 2);
    for (size_t k = 0; k < length; ++k)
        text += QChar(mNameBuf->UInt16(2 * k));
    return text.toStdString();
}

void SearchParams::SetPartialName(const std::string& name)
{
    if (name.empty()) {
        mNameBuf.reset();
        SetUInt32(kNameLength, 0);
        SetUInt32(kName, 0);
        // Both name bits go, since the full-name test uses the same text.
        SetUInt32(kBits, UInt32(kBits) & ~(kPartialName | kFullName));
        return;
    }
    const QString text = QString::fromStdString(name);
    // Two bytes per UTF-16 unit: "abc" takes 6 bytes and records length 3.
    mNameBuf.emplace(size_t(text.size()) * 2, false);
    for (qsizetype k = 0; k < text.size(); ++k)
        mNameBuf->SetUInt16(size_t(k) * 2, text[k].unicode());
    SetUInt32(kNameLength, uint32_t(text.size()));
    SetUInt32(kName, 1);
    SetUInt32(kBits, UInt32(kBits) | kPartialName);
}

std::string SearchParams::CreatorCode() const
{
    // Only a full mask counts as a creator criterion; an empty code leaves mask 0, which reads
    // back as the zero code.
    if (mInfo1 && (UInt32(kBits) & kFinderInfo) && mInfo2->UInt32(kCreator) == 0xFFFFFFFFu)
        return mInfo1->StringValue(kCreator, 4);
    return std::string(4, '\0');
}

void SearchParams::SetCreatorCode(const std::string& code)
{
    if (!mInfo1) {
        mInfo1 = std::make_unique<MemoryBlock>(FSCatalogInfo::kSize, false);
        mInfo2 = std::make_unique<MemoryBlock>(FSCatalogInfo::kSize, false);
        SetUInt32(kValues, 1);
        SetUInt32(kMasks, 1);
        SetUInt32(kBits, UInt32(kBits) | kFinderInfo);
    }
    if (code.empty()) {
        mInfo1->SetUInt32(kCreator, 0);
        mInfo2->SetUInt32(kCreator, 0);
        return;
    }
    // Exactly four bytes are stored: "ab" gains two spaces, "abcde" loses its "e".
    std::string four = code.substr(0, 4);
    four.resize(4, ' ');
    mInfo1->SetStringValue(kCreator, four);
    mInfo2->SetUInt32(kCreator, 0xFFFFFFFFu);
}

bool SearchParams::Matches(const std::string& name, const FSCatalogInfo& record) const
{
    const uint32_t bits = UInt32(kBits);
    const std::string wanted = Literal(PartialName());
    if ((bits & kFullName) && fnmatch(wanted.c_str(), name.c_str(), FNM_CASEFOLD) != 0)
        return false;
    // With both name bits set, only the full-name test above applies.
    if ((bits & kPartialName) && !(bits & kFullName)
        && fnmatch(("*" + wanted + "*").c_str(), name.c_str(), FNM_CASEFOLD) != 0)
        return false;
    if ((bits & kFinderInfo) && mInfo1) {
        MemoryBlock own(FSCatalogInfo::kSize, false);
        record.Write(own, 0);
        // Compares bytes 72 to 87, with the creator at 76 to 79. Bits whose mask is 0 drop out on
        // both sides, so they match whatever the item holds.
        for (size_t k = kFinderInfoAt; k < kFinderInfoAt + kFinderInfoSize; ++k)
            if ((own.UInt8(k) & mInfo2->UInt8(k)) != (mInfo1->UInt8(k) & mInfo2->UInt8(k)))
                return false;
    }
    return true;
}

} // namespace MacFS
