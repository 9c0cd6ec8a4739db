#pragma once
// One child element repeated a counted number of times or, with the endless count InfiniteLoop,
// until the data ends. The repeat is its own size provider: the size of one repetition.

#include "templates/elements/BaseElem.h"

namespace Templates {

class RepeatElem : public BaseElem, public IntValProvider {
public:
    // loopCount none is the parse error "pass InfiniteLoop, not nil".
    RepeatElem(std::string id, std::string label, std::string info, IntValProviderPtr maxSize,
               IntValProviderPtr loopCount);

    // A second child is the parse error "RepeatElem does only allow single children".
    void AddElem(BaseElemPtr elem);
    // The endless count: one shared fixed provider of value -1 marked infinite, recognised by
    // identity.
    static const IntValProviderPtr& InfiniteLoop();
    // The number of repetitions at the cursor, -1 for the endless count; never more than the
    // block has bytes.
    int32_t LoopCount(const DataView* view) const;
    // The size of the repetition at the cursor, whose element index must be set (template
    // assertion "index must be set"); UndefinedValue without block data.
    int64_t IntVal(const DataView* view) override;
    bool IsFixed() override { return false; }
    // The child, and whether a repetition starts at the cursor: true while the cursor's offset lies
    // before the end of the block's data.
    bool GetElem(const DataView* view, BaseElemPtr& found) const;
    void FixupStructAccess(StructWrapper* root) override;
    RowShape Shape() const override { return RowShape::Repeat; }
    // Releases the child: a repeated structure or select may embed the one it lies in.
    void ReleaseNow() override;
    std::string Text(const DataView*, bool) const override { return {}; }
    const BaseElemPtr& Elem() const { return mElem; }

protected:
    std::string internalInfo(const DataView*, bool) const override { return "(repeat)"; }

private:
    BaseElemPtr mElem;
};

} // namespace Templates
