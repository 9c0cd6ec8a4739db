/*
 * Gives scripts their callable functions: a table binds script names to methods, and most of these
 * work on a current cursor (m_dv) that m_SetEnv installs before a run. Data reads go from the
 * cursor to its block, and from there to ScriptData at an offset relative to a chosen cursor
 * level. Container, disk and property calls go through the ViewContext that the cursor carries as
 * its environment. Selecting a structure or template, or loading another block, builds a new
 * cursor and hands it to m_SetEnv, while PushState and PopState save and restore cursors. The
 * partition map functions work on the map kept by the last successful Map_Read, so that call has
 * to come first.
 */
#include "templates/scripts/TmplScriptContext.h"

#include "core/DiskText.h"
#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "framework/Seams.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/DiskAccessor.h"
#include "model/GlobalsDisks.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"
#include "partitions/PartitionTypes.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/elements/TemplateIntf.h"
#include "templates/scripts/ScriptData.h"
#include "templates/scripts/ScriptUtility.h"
#include "templates/scripts/TemplateLookup.h"
#include "templates/scripts/ViewContext.h"

namespace Templates {

namespace {

using ScriptData::Order;

// The most a single read of a script may hold: the script language's own limit for a text.
constexpr int64_t kMaxScriptRead = 67108864;

// Turns a missing lookup into an exception here, so callers can use the reference without a null
// test.
TemplateLookup& registry()
{
    TemplateLookup* lookup = TemplateLookup::Get();
    if (!lookup)
        throw NilObjectException("No templates are loaded");
    return *lookup;
}

// The limit itself is still allowed: 67108864 bytes (64 MiB) pass and 67108865 throw. Call it
// before the memory is allocated, since the sizes come straight from the script.
void checkReadSize(int64_t bytes)
{
    if (bytes > kMaxScriptRead)
        throw OutOfMemoryException("A read of " + std::to_string(bytes) + " bytes is more than a script can hold ("
                                   + std::to_string(kMaxScriptRead) + ")");
}

} // namespace

TmplScriptContext::TmplScriptContext() = default;
TmplScriptContext::~TmplScriptContext() = default;

// The names are what scripts write, so renaming one breaks existing script code. PropInt and
// PropStr are each entered three times: plain read, assignment, and read with a fallback. The
// script's m_SetEnv leads to m_SetEnvFromScript, because the C++ m_SetEnv takes a cursor.
const HostBinding& TmplScriptContext::ScriptBinding() const
{
    using T = TmplScriptContext;
    // Built on the first call and then shared by all hosts. That works because the entries are
    // member pointers, tied to no particular object.
    static const HostBinding binding = HostBinding()
        .Method("Assert", &T::Assert)
        .Method("BitAnd", &T::BitAnd)
        .Method("Constructor", &T::Constructor)
        .Method("Container_BlockCount", &T::Container_BlockCount)
        .Method("Container_BlockSize", &T::Container_BlockSize)
        .Method("Container_Description", &T::Container_Description)
        .Method("Container_ReadBlock", &T::Container_ReadBlock)
        .ShortForms("Container_ReadBlock", &T::Container_ReadBlock, 1)
        .Method("Container_SetBlockSize", &T::Container_SetBlockSize)
        .Method("CurrentBlockNumber", &T::CurrentBlockNumber)
        .Method("CurrentPhysByteOffset", &T::CurrentPhysByteOffset)
        .Method("CurrentStructLabel", &T::CurrentStructLabel)
        .Method("CurrentStructOffset", &T::CurrentStructOffset)
        .Method("CurrentTemplate", &T::CurrentTemplate)
        .Method("Data_ByteSum", &T::Data_ByteSum)
        .ShortForms("Data_ByteSum", &T::Data_ByteSum, 2)
        .Method("Data_cstring", &T::Data_cstring)
        .ShortForms("Data_cstring", &T::Data_cstring, 2)
        .Method("Data_cstrlen", &T::Data_cstrlen)
        .ShortForms("Data_cstrlen", &T::Data_cstrlen, 1)
        .Method("Data_size", &T::Data_size)
        .Method("Data_dstring", &T::Data_dstring)
        .ShortForms("Data_dstring", &T::Data_dstring, 2)
        .Method("Data_int16be", &T::Data_int16be)
        .ShortForms("Data_int16be", &T::Data_int16be, 1)
        .Method("Data_int16le", &T::Data_int16le)
        .ShortForms("Data_int16le", &T::Data_int16le, 1)
        .Method("Data_int32be", &T::Data_int32be)
        .ShortForms("Data_int32be", &T::Data_int32be, 1)
        .Method("Data_int32le", &T::Data_int32le)
        .ShortForms("Data_int32le", &T::Data_int32le, 1)
        .Method("Data_int64be", &T::Data_int64be)
        .ShortForms("Data_int64be", &T::Data_int64be, 1)
        .Method("Data_int64le", &T::Data_int64le)
        .ShortForms("Data_int64le", &T::Data_int64le, 1)
        .Method("Data_int8", &T::Data_int8)
        .ShortForms("Data_int8", &T::Data_int8, 1)
        .Method("Data_pstring", &T::Data_pstring)
        .ShortForms("Data_pstring", &T::Data_pstring, 2)
        .Method("Data_string", &T::Data_string)
        .ShortForms("Data_string", &T::Data_string, 2)
        .Method("Data_string16", &T::Data_string16)
        .ShortForms("Data_string16", &T::Data_string16, 2)
        .Method("Data_uint16be", &T::Data_uint16be)
        .ShortForms("Data_uint16be", &T::Data_uint16be, 1)
        .Method("Data_uint16le", &T::Data_uint16le)
        .ShortForms("Data_uint16le", &T::Data_uint16le, 1)
        .Method("Data_uint32be", &T::Data_uint32be)
        .ShortForms("Data_uint32be", &T::Data_uint32be, 1)
        .Method("Data_uint32le", &T::Data_uint32le)
        .ShortForms("Data_uint32le", &T::Data_uint32le, 1)
        .Method("Data_uint64be", &T::Data_uint64be)
        .ShortForms("Data_uint64be", &T::Data_uint64be, 1)
        .Method("Data_uint64le", &T::Data_uint64le)
        .ShortForms("Data_uint64le", &T::Data_uint64le, 1)
        .Method("Data_uint8", &T::Data_uint8)
        .ShortForms("Data_uint8", &T::Data_uint8, 1)
        .Method("DebugBreak", &T::DebugBreak)
        .Method("DebugLog", &T::DebugLog)
        .Method("DetectTemplate", &T::DetectTemplate)
        .Method("Disk_ByteOffsetForContainerBlockNumber", &T::Disk_ByteOffsetForContainerBlockNumber)
        .Method("Disk_LocalName", &T::Disk_LocalName)
        .Method("Disk_ReadData", &T::Disk_ReadData)
        .Method("Disk_SectorSize", &T::Disk_SectorSize)
        .Method("Disk_TotalSize", &T::Disk_TotalSize)
        .Method("ElemInt", &T::ElemInt)
        .Method("ElemOfs", &T::ElemOfs)
        .Method("ElemSize", &T::ElemSize)
        .Method("ElemStr", &T::ElemStr)
        .Method("Error", &T::Error)
        .Method("HasProp", &T::HasProp)
        .Method("IntStr", &T::IntStr)
        .ShortForms("IntStr", &T::IntStr, 1)
        .Method("IntVal", &T::IntVal)
        .Method("IsValidTemplate", &T::IsValidTemplate)
        .Method("LastBlockNumber", &T::LastBlockNumber)
        .Method("Map_Blocks", &T::Map_Blocks)
        .Method("Map_Extended", &T::Map_Extended)
        .Method("Map_HoldsVolume", &T::Map_HoldsVolume)
        .Method("Map_Kind", &T::Map_Kind)
        .Method("Map_Logical", &T::Map_Logical)
        .Method("Map_MbrType", &T::Map_MbrType)
        .Method("Map_Name", &T::Map_Name)
        .Method("Map_Read", &T::Map_Read)
        .Method("Map_Slot", &T::Map_Slot)
        .Method("Map_Start", &T::Map_Start)
        .Method("Map_TypeId", &T::Map_TypeId)
        .Method("ShiftLeft", &T::ShiftLeft)
        .Method("ShiftRight", &T::ShiftRight)
        .Method("SizeStr", &T::SizeStr)
        .Method("OemText", &T::OemText)
        .Method("IsoVolumeDate", &T::IsoVolumeDate)
        .Method("Beep", &T::Beep)
        .Method("m_Reset", &T::m_Reset)
        .Method("m_SetEnv", &T::m_SetEnvFromScript)
        .Method("PopState", &T::PopState)
        .Method("PropInt", &T::PropInt)
        .AssignmentForm("PropInt", &T::SetPropInt)
        .Method("PropInt", &T::PropIntOr)
        .Method("PropRetrieveBlock", &T::PropRetrieveBlock)
        .Method("PropStoreBlock", &T::PropStoreBlock)
        .Method("PropStr", &T::PropStr)
        .AssignmentForm("PropStr", &T::SetPropStr)
        .Method("PropStr", &T::PropStrOr)
        .Method("PushState", &T::PushState)
        .Method("SequenceNumber", &T::SequenceNumber)
        .Method("SetStruct", &T::SetStruct)
        .ShortForms("SetStruct", &T::SetStruct, 2)
        .Method("SetTemplate", &T::SetTemplate)
        .ShortForms("SetTemplate", &T::SetTemplate, 1)
        .Method("Remainder", &T::Remainder)
        .Method("GetDateFromMacSeconds", &T::GetDateFromMacSeconds)
        .Method("GMTOffsetInHours", &T::GMTOffsetInHours)
        .Method("GetDateFromUnixEpoch", &T::GetDateFromUnixEpoch)
        .Method("HexStr", &T::HexStr)
        .ShortForms("HexStr", &T::HexStr, 1)
        .Method("IntStr0", &T::IntStr0)
        .Property("p_HadRuntimeError", &T::p_HadRuntimeError)
        .Property("p_resultBool", &T::p_resultBool)
        .Property("p_resultInt", &T::p_resultInt)
        .Property("p_resultStr", &T::p_resultStr)
        .Property("p_RuntimeErrorMsg", &T::p_RuntimeErrorMsg)
        .Property("p_Where", &T::p_Where);
    return binding;
}

// --- the runner's operations ---------------------------------------------------------------------

void TmplScriptContext::m_SetEnv(DataViewPtr view, const std::string& nameSpace)
{
    // SetStruct, SetTemplate and installBlock pass m_Namespace itself, so this can be a
    // self-assignment, which std::string permits.
    m_Namespace = nameSpace;
    // A null cursor is replaced by an empty one, so that view() has something to return after this
    // call.
    if (!view)
        view = DataView::New();
    // A cursor that carries a template but has entered no structure is moved into the template's
    // root structure, so that element paths have something to resolve against. A cursor that is
    // already inside a structure, as SetStruct passes it, is left as it is.
    if (!view->TopStruct() && view->tmpl()) {
        if (std::shared_ptr<StructWrapper> root = view->tmpl()->TheStruct())
            view = view->EnterStruct(root.get(), 0);
    }
    m_dv = std::move(view);
}

// The object argument is ignored. A script calling this swaps its current cursor for an empty one
// and changes the namespace used for later structure and template lookups.
void TmplScriptContext::m_SetEnvFromScript(HostObject, const std::string& nameSpace)
{
    m_SetEnv(nullptr, nameSpace);
}

// Drops the cursor, the saved cursors and the partition map, but keeps the namespace and the p_
// results. Until the next m_SetEnv, view() throws.
void TmplScriptContext::m_Reset()
{
    m_dv.reset();
    m_state.clear();
    m_map.reset();
}

const DataView& TmplScriptContext::view() const
{
    if (!m_dv)
        throw NilObjectException("The script has no data cursor");
    return *m_dv;
}

// The reference is borrowed from the cursor's block. Do not hold it across a call that replaces
// the cursor, such as installBlock.
const DataCache& TmplScriptContext::data() const
{
    const DataCache* block = view().DataDirect();
    if (!block)
        throw NilObjectException("The script has no block data");
    return *block;
}

// Fails both for an environment of another type and for a context without a container, which is
// why callers use TheContainer() without testing it.
ViewContext& TmplScriptContext::context() const
{
    auto* ctx = dynamic_cast<ViewContext*>(view().env().get());
    if (!ctx || !ctx->TheContainer())
        throw NilObjectException("The script has no view context");
    return *ctx;
}

int64_t TmplScriptContext::position(int32_t ofs, int32_t lvl) const
{
    // ofs is widened before the addition, so the sum does not wrap at 32 bits: 2147483647 plus a
    // level offset of 512 gives 2147484159.
    return int64_t(ofs) + m_dv->Offset(lvl);
}

// The new cursor keeps the environment and the template but starts at offset 0, and m_SetEnv then
// enters the template's root structure again. The structure entered before is not carried over;
// without a template the new cursor has none.
void TmplScriptContext::installBlock(std::shared_ptr<DataCache> block)
{
    DataViewPtr cursor = DataView::New(view().env(), std::move(block), m_dv->tmpl(), 0);
    m_SetEnv(std::move(cursor), m_Namespace);
}

// --- cursor operations ---------------------------------------------------------------------------

void TmplScriptContext::PushState()
{
    // A copy is saved, not the shared pointer, so changes made to the current cursor object do not
    // reach the saved one. The namespace, the partition map and the properties are not part of the
    // saved state.
    m_state.push_back(DataView::CopyOf(view()));
}

// Restores the cursor pushed last, and each saved state can be used once. Popping more often than
// pushing throws and leaves the current cursor in place.
void TmplScriptContext::PopState()
{
    if (m_state.empty())
        throw OutOfBoundsException("PopState without a state pushed");
    m_dv = std::move(m_state.back());
    m_state.pop_back();
}

// On return, at is the cursor that belongs to the found element, which callers need for its
// offset, value and size; m_dv still points to the same cursor as before. An unknown path gives
// null, while a missing structure raises an error.
BaseElemPtr TmplScriptContext::resolve(const std::string& path, DataViewPtr& at)
{
    StructWrapper* top = view().TopStruct();
    if (!top)
        Assert(false, "no struct/template set");
    at = m_dv;
    BaseElemPtr found;
    if (!top->GetElemInfo(path, nullptr, at, found))
        return nullptr;
    return found;
}

// An unknown path and a RuntimeException during evaluation both give UndefinedValue, so a script
// cannot tell the two apart.
int64_t TmplScriptContext::ElemInt(const std::string& path)
{
    try {
        DataViewPtr at;
        BaseElemPtr elem = resolve(path, at);
        return elem ? ElemValueToInt64(elem->Result(at.get(), false)) : int64_t(UndefinedValue);
    } catch (const RuntimeException&) {
        return UndefinedValue;
    }
}

std::string TmplScriptContext::ElemStr(const std::string& path)
{
    try {
        DataViewPtr at;
        BaseElemPtr elem = resolve(path, at);
        return elem ? elem->Text(at.get(), false) : std::string();
    } catch (const RuntimeException&) {
        return {};
    }
}

// Unlike ElemInt and ElemStr, this catches nothing, so evaluation errors reach the script. An
// unknown path gives UndefinedValue here but 0 in ElemSize.
int32_t TmplScriptContext::ElemOfs(const std::string& path)
{
    DataViewPtr at;
    BaseElemPtr elem = resolve(path, at);
    return elem ? int32_t(at->Offset(LevelElement)) : UndefinedValue;
}

int32_t TmplScriptContext::ElemSize(const std::string& path)
{
    DataViewPtr at;
    BaseElemPtr elem = resolve(path, at);
    return elem ? elem->TotalSize(at.get()) : 0;
}

void TmplScriptContext::SetStruct(const std::string& id, int32_t ofs, int32_t maxSize)
{
    // This refers to the object m_dv points to, which m_SetEnv replaces below, so it must not be
    // used after that call.
    const DataView& current = view();
    std::shared_ptr<StructWrapper> s = registry().StructByID(id, m_Namespace);
    if (!s)
        Error("struct not found");
    // The new cursor looks at the same block but has no template, since the structure is chosen
    // directly. s is not null here because Error throws.
    DataViewPtr cursor = DataView::New(current.env(), current.DataShared(), nullptr, ofs);
    m_SetEnv(cursor->EnterStruct(s.get(), maxSize), m_Namespace);
}

void TmplScriptContext::SetTemplate(const std::string& id, int32_t ofs)
{
    const DataView& current = view();
    std::shared_ptr<TemplateIntf> t = registry().TemplateByID(id, m_Namespace);
    if (!t)
        Error("template not found");
    // No structure is entered here. m_SetEnv sees a template without one and enters the template's
    // root structure at ofs.
    m_SetEnv(DataView::New(current.env(), current.DataShared(), std::move(t), ofs), m_Namespace);
}

// Returns the ids of the matching templates and writes the preferred one to best. When none is
// preferred, best keeps the value the caller gave it.
std::vector<std::string> TmplScriptContext::DetectTemplate(std::string& best)
{
    const DataView& current = view();
    std::shared_ptr<TemplateIntf> chosen;
    // Cast directly, not through context(), so a cursor without a view context passes null on
    // instead of throwing.
    auto ctx = std::dynamic_pointer_cast<ViewContext>(current.env());
    std::vector<std::string> ids;
    for (const std::shared_ptr<TemplateIntf>& t : registry().DetectTemplate(current.DataShared(), ctx, chosen))
        ids.push_back(t->ID());
    if (chosen)
        best = chosen->ID();
    return ids;
}

// A missing template is an error, but missing or empty block data just mean no match. The test is
// made at the offset where the template was placed, not at the current element.
bool TmplScriptContext::IsValidTemplate()
{
    const DataView& current = view();
    if (!current.tmpl())
        Error("template not set");
    if (!current.DataDirect() || current.DataDirect()->Size() == 0)
        return false;
    return current.tmpl()->Matches(current.env(), current.DataShared(), current.tmplOfs());
}

std::string TmplScriptContext::CurrentTemplate()
{
    const DataView& current = view();
    return current.tmpl() ? current.tmpl()->ID() : std::string();
}

// Without a cursor the label is empty, but a cursor that has entered no structure is an error.
std::string TmplScriptContext::CurrentStructLabel()
{
    if (!m_dv)
        return {};
    StructWrapper* top = m_dv->TopStruct();
    if (!top)
        throw NilObjectException("The script has no structure entered");
    return top->Label();
}

int32_t TmplScriptContext::CurrentStructOffset()
{
    return int32_t(view().Offset(LevelElement));
}

int64_t TmplScriptContext::CurrentBlockNumber()
{
    return data().BlockNumber();
}

int64_t TmplScriptContext::CurrentPhysByteOffset()
{
    const DataCache& block = data();
    if (!block.Container())
        throw NilObjectException("The block data belong to no container");
    return physOffset(*block.Container(), block.BlockNumber());
}

// The index comes from the cursor, so it changes whenever another cursor is installed or popped.
int32_t TmplScriptContext::SequenceNumber()
{
    return view().ElemIndex();
}

// Replaces the container in the context itself, so the new size holds for later calls, unlike the
// size given to Container_ReadBlock. The cursor keeps the block it already has; read again to get
// one of the new size. An unchanged size skips the clone.
void TmplScriptContext::Container_SetBlockSize(int32_t blockSize)
{
    ViewContext& ctx = context();
    if (blockSize != ctx.BlockSize())
        ctx.SetContainer(ctx.TheContainer()->Clone(blockSize));
}

// --- data reads ----------------------------------------------------------------------------------

#define DRAVIK_DATA_INT(Name, Result, Width, Signed, ByteOrder)                                              \
    Result TmplScriptContext::Name(int32_t ofs, int32_t lvl)                                                 \
    {                                                                                                        \
        const DataCache& block = data();                                                                     \
        int64_t pos = position(ofs, lvl);                                                                    \
        return Result(Signed ? uint64_t(ScriptData::Int(block, pos, Width, ByteOrder))                       \
                             : ScriptData::UInt(block, pos, Width, ByteOrder));                              \
    }
// Signed values pass through uint64_t so that both branches of the macro have one type, and the
// final cast restores the sign: a byte of 0xFF gives -1 from Data_int8 and 255 from Data_uint8.
// The unsigned 32-bit reads return int64_t because 4294967295 does not fit an int32_t. For one
// byte the order given makes no difference.
DRAVIK_DATA_INT(Data_int8, int32_t, 1, true, Order::Little)
DRAVIK_DATA_INT(Data_uint8, int32_t, 1, false, Order::Little)
DRAVIK_DATA_INT(Data_int16be, int32_t, 2, true, Order::Big)
DRAVIK_DATA_INT(Data_int16le, int32_t, 2, true, Order::Little)
DRAVIK_DATA_INT(Data_uint16be, int32_t, 2, false, Order::Big)
DRAVIK_DATA_INT(Data_uint16le, int32_t, 2, false, Order::Little)
DRAVIK_DATA_INT(Data_int32be, int32_t, 4, true, Order::Big)
DRAVIK_DATA_INT(Data_int32le, int32_t, 4, true, Order::Little)
DRAVIK_DATA_INT(Data_uint32be, int64_t, 4, false, Order::Big)
DRAVIK_DATA_INT(Data_uint32le, int64_t, 4, false, Order::Little)
DRAVIK_DATA_INT(Data_int64be, int64_t, 8, true, Order::Big)
DRAVIK_DATA_INT(Data_int64le, int64_t, 8, true, Order::Little)
DRAVIK_DATA_INT(Data_uint64be, uint64_t, 8, false, Order::Big)
DRAVIK_DATA_INT(Data_uint64le, uint64_t, 8, false, Order::Little)
#undef DRAVIK_DATA_INT

int32_t TmplScriptContext::Data_ByteSum(int32_t ofs, int32_t n, int32_t lvl)
{
    // lvl selects the cursor level whose offset ofs counts from, so the same ofs can address
    // different bytes at different levels. The text readers below work the same way.
    return ScriptData::ByteSum(data(), position(ofs, lvl), n);
}

std::string TmplScriptContext::Data_cstring(int32_t ofs, int32_t max, int32_t lvl)
{
    return ScriptData::CString(data(), position(ofs, lvl), max);
}

int32_t TmplScriptContext::Data_cstrlen(int32_t ofs, int32_t max, int32_t lvl)
{
    return ScriptData::CStrLen(data(), position(ofs, lvl), max);
}

std::string TmplScriptContext::Data_pstring(int32_t ofs, int32_t n, int32_t lvl)
{
    return ScriptData::PString(data(), position(ofs, lvl), n);
}

std::string TmplScriptContext::Data_dstring(int32_t ofs, int32_t n, int32_t lvl)
{
    return ScriptData::DString(data(), position(ofs, lvl), n);
}

std::string TmplScriptContext::Data_string(int32_t ofs, int32_t n, int32_t lvl)
{
    return ScriptData::Bytes(data(), position(ofs, lvl), n);
}

std::string TmplScriptContext::Data_string16(int32_t ofs, int32_t n, int32_t lvl)
{
    return ScriptData::String16(data(), position(ofs, lvl), n);
}

int32_t TmplScriptContext::Data_size()
{
    return int32_t(data().Size());
}

// --- container, disk and properties --------------------------------------------------------------

int64_t TmplScriptContext::Container_BlockCount()
{
    return context().BlockCount();
}

int64_t TmplScriptContext::Container_BlockSize()
{
    return context().BlockSize();
}

// Block numbers count from 0, so 100 blocks give 99, and a container without blocks gives -1.
int64_t TmplScriptContext::LastBlockNumber()
{
    return Container_BlockCount() - 1;
}

std::string TmplScriptContext::Container_Description()
{
    ViewContext& ctx = context();
    return Globals::DiskDescription(ctx.TheContainer().get(), ctx.Label());
}

// Loads block blk and makes it the script's data. A positive size other than the context's is
// served by a clone used for this read only, and blk then counts in that size: block 2 begins at
// container byte 8192 with 4096-byte blocks, but at 1024 with 512-byte ones.
bool TmplScriptContext::Container_ReadBlock(int64_t blk, int32_t blockSize)
{
    ViewContext& ctx = context();
    std::shared_ptr<Container> container = ctx.TheContainer();
    if (blockSize > 0 && blockSize != ctx.BlockSize()) {
        checkReadSize(blockSize);
        container = container->Clone(blockSize);
    }
    std::shared_ptr<DataCache> block = container->ReadBlockAt(blk);
    // The cursor is replaced only after a successful read, so on false the script still has its
    // previous block.
    if (!block)
        return false;
    installBlock(std::move(block));
    return true;
}

// Maps one block to its disk extents and returns the start of the first. If the block is spread
// over several extents, the others are not reported; if it has none, this throws.
int64_t TmplScriptContext::physOffset(const Container& container, int64_t blk)
{
    std::optional<IntRange> first = container.PhysExtents(blk, 1).AtOffset(0);
    if (!first)
        throw NilObjectException("Block " + std::to_string(blk) + " lies on no disk extent");
    return first->Offset();
}

// blk is counted in the container that the current block belongs to, not in the context's, so
// block data must be present even though their content is not used.
int64_t TmplScriptContext::Disk_ByteOffsetForContainerBlockNumber(int64_t blk)
{
    const DataCache& block = data();
    if (!block.Container())
        throw NilObjectException("The block data belong to no container");
    return physOffset(*block.Container(), blk);
}

std::string TmplScriptContext::Disk_LocalName()
{
    return context().TheContainer()->BaseDisk()->LocalName();
}

int32_t TmplScriptContext::Disk_SectorSize()
{
    return int32_t(context().TheContainer()->BaseDisk()->PhysBlockSize());
}

// This is a count of physical blocks, not of bytes; multiply it by Disk_SectorSize to get bytes.
int64_t TmplScriptContext::Disk_TotalSize()
{
    return context().TheContainer()->BaseDisk()->PhysBlockCount();
}

// ofs is a position on the base disk, so the container's own layout plays no part. A length of 0
// or less, a negative offset and a failed read all give an empty text.
std::string TmplScriptContext::Disk_ReadData(int64_t ofs, int32_t len)
{
    std::shared_ptr<DiskAccessor> disk = context().TheContainer()->BaseDisk();
    if (len <= 0 || ofs < 0)
        return {};
    // Has to stand before the buffer, which is allocated at the full requested length.
    checkReadSize(len);
    MemoryBlock buffer(size_t(len), true);
    if (!disk->ReadData(ofs, len, &buffer, 0))
        return {};
    return buffer.ToString();
}

// --- the partition map ---------------------------------------------------------------------------

int32_t TmplScriptContext::Map_Read()
{
    auto map = std::make_shared<DiskPartitions>(context().TheContainer());
    // The old map is dropped before the new one is read, so a failed read does not leave entries
    // of an earlier map behind. If the context is missing, the line above throws first and the old
    // map stays.
    m_map.reset();
    // A result of 0 can also mean a recognised map without entries. In that case the map is kept,
    // and Map_Kind tells the two apart by returning a name.
    if (!map->Read() || map->partType == DiskPartitions::MapTypeNone)
        return 0;
    m_map = std::move(map);
    return int32_t(m_map->parts.size());
}

// The iPod variants count as their base kind. Map_MbrType, Map_TypeId and Map_Name compare against
// these exact texts, so change them together.
std::string TmplScriptContext::Map_Kind()
{
    if (!m_map)
        return {};
    switch (m_map->partType) {
    case DiskPartitions::MapTypeMBR:
    case DiskPartitions::MapTypeMBRiPod:
        return "MBR";
    case DiskPartitions::MapTypeGPT:
        return "GPT";
    case DiskPartitions::MapTypeAPM:
    case DiskPartitions::MapTypeAPMiPod:
        return "APM";
    default:
        return {};
    }
}

// The functions that take an entry index go through this check. With 4 entries, 0 to 3 are valid,
// and without a map every index throws. The reference lasts until the next Map_Read or m_Reset
// drops the map.
const PartitionDesc& TmplScriptContext::mapEntry(int32_t i) const
{
    if (!m_map || i < 0 || size_t(i) >= m_map->parts.size())
        throw OutOfBoundsException("No partition map entry " + std::to_string(i) + " was read");
    return *m_map->parts[size_t(i)];
}

// An Apple map in blocks larger than the disk's counts in its own blocks: the entries are turned
// into blocks of the context's container as the map's bytes fall.
int64_t TmplScriptContext::Map_Start(int32_t i)
{
    const PartitionDesc& p = mapEntry(i);
    const int64_t unit = context().BlockSize();
    // Start block 64 of a map counted in 2048-byte blocks becomes 64 * 2048 / 512 = 256 in a
    // container of 512-byte blocks. The product is formed in 128 bits so that a large start block
    // cannot overflow it. A context block size of 0 returns the number unscaled.
    return unit > 0 ? int64_t(__int128(p.startBlk) * m_map->MapContainer()->BlockSize() / unit) : p.startBlk;
}

int64_t TmplScriptContext::Map_Blocks(int32_t i)
{
    const PartitionDesc& p = mapEntry(i);
    const int64_t unit = context().BlockSize();
    // Scaled like the start, and the division rounds down: 3 blocks of 512 bytes are 1536 bytes,
    // which is 0 blocks of 2048.
    return unit > 0 ? int64_t(__int128(p.allocatedBlocks) * m_map->MapContainer()->BlockSize() / unit)
                    : p.allocatedBlocks;
}

int32_t TmplScriptContext::Map_Slot(int32_t i)
{
    const PartitionDesc& p = mapEntry(i);
    // A negative mapSlot means that the entry has no slot of its own, and the index stands in for
    // it.
    return p.mapSlot >= 0 ? p.mapSlot : i;
}

// The type number is recovered from the entry's type text. -1 means either that the map is not an
// MBR or that the text matches no MBR type. The index is checked first, so a bad one throws for
// other kinds of map too.
int32_t TmplScriptContext::Map_MbrType(int32_t i)
{
    const PartitionDesc& p = mapEntry(i);
    if (Map_Kind() != "MBR")
        return -1;
    const std::optional<uint8_t> type = PartitionTypes::MBRTypeFromText(p.typeStr);
    return type ? int32_t(*type) : -1;
}

// GPT entries give their type id, or an empty text if they have none, and Apple entries give their
// type text. For an MBR the result is empty; its types are numbers and come from Map_MbrType.
std::string TmplScriptContext::Map_TypeId(int32_t i)
{
    const PartitionDesc& p = mapEntry(i);
    if (Map_Kind() == "GPT")
        return p.gptTypeID ? p.gptTypeID->Text() : std::string();
    if (Map_Kind() == "APM")
        return p.typeStr;
    return {};
}

std::string TmplScriptContext::Map_Name(int32_t i)
{
    const PartitionDesc& p = mapEntry(i);
    // For GPT entries this returns typeStr, the field that Map_TypeId returns as the type of Apple
    // entries.
    if (Map_Kind() == "GPT")
        return p.typeStr;
    // The name is decoded from the raw map entry, so the entry must be present and at least one
    // full record long. Otherwise the result is empty.
    if (Map_Kind() == "APM" && p.mapData && p.mapData->Size() >= DiskPartitions::APM_Entry::kSize) {
        // Apple partition maps are big-endian. The byte order is set on a local object so that the
        // entry held by the map keeps its own setting.
        MemoryBlock entry = *p.mapData;
        entry.SetLittleEndian(false);
        return DiskPartitions::APM_Entry::Read(entry).pmPartName;
    }
    return {};
}

bool TmplScriptContext::Map_Extended(int32_t i)
{
    return mapEntry(i).IsExtended();
}

bool TmplScriptContext::Map_Logical(int32_t i)
{
    return mapEntry(i).logical;
}

bool TmplScriptContext::Map_HoldsVolume(int32_t i)
{
    return mapEntry(i).HoldsVolume();
}

// Properties belong to the view context, not to this host, so they outlast cursor changes and
// m_Reset.
bool TmplScriptContext::HasProp(const std::string& name)
{
    return context().Props().count(name) != 0;
}


int64_t TmplScriptContext::PropInt(const std::string& name)
{
    ViewContext::PropDict& props = context().Props();
    // Looked up with find because operator[] would insert an empty entry for an unknown name, and
    // HasProp would then report it as present.
    auto it = props.find(name);
    // Error throws, so the iterator is valid when it is dereferenced below.
    if (it == props.end())
        Error("prop not found: " + name);
    return ViewContext::ValueAsInt(name, it->second);
}

int64_t TmplScriptContext::PropIntOr(const std::string& name, int64_t fallback)
{
    ViewContext::PropDict& props = context().Props();
    auto it = props.find(name);
    // The fallback covers only a missing name. A property that exists goes through the same
    // conversion as in PropInt, whatever its type.
    return it == props.end() ? fallback : ViewContext::ValueAsInt(name, it->second);
}

void TmplScriptContext::SetPropInt(const std::string& name, int64_t value)
{
    // Creates the property or overwrites it. An earlier value is replaced even if it was a text or
    // a block.
    context().Props()[name] = value;
}

std::string TmplScriptContext::PropStr(const std::string& name)
{
    ViewContext::PropDict& props = context().Props();
    auto it = props.find(name);
    if (it == props.end())
        Error("prop not found: " + name);
    return ViewContext::ValueAsText(name, it->second);
}

std::string TmplScriptContext::PropStrOr(const std::string& name, const std::string& fallback)
{
    ViewContext::PropDict& props = context().Props();
    auto it = props.find(name);
    return it == props.end() ? fallback : ViewContext::ValueAsText(name, it->second);
}

void TmplScriptContext::SetPropStr(const std::string& name, const std::string& value)
{
    context().Props()[name] = value;
}

void TmplScriptContext::PropStoreBlock(const std::string& name)
{
    ViewContext& ctx = context();
    // A clone is stored, so the property does not share its block object with the cursor.
    ctx.Props()[name] = data().CloneData();
}

bool TmplScriptContext::PropRetrieveBlock(const std::string& name)
{
    ViewContext::PropDict& props = context().Props();
    auto it = props.find(name);
    if (it == props.end())
        return false;
    // get_if gives null when the property holds a number or a text. That is a type error, whereas
    // an unknown name above just returns false.
    auto* block = std::get_if<std::shared_ptr<DataCache>>(&it->second);
    if (!block || !*block)
        throw TypeMismatchException("prop " + name + " holds no block");
    // The stored block itself is installed, not another clone, so retrieving the same name twice
    // gives cursors on the same block.
    installBlock(*block);
    return true;
}

// --- arithmetic, texts, dates and messages -------------------------------------------------------

int64_t TmplScriptContext::ShiftLeft(int64_t v, int32_t n)
{
    return ScriptUtility::ShiftLeft(v, n);
}

int64_t TmplScriptContext::ShiftRight(int64_t v, int32_t n)
{
    return ScriptUtility::ShiftRight(v, n);
}

int64_t TmplScriptContext::Remainder(int64_t x, int64_t m)
{
    return ScriptUtility::Remainder(x, m);
}

int64_t TmplScriptContext::IntVal(const std::string& text)
{
    return Globals::IntVal(text, false);
}

std::string TmplScriptContext::IntStr(int64_t v, int32_t width)
{
    return ScriptUtility::IntStrPadded(v, width, ' ');
}

std::string TmplScriptContext::IntStr0(int64_t v, int32_t width)
{
    return ScriptUtility::IntStrPadded(v, width, '0');
}

std::string TmplScriptContext::HexStr(int64_t v, int32_t digits)
{
    return Globals::HexStr(v, digits);
}

std::string TmplScriptContext::SizeStr(int64_t v)
{
    return Globals::SizeStr(v, false);
}

std::string TmplScriptContext::OemText(const std::string& bytes, bool entryName)
{
    return entryName ? DiskText::FatEntryName(bytes) : DiskText::OemText(bytes);
}

// When the bytes are no valid date, the result shows their readable part instead, so that the user
// sees what is stored: "ABC" followed by spaces becomes "ABC" (not a date) with the quotes
// included.
std::string TmplScriptContext::IsoVolumeDate(const std::string& bytes)
{
    if (std::optional<std::string> date = DiskText::IsoVolumeDate(bytes))
        return *date;
    // An ISO 9660 volume date has 16 digits and then one binary byte for the time zone, which is
    // left out of the shown text. A shorter input is taken whole.
    std::string shown = bytes.substr(0, 16);
    // Spaces and zero bytes are trimmed from the end only. The empty test comes first because
    // back() on an empty string is undefined, and a field of nothing but padding does reach that
    // point.
    while (!shown.empty() && (shown.back() == ' ' || shown.back() == '\0'))
        shown.pop_back();
    return "\"" + DiskText::Utf8WithByteFallback(shown) + "\" (not a date)";
}

double TmplScriptContext::GetDateFromMacSeconds(int64_t secs, int32_t& year, int32_t& month, int32_t& day)
{
    return ScriptUtility::DateFromMacSeconds(secs, year, month, day);
}

double TmplScriptContext::GetDateFromUnixEpoch(int64_t secs, int32_t& year, int32_t& month, int32_t& day)
{
    // The limit is tested by subtracting from INT64_MAX, because adding first would already be the
    // signed overflow that this prevents.
    if (secs > INT64_MAX - ScriptUtility::UnixEpochDifference())
        throw RuntimeException("Date out of range: " + Globals::IntStr(secs) + " seconds");
    // The seconds are moved from the Unix epoch to the Mac one, so both date functions share one
    // conversion and fill year, month and day alike.
    return ScriptUtility::DateFromMacSeconds(secs + ScriptUtility::UnixEpochDifference(), year, month, day);
}

double TmplScriptContext::GMTOffsetInHours()
{
    return ScriptUtility::GMTOffsetInHours();
}

void TmplScriptContext::Assert(bool condition, const std::string& message)
{
    if (!condition)
        Error(message);
}

// Does not return. Code in this class relies on that when it uses a pointer or iterator right
// after a failed check has called Error.
void TmplScriptContext::Error(const std::string& message)
{
    // Stored before the throw so that the host still holds the message once the run has been
    // unwound.
    p_RuntimeErrorMsg = message;
    throw Exceptions::AssertException(message);
}

void TmplScriptContext::DebugLog(const std::string& message)
{
    std::string line = "Script (line " + p_Where;
    auto* ctx = m_dv ? dynamic_cast<ViewContext*>(m_dv->env().get()) : nullptr;
    if (ctx)
        line += ", " + ctx->Label();
    Seams::Log(Seams::LogLevel::Debug, line + "): " + message);
}

void TmplScriptContext::Beep()
{
    Seams::Beep();
}

} // namespace Templates
