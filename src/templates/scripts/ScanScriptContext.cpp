/*
 * Gives a scan script its extra functions on top of the inherited template ones. Log calls go
 * through user() to the runner, while both forms of Container_WriteBlock choose a container with
 * writeTarget and end in p_WriteBlock. Stopping the scan and the first or finishing state are
 * plain flags: ScanScript sets them around a run and reads p_AbortScan after it, so AbortScan does
 * not interrupt the script by itself.
 */
#include "templates/scripts/ScanScriptContext.h"

#include "framework/RuntimeException.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/GlobalsDisks.h"
#include "templates/scripts/ScanScriptUser.h"
#include "templates/scripts/ViewContext.h"

#include <cstring>

namespace Templates {

ScanScriptContext::ScanScriptContext(std::weak_ptr<ScanScriptUser> runner)
    : p_User(std::move(runner))
{
}

const HostBinding& ScanScriptContext::ScriptBinding() const
{
    using T = ScanScriptContext;
    // Built on the first call and returned as the same object from then on, which matters where
    // bindings are told apart by address, as NamespaceCode does. Container_WriteBlock is
    // registered twice: with a block number and the journal flag, or with the flag alone.
    static const HostBinding binding = HostBinding()
        .Inherit(TmplScriptContext::ScriptBinding())
        .Method("AbortScan", &T::AbortScan)
        .Method("LogSetFilename_ReplacingExisting", &T::LogSetFilename_ReplacingExisting)
        .Method("LogBlock", &T::LogBlock)
        .Method("LogSetFilename", &T::LogSetFilename)
        .Method("LogWriteLine", &T::LogWriteLine)
        .Method("Container_WriteBlock", &T::Container_WriteBlockAt)
        .Method("Container_WriteBlock", &T::Container_WriteBlock)
        .Method("Data_ClearBlock", &T::Data_ClearBlock)
        .Method("IsFirstCall", &T::IsFirstCall)
        .Method("IsFinishingCall", &T::IsFinishingCall)
        .Method("FinishingBlockNumber", &T::FinishingBlockNumber)
        .Method("HasBeenAborted", &T::HasBeenAborted)
        .Method("EnableWriting", &T::EnableWriting)
        .Property("p_AbortScan", &T::p_AbortScan)
        .Property("p_IsFirstCall", &T::p_IsFirstCall)
        .Property("p_IsFinishingCall", &T::p_IsFinishingCall)
        .Property("p_EndingBlkNum", &T::p_EndingBlkNum)
        .Property("p_HasBeenAborted", &T::p_HasBeenAborted);
    return binding;
}

std::shared_ptr<ScanScriptUser> ScanScriptContext::user() const
{
    // The lock keeps the runner alive for the length of the forwarded call; a runner that is
    // already gone raises instead.
    std::shared_ptr<ScanScriptUser> runner = p_User.lock();
    if (!runner)
        throw NilObjectException("The scan script has no scan running it");
    return runner;
}

void ScanScriptContext::LogSetFilename_ReplacingExisting(const std::string& name)
{
    user()->SetLogFile(name, true);
}

void ScanScriptContext::LogBlock(int64_t block, const std::string& text)
{
    user()->LogBlock(block, text);
}

void ScanScriptContext::LogSetFilename(const std::string& name)
{
    user()->SetLogFile(name, false);
}

void ScanScriptContext::LogWriteLine(const std::string& text)
{
    // Asks the runner to flush with every line, so the log does not depend on a later write.
    user()->LogWriteLine(text, true);
}

bool ScanScriptContext::Container_WriteBlockAt(int64_t block, bool journaled)
{
    return p_WriteBlock(writeTarget(), block, journaled);
}

bool ScanScriptContext::Container_WriteBlock(bool journaled)
{
    // Fetched first because the block number comes from the data; a run without data raises here,
    // before any question about enabling writing.
    const DataCache& bytes = data();
    return p_WriteBlock(writeTarget(), bytes.BlockNumber(), journaled);
}

std::shared_ptr<Container> ScanScriptContext::writeTarget() const
{
    // Data loaded in another block size (Container_ReadBlock with a size, or before a
    // Container_SetBlockSize) counts its block number in its own container: written through the
    // view context's, the same number would land on other bytes.
    const DataCache* bytes = view().DataDirect();
    // For example, block 10 starts at byte 5120 in a container of 512-byte blocks, but at byte
    // 40960 in one of 4096-byte blocks.
    if (bytes && bytes->Container())
        return bytes->Container();
    return context().TheContainer();
}

bool ScanScriptContext::p_WriteBlock(const std::shared_ptr<Container>& container, int64_t block, bool journaled)
{
    const std::shared_ptr<DiskAccessor> disk = container->BaseDisk();
    // Passes true for asking, so a write can itself lead to the question that EnableWriting(true)
    // brings. A container without a base disk, or a refusal, gives false and nothing is written.
    if (!disk || !Globals::ManageEnableWriting(*disk, true, nullptr))
        return false;
    // Container_WriteBlockAt has not touched the data itself yet, so without data its nil-object
    // error comes from here.
    const DataCache& bytes = data();
    if (block < 0 || bytes.Size() == 0)
        return false;
    return journaled ? container->WriteBlocks(block, bytes) : container->WriteBlocksUnjournaled(block, bytes);
}

void ScanScriptContext::Data_ClearBlock()
{
    data(); // the nil-object error in a run without data
    DataCache& bytes = *m_dv->DataDirect();
    // Changes only the buffer; a script has to call Container_WriteBlock afterwards for the zeros
    // to reach the disk.
    std::memset(bytes.Data(), 0, bytes.Size());
}

bool ScanScriptContext::EnableWriting(bool ask)
{
    const std::shared_ptr<DiskAccessor> disk = context().TheContainer()->BaseDisk();
    return disk && Globals::ManageEnableWriting(*disk, ask, nullptr);
}

} // namespace Templates
