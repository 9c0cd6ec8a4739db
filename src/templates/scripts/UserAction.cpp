/*
 * Runs the steps that build a child view context from its parent. Each Apply reads the shared
 * state and may change it for the steps after it: the template and block stored there form the
 * cursor over which later added properties are evaluated, and a new container becomes the base for
 * the next one. Order therefore matters, and a property added before the block is read is
 * evaluated without it. Properties are looked up in the parent, so a value just added to the child
 * is not seen by the copy, column or container steps.
 */
#include "templates/scripts/UserAction.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/RuntimeException.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "model/ExtentsCollection.h"
#include "model/StaticExtentsMapping.h"
#include "templates/elements/DataView.h"
#include "templates/elements/TemplateIntf.h"
#include "templates/scripts/AnyExpr.h"
#include "templates/scripts/IntExpr.h"
#include "templates/scripts/TemplateLookup.h"

#include <cctype>

namespace Templates {

namespace {

// The parent's property, asserting "prop <name> not found" when it has none.
const ViewContext::Value& parentProp(const NewContextState& state, const std::string& name)
{
    const ViewContext::PropDict& props = state.parent->Props();
    auto it = props.find(name);
    if (it == props.end())
        Exceptions::Assert(false, "prop " + name + " not found");
    return it->second;
}

std::string trimmed(const std::string& s)
{
    // The cast matters because isspace is undefined for negative char values. In a text of blanks
    // a reaches b, the second loop does not run, and the result is empty.
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// Every "start:length" item of the text lies inside the first limit bytes and is not empty.
void checkExtents(const std::string& text, int64_t limit, const std::string& label)
{
    // With a limit of 1536, "0:512,1024:512" passes, since 512 does not exceed 1536 - 1024;
    // "1024:513" raises. Comparing length with limit - start, after start is known to be within 0
    // to limit, avoids the overflow that start + length could cause. An empty item, as after a
    // trailing comma, has no colon and is passed over.
    size_t from = 0;
    for (;;) {
        size_t comma = text.find(',', from);
        std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            int64_t start = Globals::IntVal(item.substr(0, colon), false);
            size_t next = item.find(':', colon + 1);
            int64_t length = Globals::IntVal(item.substr(colon + 1, next == std::string::npos ? next : next - colon - 1), false);
            if (start < 0 || length <= 0 || start > limit || length > limit - start)
                throw OutOfBoundsException("Extent " + trimmed(item) + " of " + label + " lies outside the "
                                           + std::to_string(limit) + " bytes of its parent");
        }
        if (comma == std::string::npos)
            return;
        from = comma + 1;
    }
}

// Gives null when there is no registry, so callers treat that like an unknown id.
std::shared_ptr<TemplateIntf> templateByID(const std::string& name, const std::string& nameSpace)
{
    TemplateLookup* lookup = TemplateLookup::Get();
    return lookup ? lookup->TemplateByID(name, nameSpace) : nullptr;
}

} // namespace

void UserAction::Apply(NewContextState&) const
{
    Exceptions::Assert(false, "internal error: unhandled action type");
}

void UserAction::FixupStructAccess(std::shared_ptr<TemplateIntf>&) {}

UserSetTemplate::UserSetTemplate(std::string name, std::string nameSpace)
    : mName(std::move(name))
    , mNS(std::move(nameSpace))
{
}

void UserSetTemplate::Apply(NewContextState& state) const
{
    // Replaces the earlier template even when the lookup finds none, so later properties are then
    // evaluated without a template.
    state.tmpl = templateByID(mName, mNS);
}

void UserSetTemplate::FixupStructAccess(std::shared_ptr<TemplateIntf>& current)
{
    // Uses the same lookup as Apply, so expressions are rewritten against the template they will
    // meet when they run.
    current = templateByID(mName, mNS);
}

UserBlockRead::UserBlockRead(std::shared_ptr<IntExpr> blockNumber)
    : mBlkNumExpr(std::move(blockNumber))
{
}

void UserBlockRead::Apply(NewContextState& state) const
{
    // The cursor carries the parent alone, so blocks and templates chosen by earlier actions do
    // not affect the number. Evaluation stays outside the try: an out-of-bounds error in the
    // expression itself is passed on, while one from the read clears the block.
    int64_t block = mBlkNumExpr->IntVal(DataView::New(state.parent).get());
    try {
        state.block = state.parent->TheContainer()->ReadBlockAt(block);
    } catch (const OutOfBoundsException&) {
        state.block = nullptr;
    }
}

UserPropertyAdd::UserPropertyAdd(std::string name, std::shared_ptr<AnyExpr> value)
    : name(std::move(name))
    , value(std::move(value))
{
}

void UserPropertyAdd::Apply(NewContextState& state) const
{
    DataViewPtr cursor = DataView::New(state.parent, state.block, state.tmpl, 0);
    // The right side is evaluated first, so an expression that throws leaves no empty entry
    // behind. An existing property whose name differs only in letter case is overwritten.
    state.child->Props()[name] = value->Result(cursor.get());
}

void UserPropertyAdd::FixupStructAccess(std::shared_ptr<TemplateIntf>& current)
{
    // Without a template there is no structure to resolve against, and the expression stays as it
    // is.
    if (!current)
        return;
    if (std::shared_ptr<StructWrapper> root = current->TheStruct())
        value->FixupStructAccess(root.get());
}

UserPropertyCopy::UserPropertyCopy(std::string name)
    : name(std::move(name))
{
}

void UserPropertyCopy::Apply(NewContextState& state) const
{
    state.child->Props()[name] = parentProp(state, name);
}

UserDisplayColumn::UserDisplayColumn(std::string title, std::string propertyName)
    : mKey(std::move(title))
    , mProp(std::move(propertyName))
{
}

void UserDisplayColumn::Apply(NewContextState& state) const
{
    // The column holds its own copy of the value, so replacing the parent's property later does
    // not change it.
    state.child->DisplayColumn().emplace_back(mKey, parentProp(state, mProp));
}

UserNewContainer::UserNewContainer(std::string extentsProp, std::string blockSizeProp)
    : mBlkSizeProp(std::move(blockSizeProp))
    , mExtentsProp(std::move(extentsProp))
{
}

void UserNewContainer::Apply(NewContextState& state) const
{
    const ViewContext::PropDict& props = state.parent->Props();
    const std::shared_ptr<Container>& parentContainer = state.parent->TheContainer();
    std::shared_ptr<StaticExtentsMapping> mapping;
    auto extents = props.find(mExtentsProp);
    if (extents != props.end()) {
        std::string text = trimmed(ViewContext::ValueAsText(mExtentsProp, extents->second));
        // Extents are positions in the container built so far, because the new one is stacked on
        // it: 100 blocks of 512 bytes give a limit of 51200. The check comes before any state
        // changes.
        const int64_t limit = state.container->BlockCount() * state.container->BlockSize();
        checkExtents(text, limit, state.label);
        mapping = std::make_shared<StaticExtentsMapping>(std::make_shared<const ExtentsCollection>(text, 1));
    } else {
        mapping = std::make_shared<StaticExtentsMapping>(0, parentContainer->BlockCount() * parentContainer->BlockSize());
    }
    int64_t blockSize = parentContainer->BlockSize();
    auto size = props.find(mBlkSizeProp);
    if (size != props.end()) {
        // The property may be an integer, a text or a boolean; a stored block raises
        // TypeMismatchException. The upper bound keeps the size within the 32 bits that
        // ViewContext::BlockSize returns.
        blockSize = ViewContext::ValueAsInt(mBlkSizeProp, size->second);
        // A size the container cannot take must not reach it, also while assertions stand down.
        if (blockSize <= 0 || blockSize > INT32_MAX) {
            Exceptions::Assert(false, "blkSize must be > 0 in " + state.label);
            throw OutOfBoundsException("blkSize must be > 0 in " + state.label);
        }
    }
    // Both must be updated: the state so that a further new-container action stacks on this one,
    // the child so that its views use it. The parent keeps its own container.
    state.container = std::make_shared<Container>(state.container, mapping, blockSize);
    state.child->SetContainer(state.container);
}

} // namespace Templates
