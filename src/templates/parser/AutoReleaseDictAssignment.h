#pragma once
// A scoped binding in the parser's symbol table: binding a key hides the value it had and keeps it
// in a chain under key + "#prev"; releasing the binding brings that value back, or removes the key
// when it had none. Bindings of one key are released in the reverse order of their making.

#include <any>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Templates {

using SymbolTable = std::unordered_map<std::string, std::any>;

// The record of a value that a binding hides, linked to the one hidden before it.
struct AutoReleaseDictValue {
    std::shared_ptr<AutoReleaseDictValue> backlink;
    std::any value;
};

class AutoReleaseDictAssignment {
public:
    AutoReleaseDictAssignment(SymbolTable& dict, std::string key, std::any value);
    ~AutoReleaseDictAssignment();
    AutoReleaseDictAssignment(const AutoReleaseDictAssignment&) = delete;
    AutoReleaseDictAssignment& operator=(const AutoReleaseDictAssignment&) = delete;

    // The value in force, then the hidden values from the newest to the oldest; empty when the key
    // is absent.
    static std::vector<std::any> AllVersions(const SymbolTable& dict, const std::string& key);

private:
    std::string key;
    SymbolTable& dict;
    bool hasPrev = false;
};

} // namespace Templates
