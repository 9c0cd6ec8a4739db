#pragma once
// A dictionary of the template registries: text keys compared without regard to letter case, values
// enumerated in the order their keys were first entered. Entering a present key replaces its value
// in place, so enumeration stays the same from run to run.

#include <cctype>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Templates {

template <typename Value>
class Registry {
public:
    struct Entry {
        std::string key; // as first entered
        Value value;
    };

    void Set(const std::string& key, Value value)
    {
        auto [it, added] = index_.try_emplace(Fold(key), entries_.size());
        if (added)
            entries_.push_back(Entry{key, std::move(value)});
        else
            entries_[it->second].value = std::move(value);
    }

    bool Has(const std::string& key) const { return index_.count(Fold(key)) != 0; }

    // The value under the key, or a default-made value (an empty pointer) when it is absent.
    Value Get(const std::string& key) const
    {
        auto it = index_.find(Fold(key));
        return it == index_.end() ? Value{} : entries_[it->second].value;
    }

    const Value* Find(const std::string& key) const
    {
        auto it = index_.find(Fold(key));
        return it == index_.end() ? nullptr : &entries_[it->second].value;
    }

    size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }
    const std::vector<Entry>& Entries() const { return entries_; }
    void Clear()
    {
        entries_.clear();
        index_.clear();
    }

    static std::string Fold(const std::string& key)
    {
        std::string folded = key;
        for (char& c : folded)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return folded;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t> index_;
};

// Texts of the template file compare without regard to letter case.
inline bool SameText(const std::string& a, const std::string& b)
{
    return Registry<int>::Fold(a) == Registry<int>::Fold(b);
}

// The parts of a text between the separators, each exactly as written; the empty text gives one
// empty part.
inline std::vector<std::string> SplitText(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace Templates
