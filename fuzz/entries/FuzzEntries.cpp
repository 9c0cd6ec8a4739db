/*
 * Ties each target name to its entry function in a table built on first use, and finds a target by
 * exact name; only the two templated-block targets carry a prepare function, the rest leave it
 * null.
 */
#include "FuzzEntries.h"

namespace FuzzEntries {

const std::vector<Target>& All()
{
    static const std::vector<Target> targets = {
        {"partitions", PartitionMaps}, {"ipodfw", IPodFirmware}, {"journal", Journal},
        {"preferences", Preferences},  {"discdump", DiscDump},   {"script", Script},
        {"templatefile", TemplateFile}, {"templates", TemplatedBlock, PrepareTemplatedBlock},
        {"templateview", TemplatedBlockInView, PrepareTemplatedBlockInView}, {"remote", RemoteFrames},
    };
    return targets;
}

const Target* Find(std::string_view name)
{
    for (const Target& target : All())
        if (target.name == name)
            return &target;
    return nullptr;
}

} // namespace FuzzEntries
