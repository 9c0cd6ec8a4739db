#pragma once
// The cursor with which a template is interpreted over one block buffer: the view context, the
// buffer, the template and its offset in the block, the entered structures, the current element's
// offset inside the innermost structure and its array or repeat index.
//
// A cursor never changes once made: every move returns a new cursor (or none) and leaves this one
// as it was, so a caller can keep a cursor, try a path and fall back to it. The exceptions are the
// element index, set in place, and Advance by 0, which returns this very cursor. Cursors are
// always held by shared pointers (the New factories); they do not keep structures alive, which
// live as long as their template.

#include "templates/elements/DataAccessor.h"
#include "templates/elements/StructStack.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class DataCache;

namespace Templates {

class DataView;
class StructWrapper;
class TemplateIntf;
class ViewContextIntf;

using DataViewPtr = std::shared_ptr<const DataView>;

class DataView : public std::enable_shared_from_this<DataView> {
    struct Token {};

public:
    // A cursor at the start of a template in a block: element offset 0, element index -1, no
    // structure entered. Any of the first three may be none.
    static DataViewPtr New(std::shared_ptr<ViewContextIntf> env, std::shared_ptr<DataCache> data,
                           std::shared_ptr<TemplateIntf> tmpl, int32_t tmplOfs);
    // No buffer, no template, template offset 0 (the cursor of context rules); none of anything.
    static DataViewPtr New(std::shared_ptr<ViewContextIntf> env = nullptr);
    // Same context, buffer, template and template offset and the same entered structures; element
    // offset 0, element index -1.
    static DataViewPtr CopyOf(const DataView& other);

    // The byte offset in the block at a level (LevelBlock, LevelTemplate, LevelElement,
    // LevelStruct); 0 for any other level. Computed in 64 bits.
    int64_t Offset(int32_t level) const;
    // Offset(LevelElement) as a position to read at; OutOfBoundsException when it lies before the
    // block (as an unsigned offset it would wrap around).
    size_t ElemReadOffset() const;
    // A cursor at the start of s, entered at this cursor's element. maxSize 0 means no limit of its
    // own; the room left in the enclosing limited structure wins when it is smaller.
    DataViewPtr EnterStruct(StructWrapper* s, int32_t maxSize) const;
    // view = view->EnterStruct(s, maxSize); a cursor nobody else holds enters in place.
    static void Enter(DataViewPtr& view, StructWrapper* s, int32_t maxSize);
    // n bytes further in the same structure: none for a negative n, this cursor for 0, none when
    // the step reaches or passes the limit of a limited structure and force is false, and none when
    // the new offset does not fit in 32 bits.
    DataViewPtr Advance(int64_t n, bool force = false) const;
    // view = view->Advance(n, force) when that gives a cursor (true), else view left as it is
    // (false). A cursor nobody else holds is moved in place instead of copied.
    static bool Step(DataViewPtr& view, int64_t n, bool force);
    // Back in the enclosing structure at the start of s (which must be the innermost entered one),
    // element index: the entering cursor's plus 1.
    DataViewPtr LeaveStruct(const StructWrapper* s) const;
    // At the start of the innermost structure with element index 0.
    DataViewPtr ResetElemOfs() const;
    StructWrapper* TopStruct() const { return structs_.TopStruct(); }
    // The byte-order guard over the buffer for one element's reads; a guard without buffer when
    // the cursor has none.
    DataAccessor Data(int32_t endianness) const;
    // The size of the block buffer in bytes; 0 without one.
    int32_t TotalSize() const;
    // The block buffer, or none: callers test it to learn whether the cursor has data.
    DataCache* DataDirect() const { return data_.get(); }
    const std::shared_ptr<DataCache>& DataShared() const { return data_; }
    // "context label; template label" (a missing part is left out).
    std::string DebugDescription() const;
    // The entered structures' ids, " (", DebugDescription, ")".
    std::string Description() const;
    int32_t ElemIndex() const { return elemIndex_; }
    // Sets the index in place (the one change a cursor allows).
    void SetElemIndex(int32_t i) const { elemIndex_ = i; }

    const std::shared_ptr<ViewContextIntf>& env() const { return env_; }
    int32_t elemOfs() const { return elemOfs_; }
    const std::shared_ptr<TemplateIntf>& tmpl() const { return tmpl_; }
    int32_t tmplOfs() const { return tmplOfs_; }
    const StructStack& Structs() const { return structs_; }

    DataView(Token, std::shared_ptr<ViewContextIntf> env, std::shared_ptr<DataCache> data,
             std::shared_ptr<TemplateIntf> tmpl, int32_t tmplOfs, StructStack structs);

private:
    std::shared_ptr<DataView> copy() const;
    // Enters s at the element offset and index given (the entering cursor's): element offset 0,
    // element index -1 inside it.
    void enter(StructWrapper* s, int32_t maxSize, int32_t ofs, int32_t index);
    // The element offset n bytes further, or none where Advance gives none or this very cursor.
    std::optional<int32_t> advancedOfs(int64_t n, bool force) const;

    std::shared_ptr<ViewContextIntf> env_;
    std::shared_ptr<DataCache> data_;
    int32_t tmplOfs_ = 0;
    StructStack structs_;
    int32_t elemOfs_ = 0;
    std::shared_ptr<TemplateIntf> tmpl_;
    mutable int32_t elemIndex_ = -1;
};

} // namespace Templates
