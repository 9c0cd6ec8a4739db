/*
 * Keeps the value in force under the key itself and the hidden ones in a linked list whose newest
 * record sits under the "#prev" key. The constructor pushes onto that list and the destructor pops
 * from it. The table is held by reference, so it must outlive the binding.
 */
#include "templates/parser/AutoReleaseDictAssignment.h"

#include "templates/elements/ElemYield.h"

namespace Templates {

namespace {

std::string PrevKey(const std::string& key)
{
    return key + "#prev";
}

std::shared_ptr<AutoReleaseDictValue> Record(const SymbolTable& dict, const std::string& key)
{
    auto it = dict.find(PrevKey(key));
    if (it == dict.end())
        return nullptr;
    return std::any_cast<std::shared_ptr<AutoReleaseDictValue>>(it->second);
}

} // namespace

AutoReleaseDictAssignment::AutoReleaseDictAssignment(SymbolTable& dict, std::string key, std::any value)
    : key(std::move(key))
    , dict(dict)
{
    // The parameter key hides the member and has been moved from, hence this->key throughout.
    auto it = dict.find(this->key);
    if (it != dict.end()) {
        auto record = std::make_shared<AutoReleaseDictValue>();
        record->value = std::move(it->second);
        // The old head must be read before the next line replaces it. After binding 1, 2 and 3,
        // the key holds 3 and the head record holds 2, linked to the record of 1.
        record->backlink = Record(dict, this->key);
        dict[PrevKey(this->key)] = record;
        hasPrev = true;
    }
    dict[this->key] = std::move(value);
}

AutoReleaseDictAssignment::~AutoReleaseDictAssignment()
{
    if (!hasPrev) {
        dict.erase(key);
        return;
    }
    std::shared_ptr<AutoReleaseDictValue> record = Record(dict, key);
    if (record->backlink)
        dict[PrevKey(key)] = record->backlink;
    else
        dict.erase(PrevKey(key));
    dict[key] = std::move(record->value);
}

std::vector<std::any> AutoReleaseDictAssignment::AllVersions(const SymbolTable& dict, const std::string& key)
{
    std::vector<std::any> versions;
    auto it = dict.find(key);
    if (it == dict.end())
        return versions;
    versions.push_back(it->second);
    for (auto record = Record(dict, key); record; record = record->backlink) {
        versions.push_back(record->value);
        YieldStep();
    }
    return versions;
}

} // namespace Templates
