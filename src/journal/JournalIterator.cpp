/*
 * Keeps a place in a journal as a file offset and asks the journal to fetch the entry there. The
 * offset moves on only when an entry was found, so a failed call can be repeated.
 */
#include "journal/JournalIterator.h"

#include "journal/JournalFile.h"

#include <algorithm>

JournalIterator::JournalIterator(std::shared_ptr<JournalFile> journal, int64_t firstEntryOfs)
    : journal_(std::move(journal))
    , firstEntryOfs_(firstEntryOfs)
{
    Reset();
}

bool JournalIterator::GetNextEntry(JournalEntryInfo& entry, bool& error)
{
    if (NeedsReset())
        return false;
    int64_t ofs = nextEntryOfs_;
    bool found = journal_->iterator_fetchEntry(ofs, entry, error);
    if (found)
        nextEntryOfs_ = ofs;
    return found;
}

int64_t JournalIterator::BytesInAll() const
{
    // Before any read the length seen is 0 and the difference negative; the bytes passed are then
    // the least total to report.
    return std::max<int64_t>(journal_->iterator_lengthSeen() - firstEntryOfs_, BytesPassed());
}

bool JournalIterator::NeedsReset() const
{
    return lastModificationSeed_ != journal_->iterator_modificationSeed();
}

void JournalIterator::Reset()
{
    nextEntryOfs_ = firstEntryOfs_;
    lastModificationSeed_ = journal_->iterator_modificationSeed();
}
