#pragma once
// The actions of a child-context declaration, each made by the parser from one element inside a
// "child-context" element, run in document order by ContextCreator::NewContext: choose a template,
// read a block, add or copy a property, add a display column, stack a new container. Every action
// reads from the parent context and writes to the new one. Built while the template file loads and
// never changed afterwards.

#include "templates/scripts/ViewContext.h"

#include <memory>
#include <string>

class Container;
class DataCache;

namespace Templates {

class AnyExpr;
class IntExpr;
class TemplateIntf;

// What one NewContext call has built so far.
struct NewContextState {
    std::shared_ptr<ViewContext> parent;
    std::shared_ptr<ViewContext> child;
    std::string label;                      // the declaration's label
    std::shared_ptr<TemplateIntf> tmpl;     // none until a setTemplate action finds one
    std::shared_ptr<DataCache> block;       // none until a readBlock action reads one
    std::shared_ptr<Container> container;   // the child's container so far
};

class UserAction {
public:
    virtual ~UserAction() = default;
    // Runs the action; the base asserts "internal error: unhandled action type".
    virtual void Apply(NewContextState& state) const;
    // The element-access rewrite of the action's expressions against the template current at that
    // point of the declaration (which a setTemplate action changes).
    virtual void FixupStructAccess(std::shared_ptr<TemplateIntf>& current);
};

// setTemplate: the template by id in the namespace or an enclosing one; none when unknown.
class UserSetTemplate : public UserAction {
public:
    UserSetTemplate(std::string name, std::string nameSpace);
    void Apply(NewContextState& state) const override;
    void FixupStructAccess(std::shared_ptr<TemplateIntf>& current) override;

    std::string mName;
    std::string mNS;
};

// readBlock: the block whose number the expression gives, read from the parent's container; none
// when the read fails.
class UserBlockRead : public UserAction {
public:
    explicit UserBlockRead(std::shared_ptr<IntExpr> blockNumber);
    void Apply(NewContextState& state) const override;

    std::shared_ptr<IntExpr> mBlkNumExpr;
};

// add-property: the expression's value, evaluated over the current block and template with the
// parent as environment, stored in the new context.
class UserPropertyAdd : public UserAction {
public:
    UserPropertyAdd(std::string name, std::shared_ptr<AnyExpr> value);
    void Apply(NewContextState& state) const override;
    void FixupStructAccess(std::shared_ptr<TemplateIntf>& current) override;

    std::string name;
    std::shared_ptr<AnyExpr> value;
};

// copy-property: the parent's property of that name; "prop <name> not found" without one.
class UserPropertyCopy : public UserAction {
public:
    explicit UserPropertyCopy(std::string name);
    void Apply(NewContextState& state) const override;

    std::string name;
};

// display-column: a column titled mKey holding the parent's property mProp.
class UserDisplayColumn : public UserAction {
public:
    UserDisplayColumn(std::string title, std::string propertyName);
    void Apply(NewContextState& state) const override;

    std::string mKey;
    std::string mProp;
};

// new-container: a container over extents that the parent's property mExtentsProp lists (bytes,
// "start:length" separated by ",", decimal unless marked hexadecimal), by default the parent's
// whole container, in blocks of the size that the parent's property mBlkSizeProp gives (by
// default the parent container's). It stacks on the container built so far. Every extent must
// start at 0 or later, be longer than 0 and end inside that container.
class UserNewContainer : public UserAction {
public:
    UserNewContainer(std::string extentsProp, std::string blockSizeProp);
    void Apply(NewContextState& state) const override;

    std::string mBlkSizeProp;
    std::string mExtentsProp;
};

} // namespace Templates
