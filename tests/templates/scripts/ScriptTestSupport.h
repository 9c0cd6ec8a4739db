#pragma once
// Disks, contexts, cursors, templates and a registry for the script tests: bytes in memory or an
// image file under a container, a view context on it, a template that matches by a test of its
// own, and a registry of templates and structures that the tests register and unregister.

#include "framework/MemoryBlock.h"
#include "localdisk/BlockMemory.h"
#include "model/Container.h"
#include "model/DataCache.h"
#include "templates/elements/DataView.h"
#include "templates/elements/StructWrapper.h"
#include "templates/elements/TemplateIntf.h"
#include "templates/scripts/TemplateLookup.h"
#include "templates/scripts/ViewContext.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ScriptTest {

using namespace Templates;

// A disk in memory whose byte i is i & 255, under a container of blockSize-byte blocks.
inline std::shared_ptr<Container> MemoryContainer(size_t bytes, int32_t blockSize, std::string name = "mem0")
{
    auto data = std::make_shared<MemoryBlock>(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data->SetUInt8(i, uint8_t(i));
    auto disk = std::make_shared<BlockMemory>("local", std::move(name), data, blockSize);
    return std::make_shared<Container>(disk, blockSize);
}

inline std::shared_ptr<ViewContext> RootContext(std::shared_ptr<Container> container, std::string label = "Partition")
{
    return std::make_shared<ViewContext>("partition", std::move(label), std::move(container));
}

// A buffer with the given bytes, block 0 of no container.
inline std::shared_ptr<DataCache> Bytes(const std::vector<uint8_t>& bytes)
{
    return DataCache::FromMemoryBlock(MemoryBlock(bytes.data(), bytes.size()));
}

// A buffer of size bytes whose byte i is i & 255.
inline std::shared_ptr<DataCache> Counting(size_t size)
{
    MemoryBlock block(size);
    for (size_t i = 0; i < size; ++i)
        block.SetUInt8(i, uint8_t(i));
    return DataCache::FromMemoryBlock(block);
}

// A template with an id, a priority, an optional root structure and a match test.
class FakeTemplate : public TemplateIntf {
public:
    using Test = std::function<bool(const DataCache&)>;
    FakeTemplate(std::string id, int32_t priority, std::shared_ptr<StructWrapper> root, Test test = {})
        : id_(std::move(id)), priority_(priority), root_(std::move(root)), test_(std::move(test))
    {
    }
    std::string DebugDescription() const override { return id_; }
    const std::string& ID() const override { return id_; }
    std::string Label(bool) const override { return id_; }
    int32_t Priority() const override { return priority_; }
    std::shared_ptr<StructWrapper> TheStruct() const override { return root_; }
    bool Matches(const std::shared_ptr<ViewContextIntf>&, const std::shared_ptr<DataCache>& block, int32_t) override
    {
        return block && block->Size() > 0 && test_ && test_(*block);
    }

private:
    std::string id_;
    int32_t priority_;
    std::shared_ptr<StructWrapper> root_;
    Test test_;
};

// A registry of templates and structures by exact id (namespaces are the parser's); registered
// while it lives.
class FakeRegistry : public TemplateLookup {
public:
    FakeRegistry() { TemplateLookup::Set(this); }
    ~FakeRegistry() override { TemplateLookup::Set(nullptr); }

    std::shared_ptr<TemplateIntf> TemplateByID(const std::string& id, const std::string&) override
    {
        for (const auto& t : templates)
            if (t->ID() == id)
                return t;
        return nullptr;
    }
    std::shared_ptr<StructWrapper> StructByID(const std::string& id, const std::string&) override
    {
        auto it = structs.find(id);
        return it == structs.end() ? nullptr : it->second;
    }
    std::vector<std::shared_ptr<TemplateIntf>> DetectTemplate(const std::shared_ptr<DataCache>& block,
                                                              const std::shared_ptr<ViewContext>& context,
                                                              std::shared_ptr<TemplateIntf>& best) override
    {
        std::vector<std::shared_ptr<TemplateIntf>> found;
        for (const auto& t : templates)
            if (t->Matches(context, block, 0))
                found.push_back(t);
        best = nullptr;
        if (found.size() == 1)
            best = found[0];
        for (const auto& t : found) {
            int same = 0;
            bool highest = true;
            for (const auto& u : found) {
                same += u->Priority() == t->Priority();
                highest = highest && u->Priority() <= t->Priority();
            }
            if (found.size() > 1 && highest && same == 1)
                best = t;
        }
        return found;
    }
    std::string NameSpaceLabel(const std::string& nameSpace) override { return "NS " + nameSpace; }

    std::vector<std::shared_ptr<TemplateIntf>> templates;
    std::map<std::string, std::shared_ptr<StructWrapper>> structs;
};

} // namespace ScriptTest
