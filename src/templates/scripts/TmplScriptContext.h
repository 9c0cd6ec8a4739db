#pragma once
// The host object of one template script: its public members are the script API. It carries the
// script's view of the data while it runs (a cursor over the block, the namespace of the script's
// code, a stack of saved cursors) and the properties through which a script hands back its result
// or its failure. One host per script object, never shared.
//
// The members below follow the API table: the runner's operations, the cursor operations, the
// Data_ reads (short forms leave out trailing arguments, which are 0), the container, disk and
// property members, then arithmetic, number texts, dates and messages. A member that fails raises a
// RuntimeException, which ends the script unless its own Try catches it; without a cursor (or
// without block data where a member reads it) that is NilObjectException.

#include "framework/script/HostBinding.h"
#include "templates/elements/BaseElem.h"
#include "templates/elements/DataView.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Container;
class DataCache;
class DiskPartitions;
class PartitionDesc;
class ViewContext;

namespace Templates {

class BaseElem;

class TmplScriptContext : public ScriptHost {
public:
    TmplScriptContext();
    ~TmplScriptContext() override;
    const HostBinding& ScriptBinding() const override;

    // --- the runner's operations (also reachable by scripts) -------------------------------------
    // Installs the cursor for a run: a bare cursor for none; a cursor with a template and no
    // entered structure enters the template's root structure.
    void m_SetEnv(DataViewPtr view, const std::string& nameSpace);
    // The form scripts reach: they can pass no cursor (Nil), so they get a bare one.
    void m_SetEnvFromScript(HostObject view, const std::string& nameSpace);
    // No cursor, no saved states, no kept map reading (which holds its disk); namespace and p_
    // properties stay.
    void m_Reset();
    void Constructor() {}
    const DataViewPtr& Cursor() const { return m_dv; }

    // --- cursor operations --------------------------------------------------------------------
    void PushState();
    void PopState();
    // Elements by dotted path from the innermost entered structure. ElemInt and ElemStr absorb
    // every failure (UndefinedValue, ""); ElemOfs and ElemSize raise.
    int64_t ElemInt(const std::string& path);
    std::string ElemStr(const std::string& path);
    int32_t ElemOfs(const std::string& path);
    int32_t ElemSize(const std::string& path);
    void SetStruct(const std::string& id, int32_t ofs, int32_t maxSize);
    void SetTemplate(const std::string& id, int32_t ofs);
    std::vector<std::string> DetectTemplate(std::string& best);
    bool IsValidTemplate();
    std::string CurrentTemplate();
    std::string CurrentStructLabel();
    int32_t CurrentStructOffset();
    int64_t CurrentBlockNumber();
    int64_t CurrentPhysByteOffset();
    int32_t SequenceNumber();
    void Container_SetBlockSize(int32_t blockSize);

    // --- data reads at ofs from the level's base ----------------------------------------------
    int32_t Data_int8(int32_t ofs, int32_t lvl);
    int32_t Data_uint8(int32_t ofs, int32_t lvl);
    int32_t Data_int16be(int32_t ofs, int32_t lvl);
    int32_t Data_int16le(int32_t ofs, int32_t lvl);
    int32_t Data_uint16be(int32_t ofs, int32_t lvl);
    int32_t Data_uint16le(int32_t ofs, int32_t lvl);
    int32_t Data_int32be(int32_t ofs, int32_t lvl);
    int32_t Data_int32le(int32_t ofs, int32_t lvl);
    int64_t Data_uint32be(int32_t ofs, int32_t lvl);
    int64_t Data_uint32le(int32_t ofs, int32_t lvl);
    int64_t Data_int64be(int32_t ofs, int32_t lvl);
    int64_t Data_int64le(int32_t ofs, int32_t lvl);
    uint64_t Data_uint64be(int32_t ofs, int32_t lvl);
    uint64_t Data_uint64le(int32_t ofs, int32_t lvl);
    int32_t Data_ByteSum(int32_t ofs, int32_t n, int32_t lvl);
    std::string Data_cstring(int32_t ofs, int32_t max, int32_t lvl);
    int32_t Data_cstrlen(int32_t ofs, int32_t max, int32_t lvl);
    std::string Data_pstring(int32_t ofs, int32_t n, int32_t lvl);
    std::string Data_dstring(int32_t ofs, int32_t n, int32_t lvl);
    std::string Data_string(int32_t ofs, int32_t n, int32_t lvl);
    std::string Data_string16(int32_t ofs, int32_t n, int32_t lvl);
    int32_t Data_size();

    // --- container, disk and properties of the cursor's view context ----------------------------
    int64_t Container_BlockCount();
    int64_t Container_BlockSize();
    int64_t LastBlockNumber();
    std::string Container_Description();
    // Loads block blk (in blocks of blockSize, 0 or the context's own size: the context's
    // container) as the current data; false with the data unchanged when the read fails.
    bool Container_ReadBlock(int64_t blk, int32_t blockSize);
    int64_t Disk_ByteOffsetForContainerBlockNumber(int64_t blk);
    std::string Disk_LocalName();
    int32_t Disk_SectorSize();
    int64_t Disk_TotalSize();
    // len bytes of the base disk at byte ofs; "" when the read fails or len is 0 or less.
    std::string Disk_ReadData(int64_t ofs, int32_t len);

