/*
 * Supplies what a disk does when its subclass adds nothing. Operations that need a medium end in
 * one shared assertion, so a missing override shows at its first call and not at compile time. The
 * other defaults either return stored or fixed values or are worked out from the overridable
 * operations, so a subclass that supplies the basic queries gets its byte size, refusal text and
 * comparison from them.
 */
#include "model/DiskAccessor.h"

#include "core/Exceptions.h"
#include "framework/MemoryBlock.h"
#include "core/FindParams.h"

namespace {

void ImplMissing()
{
    Exceptions::Assert(false, "impl missing");
}

} // namespace

DiskAccessor::DiskAccessor() = default;
DiskAccessor::~DiskAccessor() = default;

bool DiskAccessor::CanEnableWriting()
{
    ImplMissing();
    return false;
}

std::string DiskAccessor::WritingRefusal()
{
    // The general sentence stands in for a reason only a subclass can know. CanEnableWriting is
    // asked first, so that one must be overridden for this default to work.
    return CanEnableWriting() ? std::string() : "This disk cannot be written.";
}

bool DiskAccessor::CanWrite()
{
    ImplMissing();
    return false;
}

void DiskAccessor::Close()
{
    ImplMissing();
}

std::string DiskAccessor::DeviceProductName()
{
    return mDeviceProductName;
}

std::string DiskAccessor::DeviceSerialNumber()
{
    return mDeviceSerialNumber;
}

bool DiskAccessor::EnableWriting()
{
    ImplMissing();
    return false;
}

bool DiskAccessor::FindInChunks(const FindParams&, int32_t, int32_t, int64_t, int64_t, int64_t&, bool&, int32_t&)
{
    ImplMissing();
    return false;
}

bool DiskAccessor::IsBusy()
{
    ImplMissing();
    return false;
}

bool DiskAccessor::IsLocal() const
{
    ImplMissing();
    return false;
}

std::string DiskAccessor::LastErrorMsg()
{
    ImplMissing();
    return {};
}

std::shared_ptr<JournalIterator> DiskAccessor::NewJournalIterator(bool)
{
    ImplMissing();
    return nullptr;
}

bool DiskAccessor::Open()
{
    ImplMissing();
    return false;
}

bool DiskAccessor::ReadData(int64_t, int32_t, MemoryBlock*, int32_t)
{
    ImplMissing();
    return false;
}

void DiskAccessor::ResetError()
{
    ImplMissing();
}

int64_t DiskAccessor::PhysBlockCount()
{
    ImplMissing();
    return 0;
}

bool DiskAccessor::WriteData(int64_t, const MemoryBlock*, int32_t, int32_t, bool)
{
    ImplMissing();
    return false;
}

int64_t DiskAccessor::ByteSize()
{
    const int64_t count = PhysBlockCount();
    const int64_t size = PhysBlockSize();
    // Zero or less means not known yet; leaving here also keeps the division below from dividing
    // by 0.
    if (count <= 0 || size <= 0)
        return 0;
    // Dividing first tells whether the product fits without computing it: with 512-byte blocks, a
    // count above 18014398509481983 yields INT64_MAX.
    return count > INT64_MAX / size ? INT64_MAX : count * size;
}

int64_t DiskAccessor::PhysBlockSize()
{
    ImplMissing();
    return 0;
}

std::string DiskAccessor::HostName() const
{
    ImplMissing();
    return {};
}

std::string DiskAccessor::LocalName() const
{
    ImplMissing();
    return {};
}

std::string DiskAccessor::LocalShortName() const
{
    ImplMissing();
    return {};
}

bool DiskAccessor::IsEqualTo(DiskAccessor& other)
{
    if (&other == this)
        return true;
    // The chain stops at the first difference, so the later queries are then put to neither disk.
    return PhysBlockCount() == other.PhysBlockCount() && PhysBlockSize() == other.PhysBlockSize()
        && NamesEqual(HostName(), other.HostName()) && NamesEqual(LocalName(), other.LocalName())
        && CanWrite() == other.CanWrite();
}

bool DiskAccessor::LastWriteUncertain()
{
    return false;
}

std::string DiskAccessor::LeftReason()
{
    return leftReason;
}

void DiskAccessor::Leave(const std::string& reason)
{
    leftReason = reason;
}

std::string DiskAccessor::MediumIdentity()
{
    // Empty means unknown, so two empty results do not show that two disks share a medium.
    return {};
}

bool DiskAccessor::BufferHolds(const MemoryBlock* block, int64_t offset, int64_t length)
{
    // The order matters: signs are checked before the casts to unsigned, and offset against the
    // size before the subtraction, which could otherwise wrap. In a block of 512 bytes, offset 500
    // with length 12 passes and with length 13 fails.
    return block && offset >= 0 && length >= 0 && uint64_t(offset) <= block->Size()
        && uint64_t(length) <= block->Size() - uint64_t(offset);
}
