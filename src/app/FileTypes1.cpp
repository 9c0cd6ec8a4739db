#include "app/FileTypes1.h"

#include "core/Exceptions.h"

#include <memory>

namespace {

struct Types {
    std::unique_ptr<FileType> anyDrop, diskImage, journalFile, any, vxs, text;
};

Types& T()
{
    static Types types;
    return types;
}

const FileType& Made(const std::unique_ptr<FileType>& type)
{
    Exceptions::Assert(type != nullptr, "file types not initialized");
    return *type;
}

} // namespace

namespace FileTypes1 {

void Initialize()
{
    Types& t = T();
    // Callers keep references to the types, so a second call keeps the first objects.
    if (t.diskImage)
        return;
    // "any_drop" is declared with the others but nothing refers to it.
    t.anyDrop = std::make_unique<FileType>("any_drop", "", "****", "");
    t.diskImage = std::make_unique<FileType>("disk image", ".dimg", "dimg", "Tovr");
    t.journalFile = std::make_unique<FileType>("journal file", ".Tovrin", "jrnl", "Tovr");
    t.any = std::make_unique<FileType>("any", "", "", "");
    t.vxs = std::make_unique<FileType>("vxs", ".vxs", "", "");
    t.text = std::make_unique<FileType>("text", ".txt", "TEXT", "");
}

const FileType& DiskImageType() { return Made(T().diskImage); }
const FileType& JournalFileType() { return Made(T().journalFile); }
const FileType& AnySelect() { return Made(T().any); }
const FileType& VxScript() { return Made(T().vxs); }
const FileType& TextFile() { return Made(T().text); }

} // namespace FileTypes1