    // --- the partition map, as its one reader reads it -------------------------------------------
    // Reads the map of the context's container through the partition map's own reader (which GPT
    // copy, which entries a damaged map keeps) and keeps that reading for the Map_ members: the
    // number of its entries in map order, 0 when the container holds no map. A Map_ member given
    // an index outside the kept reading raises. The reading is kept until the run ends.
    int32_t Map_Read();
    // "MBR", "GPT" or "APM" for the kept reading; "" for none.
    std::string Map_Kind();
    // Where the entry lies, in blocks of the context's container.
    int64_t Map_Start(int32_t i);
    int64_t Map_Blocks(int32_t i);
    // The entry's place in its map, 0-based: a GPT array slot, an MBR slot (logical partitions
    // from 4 on), an Apple map entry's index.
    int32_t Map_Slot(int32_t i);
    // The MBR type byte; -1 for the entries of other maps.
    int32_t Map_MbrType(int32_t i);
    // A GPT entry's type GUID in upper-case text, an Apple map entry's type; "" for an MBR entry.
    std::string Map_TypeId(int32_t i);
    // A GPT or Apple map entry's name; "" for an MBR entry.
    std::string Map_Name(int32_t i);
    // An MBR's extended partition, and one of the logical partitions it holds.
    bool Map_Extended(int32_t i);
    bool Map_Logical(int32_t i);
    // Whether the entry may hold a volume (an extended partition holds none).
    bool Map_HoldsVolume(int32_t i);

    bool HasProp(const std::string& name);
    int64_t PropInt(const std::string& name);
    int64_t PropIntOr(const std::string& name, int64_t fallback);
    void SetPropInt(const std::string& name, int64_t value);
    std::string PropStr(const std::string& name);
    std::string PropStrOr(const std::string& name, const std::string& fallback);
    void SetPropStr(const std::string& name, const std::string& value);
    void PropStoreBlock(const std::string& name);
    bool PropRetrieveBlock(const std::string& name);

    // --- arithmetic, texts, dates and messages --------------------------------------------------
    int64_t BitAnd(int64_t a, int64_t b) { return a & b; }
    int64_t ShiftLeft(int64_t v, int32_t n);
    int64_t ShiftRight(int64_t v, int32_t n);
    int64_t Remainder(int64_t x, int64_t m);
    int64_t IntVal(const std::string& text);
    // The decimal text, blanks in front up to width characters.
    std::string IntStr(int64_t v, int32_t width);
    std::string IntStr0(int64_t v, int32_t width);
    std::string HexStr(int64_t v, int32_t digits);
    std::string SizeStr(int64_t v);
    // A FAT name's bytes in the volume's OEM code page as text; entryName: the name of a directory
    // entry, whose first byte $05 stands for $E5 and whose first byte $E5 marks the entry deleted
    // (read as "?", the letter it replaced being lost).
    std::string OemText(const std::string& bytes, bool entryName);
    // The 17-byte date of an ISO 9660 volume descriptor as the disc dump shows it, with its zone;
    // bytes that are no date are shown in quotes with " (not a date)".
    std::string IsoVolumeDate(const std::string& bytes);
    double GetDateFromMacSeconds(int64_t secs, int32_t& year, int32_t& month, int32_t& day);
    double GetDateFromUnixEpoch(int64_t secs, int32_t& year, int32_t& month, int32_t& day);
    double GMTOffsetInHours();
    void Assert(bool condition, const std::string& message);
    // Stores the message in p_RuntimeErrorMsg and raises Exceptions::AssertException with it.
    [[noreturn]] void Error(const std::string& message);
    void DebugLog(const std::string& message);
    void Beep();
    void DebugBreak() {}

    bool p_HadRuntimeError = false;
    bool p_resultBool = false;
    int64_t p_resultInt = 0;
    std::string p_resultStr;
    std::string p_RuntimeErrorMsg;
    std::string p_Where;

protected:
    const DataView& view() const;
    const DataCache& data() const;
    ViewContext& context() const;
    // The byte position ofs from the level's base, in 64 bits.
    int64_t position(int32_t ofs, int32_t lvl) const;
    // Installs a cursor over the context and buffer with the current template at offset 0.
    void installBlock(std::shared_ptr<DataCache> block);
    // The disk byte offset where block blk of the container begins.
    static int64_t physOffset(const Container& container, int64_t blk);
    // The element at path and the cursor standing at it; element none when the path is not found.
    BaseElemPtr resolve(const std::string& path, DataViewPtr& at);

    DataViewPtr m_dv;

private:
    std::string m_Namespace;
    std::vector<DataViewPtr> m_state;
    std::shared_ptr<DiskPartitions> m_map;

    const PartitionDesc& mapEntry(int32_t i) const;
};

} // namespace Templates
