#pragma once
// Small providers, conditions and blocks for the element tests: structures are built in code, with
// sizes, counts and conditions that read the block the way template expressions would.

#include "framework/MemoryBlock.h"
#include "framework/RuntimeException.h"
#include "model/DataCache.h"
#include "templates/elements/BoolValProvider.h"
#include "templates/elements/DataView.h"
#include "templates/elements/FixedIntVal.h"
#include "templates/elements/IntValProvider.h"
#include "templates/elements/StrValProvider.h"
#include "templates/elements/TemplateConstants.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace ElemTest {

using namespace Templates;

inline std::shared_ptr<DataCache> Block(const std::vector<uint8_t>& bytes)
{
    return DataCache::FromMemoryBlock(MemoryBlock(bytes.data(), bytes.size()));
}

inline std::shared_ptr<DataCache> Zeros(size_t size)
{
    return DataCache::FromMemoryBlock(MemoryBlock(size));
}

// A cursor at offset ofs of the block, no structure entered.
inline DataViewPtr At(const std::shared_ptr<DataCache>& block, int32_t ofs = 0)
{
    DataViewPtr v = DataView::New(nullptr, block, nullptr, 0);
    return ofs ? v->Advance(ofs) : v;
}

inline IntValProviderPtr Fixed(int64_t v)
{
    return std::make_shared<FixedIntVal>(v);
}

// A provider computed by a function of the cursor, as a template expression that reads the block:
// UndefinedValue without block data, never fixed. Counts its evaluations.
class FnIntVal : public IntValProvider {
public:
    using Fn = std::function<int64_t(const DataView&)>;
    explicit FnIntVal(Fn fn) : fn_(std::move(fn)) {}
    int64_t IntVal(const DataView* view) override
    {
        ++calls;
        if (!view || !view->DataDirect())
            return UndefinedValue;
        return fn_(*view);
    }
    bool IsFixed() override { return false; }
    int calls = 0;

private:
    Fn fn_;
};

inline std::shared_ptr<FnIntVal> FromData(FnIntVal::Fn fn)
{
    return std::make_shared<FnIntVal>(std::move(fn));
}

// The unsigned byte at offset rel from the cursor's element, as "Data_uint8(rel)" would read it.
inline std::shared_ptr<FnIntVal> ByteAt(int32_t rel)
{
    return FromData([rel](const DataView& v) {
        return int64_t(v.DataDirect()->UInt8(size_t(v.Offset(LevelElement) + rel)));
    });
}

// A condition computed by a function of the cursor; counts its evaluations. A condition that reads
// data fails without it, as a script's data read does.
class FnCondition : public BoolValProvider {
public:
    using Fn = std::function<bool(const DataView*)>;
    explicit FnCondition(Fn fn, bool needsData = true) : fn_(std::move(fn)), needsData_(needsData) {}
    bool EvalsTrue(const DataView* view) override
    {
        ++calls;
        if (needsData_ && (!view || !view->DataDirect()))
            throw VxScriptException("no data");
        // A script's failed data read ends its run with a run-time error.
        try {
            return fn_(view);
        } catch (const OutOfBoundsException& e) {
            throw VxScriptException(e.Message());
        }
    }
    int calls = 0;

private:
    Fn fn_;
    bool needsData_;
};

inline std::shared_ptr<FnCondition> Always(bool value)
{
    return std::make_shared<FnCondition>([value](const DataView*) { return value; }, false);
}

// The byte at the cursor's element equals the value.
inline std::shared_ptr<FnCondition> ByteIs(uint8_t value)
{
    return std::make_shared<FnCondition>(
        [value](const DataView* v) { return v->DataDirect()->UInt8(size_t(v->Offset(LevelElement))) == value; });
}

class FnText : public StrValProvider {
public:
    using Fn = std::function<std::string(const DataView*)>;
    explicit FnText(Fn fn) : fn_(std::move(fn)) {}
    std::string StrVal(const DataView* view) override { return fn_(view); }

private:
    Fn fn_;
};

// The message of the RuntimeException that fn raises, or "(nothing raised)".
inline std::string ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const RuntimeException& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

} // namespace ElemTest
