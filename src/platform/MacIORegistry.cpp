/*
 * Looks up the product name and serial number of a disk in a cache built from the registry tree.
 * GetDiskProperties fills or refreshes the cache through FindAllDiskProperties, which finds the
 * storage drivers and joins what their child and parent nodes say. The registry tree, the cache
 * and the time of the last re-read are one state for the whole run. Long scans yield to other
 * threads between nodes.
 */
#include "platform/MacIORegistry.h"

#include "platform/IORegistryKit.h"

#include "core/Logging.h"
#include "framework/Seams.h"
#include "framework/Thread.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace MacIORegistry {

namespace {

bool SameText(const std::string& a, const std::string& b)
{
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Orders the cache keys without regard to case, so "sda" and "SDA" are the same key.
struct CaseInsensitive {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
    }
};

using Cache = std::map<std::string, IORegistryNode::Dictionary, CaseInsensitive>;

struct State {
    std::unique_ptr<IORegistryKit> macRegistry;
    // No value means not read yet, or discarded; an empty map means read, with no disks found.
    std::optional<Cache> diskRegistryData;
    double lastInquiry = 0; // microseconds
};

State& S()
{
    static State& state = *new State;
    return state;
}

void TakeText(const IORegistryNode::Dictionary& characteristics, const char* key, std::string& text)
{
    auto it = characteristics.find(key);
    if (it != characteristics.end())
        text = it->second; // trimmed when the registry was read
}

} // namespace

void GetDiskProperties(const std::string& bsdName, std::string& productName, std::string& serialNumber)
{
    State& s = S();
    if (!s.diskRegistryData) {
        FindAllDiskProperties();
    } else if (!s.diskRegistryData->count(bsdName)) {
        const double now = double(Seams::Microseconds());
        // The limit is in microseconds and covers re-reads only. If a missing disk caused a
        // re-read at 5.0 s, a miss at 5.4 s is answered from the cache as it is, and one at 6.1 s
        // reads again.
        if (now - s.lastInquiry > 1000000.0) {
            Logging::LogProblem("re-reading ioregistry");
            FindAllDiskProperties();
            s.lastInquiry = now;
        }
    }
    if (!s.diskRegistryData)
        return;
    auto it = s.diskRegistryData->find(bsdName);
    if (it == s.diskRegistryData->end())
        return;
    TakeText(it->second, "Product Name", productName);
    TakeText(it->second, "Serial Number", serialNumber);
}

void DiscardCachedDiskProperties()
{
    // Forgotten with the cache: a missing disk is looked for at once after a discard.
    S().diskRegistryData.reset();
    S().lastInquiry = 0;
}

void FindAllDiskProperties()
{
    State& s = S();
    Cache disks;
    std::vector<const IORegistryNode*> drivers, parents;
    if (s.macRegistry)
        s.macRegistry->UpdateIORegistry();
    else
        s.macRegistry = std::make_unique<IORegistryKit>();
    FindClassInIORegistry("IOBlockStorageDriver", s.macRegistry->IORegistryServiceRoot(), drivers, parents);
    // The lists run in step: parents[i] is the node directly above drivers[i]. The kernel name
    // comes from the driver's first child and the characteristics from its parent, so a driver
    // without children is passed over.
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (drivers[i]->NodeCount() > 0) {
            const auto* name = FindDataInIORegistryNode("BSD Name", drivers[i]->Node(0));
            const auto* characteristics = FindDataInIORegistryNode("Device Characteristics", *parents[i]);
            const auto* text = name ? std::get_if<std::string>(name) : nullptr;
            const auto* dictionary = characteristics ? std::get_if<IORegistryNode::Dictionary>(characteristics) : nullptr;
            // Both properties must be present and of the expected kind. The dictionary is copied,
            // so the cache does not depend on the registry nodes.
            if (text && dictionary)
                disks[*text] = *dictionary;
        }
        Thread::YieldNow();
    }
    // Replaced only after the whole scan, so threads that run during the yields still find the
    // previous cache.
    s.diskRegistryData = std::move(disks);
}

// The start node itself is not compared, only the nodes below it. Both lists are appended to,
// never cleared, so the caller passes them in empty or with matching entries.
void FindClassInIORegistry(const std::string& className, const IORegistryNode& node,
                           std::vector<const IORegistryNode*>& found, std::vector<const IORegistryNode*>& parents)
{
    for (int i = 0; i < node.NodeCount(); ++i) {
        const IORegistryNode& child = node.Node(i);
        if (SameText(child.IOClass(), className)) {
            found.push_back(&child);
            parents.push_back(&node);
            return;
        }
        FindClassInIORegistry(className, child, found, parents);
        Thread::YieldNow();
    }
}

// The result points into the node, so it must not be used after the node changes or goes away.
const IORegistryNode::Value* FindDataInIORegistryNode(const std::string& name, const IORegistryNode& node)
{
    for (int i = 0; i < node.DataCount(); ++i) {
        if (SameText(node.Data(i).first, name))
            return &node.Data(i).second;
        Thread::YieldNow();
    }
    return nullptr;
}

} // namespace MacIORegistry
