#pragma once
// Where, and as what, blocks are viewed: the container shown, the id of the rule or caller that
// made the context, a display label, the template namespace of the declaration that made it, the
// context it was derived from, named properties and the extra columns the containers window shows.
// Every block view, template interpretation and scan-script run carries one.
//
// Contexts are shared (make them with std::make_shared); a context holds its container and its
// parent, never its children, so the references form a tree without cycles. Property names match
// without regard to letter case.

#include "templates/elements/ViewContextIntf.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class Container;
class DataCache;

class ViewContext : public Templates::ViewContextIntf {
public:
    // A property value: an integer, a text, a boolean or a stored block.
    using Value = std::variant<int64_t, std::string, bool, std::shared_ptr<DataCache>>;
    struct NoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using PropDict = std::map<std::string, Value, NoCaseLess>;
    using Column = std::pair<std::string, Value>;

    // A property value as a number (a text read as Globals::IntVal reads decimal) or as a text;
    // TypeMismatchException for a stored block.
    static int64_t ValueAsInt(const std::string& name, const Value& value);
    static std::string ValueAsText(const std::string& name, const Value& value);

    // The root context of a view of a whole container: id "partition", label "Partition".
    static std::shared_ptr<ViewContext> NewPartition(std::shared_ptr<Container> container);
    // A root context: no namespace, no parent.
    ViewContext(std::string id, std::string label, std::shared_ptr<Container> container);
    // A derived context on the parent's container as it is now.
    ViewContext(std::string id, std::string label, std::string nameSpace, std::shared_ptr<ViewContext> parent);

    int64_t BlockCount() const;
    // The container's block size taken as 32 bits.
    int32_t BlockSize() const;
    const std::string& Label() const { return mLabel; }
    const std::shared_ptr<Container>& TheContainer() const { return mCont; }
    // The label the template registry holds for the namespace; empty for an empty namespace.
    std::string NamespaceLabel() const;
    const std::string& NameSpace() const { return mNS; }
    const std::shared_ptr<ViewContext>& ParentContext() const { return mParentContext; }
    void SetContainer(std::shared_ptr<Container> container) { mCont = std::move(container); }
    // The live list of display columns, in the order they were added.
    std::vector<Column>& DisplayColumn() { return mDisplayColumn; }
    const std::vector<Column>& DisplayColumn() const { return mDisplayColumn; }
    // The column at index (from 0); OutOfBoundsException outside the list.
    const Column& DisplayColumn(int32_t index) const;
    const std::string& ID() const { return mID; }
    // The same object; or the same id and label (letter case ignored), parents both none, the same
    // object or with the same id, and equal containers.
    bool IsEqualTo(const ViewContext& other) const;
    std::string DebugDescription() const override { return mLabel; }
    // The live property dictionary.
    PropDict& Props() { return mProps; }
    const PropDict& Props() const { return mProps; }

private:
    ViewContext(std::string id, std::string label, std::string nameSpace, std::shared_ptr<Container> container,
                std::shared_ptr<ViewContext> parent);

    std::shared_ptr<Container> mCont;
    std::vector<Column> mDisplayColumn;
    std::string mID;
    std::string mLabel;
    std::string mNS;
    std::shared_ptr<ViewContext> mParentContext;
    PropDict mProps;
};
