// Scoped bindings in the parser's symbol table.

#include "templates/parser/AutoReleaseDictAssignment.h"

#include <gtest/gtest.h>

#include <optional>

using Templates::AutoReleaseDictAssignment;
using Templates::SymbolTable;

namespace {

// Checks bindings that hide a symbol table entry while an object lives and restore the earlier
// value when it is destroyed. Versions lists the values of a key from the innermost outwards, and
// the tests compare that list as scopes end.
std::vector<int> Versions(const SymbolTable& dict, const std::string& key)
{
    std::vector<int> values;
    for (const std::any& v : AutoReleaseDictAssignment::AllVersions(dict, key))
        values.push_back(std::any_cast<int>(v));
    return values;
}

TEST(AutoReleaseDictAssignmentTest, BindingAnAbsentKeyLeavesNothingBehind)
{
    SymbolTable dict;
    {
        AutoReleaseDictAssignment a(dict, "k", 1);
        EXPECT_EQ(std::any_cast<int>(dict.at("k")), 1);
        EXPECT_EQ(dict.count("k#prev"), 0u);
    }
    EXPECT_TRUE(dict.empty());
}

TEST(AutoReleaseDictAssignmentTest, NestedBindingsComeBackInReverseOrder)
{
    SymbolTable dict;
    dict["k"] = 0; // a plain entry, as the file's "endianness"
    // Held in optionals so that each binding can be ended at a chosen point, innermost first.
    auto outer = std::make_optional<AutoReleaseDictAssignment>(dict, "k", 1);
    auto middle = std::make_optional<AutoReleaseDictAssignment>(dict, "k", 2);
    auto inner = std::make_optional<AutoReleaseDictAssignment>(dict, "k", 3);
    EXPECT_EQ(Versions(dict, "k"), (std::vector<int>{3, 2, 1, 0}));

    dict["k"] = 33; // a write in place changes the innermost level only
    // Drops the 33 along with its level; the 2 saved beneath it returns unchanged.
    inner.reset();
    EXPECT_EQ(Versions(dict, "k"), (std::vector<int>{2, 1, 0}));
    middle.reset();
    EXPECT_EQ(Versions(dict, "k"), (std::vector<int>{1, 0}));
    outer.reset();
    EXPECT_EQ(Versions(dict, "k"), (std::vector<int>{0}));
    EXPECT_EQ(dict.count("k#prev"), 0u);
}

TEST(AutoReleaseDictAssignmentTest, KeysAreIndependentAndAbsentKeysHaveNoVersions)
{
    SymbolTable dict;
    AutoReleaseDictAssignment a(dict, "a", 1);
    {
        AutoReleaseDictAssignment b(dict, "b", 2);
        // Destroyed before b, and returns "a" to 1.
        AutoReleaseDictAssignment a2(dict, "a", 3);
        EXPECT_EQ(Versions(dict, "b"), (std::vector<int>{2}));
    }
    EXPECT_EQ(Versions(dict, "a"), (std::vector<int>{1}));
    EXPECT_TRUE(AutoReleaseDictAssignment::AllVersions(dict, "b").empty());
}

} // namespace
