/*
 * Implements the context that block views and scripts carry: construction, container figures,
 * comparison and the conversion of property values. The public constructors all end in the private
 * one, and a derived context takes over its parent's container at that moment, so a later
 * SetContainer on either leaves the other unchanged. Properties are variants, which the two static
 * converters turn into numbers or texts for callers.
 */
#include "templates/scripts/ViewContext.h"

#include "core/Exceptions.h"
#include "core/Globals.h"
#include "model/Container.h"
#include "templates/scripts/TemplateLookup.h"

#include <strings.h>

bool ViewContext::NoCaseLess::operator()(const std::string& a, const std::string& b) const
{
    // Names such as "Start" and "START" compare as neither less than the other, which makes them
    // one key in the map.
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::shared_ptr<ViewContext> ViewContext::NewPartition(std::shared_ptr<Container> container)
{
    return std::make_shared<ViewContext>("partition", "Partition", std::move(container));
}

ViewContext::ViewContext(std::string id, std::string label, std::shared_ptr<Container> container)
    : ViewContext(std::move(id), std::move(label), {}, std::move(container), nullptr)
{
}

ViewContext::ViewContext(std::string id, std::string label, std::string nameSpace, std::shared_ptr<ViewContext> parent)
    : ViewContext(std::move(id), std::move(label), std::move(nameSpace), parent ? parent->TheContainer() : nullptr,
                  parent)
{
    // The initialiser tests parent for null before using it, so a missing parent gets as far as
    // this assertion. There it is copied, not moved, because another argument reads it and
    // argument order is unspecified.
    Exceptions::Assert(mParentContext != nullptr, "parent context missing");
}

ViewContext::ViewContext(std::string id, std::string label, std::string nameSpace, std::shared_ptr<Container> container,
                         std::shared_ptr<ViewContext> parent)
    : mCont(std::move(container))
    , mID(std::move(id))
    , mLabel(std::move(label))
    , mNS(std::move(nameSpace))
    , mParentContext(std::move(parent))
{
}

int64_t ViewContext::BlockCount() const
{
    // Needs a container; a context made without one must be given it through SetContainer first.
    return mCont->BlockCount();
}

int32_t ViewContext::BlockSize() const
{
    return int32_t(mCont->BlockSize());
}

std::string ViewContext::NamespaceLabel() const
{
    if (mNS.empty())
        return {};
    Templates::TemplateLookup* lookup = Templates::TemplateLookup::Get();
    return lookup ? lookup->NameSpaceLabel(mNS) : std::string();
}

const ViewContext::Column& ViewContext::DisplayColumn(int32_t index) const
{
    // The sign is tested before the cast, which would turn -1 into a huge index. With 3 columns, 0
    // to 2 are accepted.
    if (index < 0 || size_t(index) >= mDisplayColumn.size())
        throw OutOfBoundsException("Display column " + std::to_string(index) + " of "
                                   + std::to_string(mDisplayColumn.size()));
    return mDisplayColumn[size_t(index)];
}

bool ViewContext::IsEqualTo(const ViewContext& other) const
{
    if (this == &other)
        return true;
    // Namespace, properties and display columns take no part, so contexts that differ only in
    // these count as equal.
    if (strcasecmp(mID.c_str(), other.mID.c_str()) != 0 || strcasecmp(mLabel.c_str(), other.mLabel.c_str()) != 0)
        return false;
    const ViewContext* mine = mParentContext.get();
    const ViewContext* theirs = other.mParentContext.get();
    if (mine != theirs) {
        if (!mine || !theirs)
            return false;
        // Only the ids of the direct parents are compared; their labels, containers and own
        // parents are not.
        if (strcasecmp(mine->mID.c_str(), theirs->mID.c_str()) != 0)
            return false;
    }
    // Two missing containers match here, so below a null on either side means unequal.
    if (mCont == other.mCont)
        return true;
    return mCont && other.mCont && mCont->IsEqualTo(*other.mCont);
}

int64_t ViewContext::ValueAsInt(const std::string& name, const Value& value)
{
    // Gives 1 for true and 12 for the text "12"; a stored block falls through to the exception.
    if (auto* i = std::get_if<int64_t>(&value))
        return *i;
    if (auto* b = std::get_if<bool>(&value))
        return *b ? 1 : 0;
    if (auto* s = std::get_if<std::string>(&value))
        return Globals::IntVal(*s, false);
    throw TypeMismatchException("prop " + name + " holds a block, not a number");
}

std::string ViewContext::ValueAsText(const std::string& name, const Value& value)
{
    if (auto* s = std::get_if<std::string>(&value))
        return *s;
    if (auto* i = std::get_if<int64_t>(&value))
        return Globals::IntStr(*i);
    if (auto* b = std::get_if<bool>(&value))
        return *b ? "True" : "False";
    throw TypeMismatchException("prop " + name + " holds a block, not a text");
}
