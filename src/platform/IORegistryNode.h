#pragma once
// One node of the small disk registry: a class name, named properties (a text or a dictionary of
// texts) and child nodes in registry order.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class IORegistryNode {
public:
    using Dictionary = std::map<std::string, std::string>;
    using Value = std::variant<std::string, Dictionary>;

    explicit IORegistryNode(std::string ioClass) : ioClass_(std::move(ioClass)) {}

    const std::string& IOClass() const { return ioClass_; }
    int NodeCount() const { return int(children_.size()); }
    IORegistryNode& Node(int index) const { return *children_.at(size_t(index)); }
    int DataCount() const { return int(properties_.size()); }
    const std::pair<std::string, Value>& Data(int index) const { return properties_.at(size_t(index)); }

    IORegistryNode& AddChild(std::string ioClass)
    {
        children_.push_back(std::make_unique<IORegistryNode>(std::move(ioClass)));
        return *children_.back();
    }
    void AddData(std::string name, Value value) { properties_.emplace_back(std::move(name), std::move(value)); }

private:
    std::string ioClass_;
    std::vector<std::pair<std::string, Value>> properties_;
    std::vector<std::unique_ptr<IORegistryNode>> children_;
};
