/*
 * Checks Globals::FindInBlock, which looks for a byte string in part of a MemoryBlock, forward or
 * backward, at a free or a fixed position. Params and Block build the search and the data for the
 * hand-written cases. The last test compares the search with a plain position-by-position one on
 * generated blocks. The quitting flag is shared by the whole process, so the test that raises it
 * lowers it again.
 */
#include "core/Exceptions.h"
#include "core/Globals.h"
#include "framework/MemoryBlock.h"
#include "core/FindParams.h"

#include <gtest/gtest.h>

namespace {

// An atOffset of -1 leaves the position free; any other value allows a match at that offset alone.
FindParams Params(const std::string& data, bool reverse = false, int32_t atOffset = -1, bool caseMatters = true)
{
    FindParams p;
    p.dataToFind = data;
    p.reverseScan = reverse;
    p.atOffset = atOffset;
    p.caseMatters = caseMatters;
    return p;
}

MemoryBlock Block(size_t size, std::initializer_list<std::pair<size_t, std::string>> puts)
{
    MemoryBlock m(size);
    for (const auto& [at, bytes] : puts)
        m.SetStringValue(at, bytes);
    return m;
}

} // namespace

TEST(FindInBlock, Table)
{
    MemoryBlock tail = Block(512, {{510, "ZZ"}});
    MemoryBlock twoHits = Block(64, {{4, "QQ"}, {8, "QQ"}});
    MemoryBlock run = Block(64, {{20, "RRRR"}});
    MemoryBlock fixed = Block(512, {{16, "FX"}, {510, "EE"}});
    MemoryBlock letters = Block(64, {{30, "AB"}});
    // Backward, a free match must end at or before start: the hit at 8 ends at 10, so start 10
    // finds it and start 9 falls back to 4. A fixed offset only has to lie before start, so 17
    // finds the one at 16 although it ends at 18.
    struct Row {
        const char* name;
        const MemoryBlock& data;
        int32_t start;
        FindParams params;
        int32_t want; // -1: not found
    } rows[] = {
        {"forward at the last two bytes", tail, 510, Params("ZZ"), 510},
        {"forward past room for a match", tail, 511, Params("ZZ"), -1},
        {"backward ending at start", twoHits, 10, Params("QQ", true), 8},
        {"backward one short", twoHits, 9, Params("QQ", true), 4},
        {"backward overlapping hits", run, 24, Params("RR", true), 22},
        {"backward from 0 searches nothing", twoHits, 0, Params("QQ", true), -1},
        {"fixed forward at start", fixed, 16, Params("FX", false, 16), 16},
        {"fixed backward at start", fixed, 16, Params("FX", true, 16), -1},
        {"fixed backward after", fixed, 17, Params("FX", true, 16), 16},
        {"fixed forward after", fixed, 17, Params("FX", false, 16), -1},
        {"fixed at the last two bytes", fixed, 0, Params("EE", false, 510), 510},
        {"case folded", letters, 0, Params("ab", false, -1, false), 30},
        {"case matters", letters, 0, Params("ab", false, -1, true), -1},
        {"start beyond the block", tail, 600, Params("ZZ"), -1},
        {"negative start", tail, -5, Params("ZZ"), -1},
    };
    for (const auto& r : rows) {
        // A value no search here could return, so a miss that writes to the position shows up.
        int32_t found = 12345;
        bool hit = Globals::FindInBlock(r.data, 0, int32_t(r.data.Size()), r.start, r.params, found);
        if (r.want < 0) {
            EXPECT_FALSE(hit) << r.name;
            EXPECT_EQ(found, 12345) << r.name << ": the position must stay as it was";
        } else {
            EXPECT_TRUE(hit) << r.name;
            EXPECT_EQ(found, r.want) << r.name;
        }
    }
}

TEST(FindInBlock, SearchesOnlyTheBlockAtItsBase)
{
    MemoryBlock m = Block(1024, {{100, "XY"}, {600, "XY"}});
    int32_t found = -1;
    // Base and size limit the search to bytes 512 to 1023. The position found counts from the
    // base: 600 - 512 = 88, and the earlier hit at 100 is ignored.
    ASSERT_TRUE(Globals::FindInBlock(m, 512, 512, 0, Params("XY"), found));
    EXPECT_EQ(found, 88);
}

TEST(FindInBlock, FixedOffsetPastTheBlockAssertsAndNeverReadsBeyond)
{
    MemoryBlock m(512);
    int32_t found = -1;
    try {
        // Two bytes at offset 511 would end at 513, one past the block.
        Globals::FindInBlock(m, 0, 512, 0, Params("EE", false, 511), found);
        FAIL() << "no assertion";
    } catch (const Exceptions::AssertException& e) {
        EXPECT_EQ(e.Message(), "search string overflow");
    }
    // While quitting, the failed assertion no longer throws, so the call has to return false by
    // itself.
    Exceptions::SetQuitting(true);
    EXPECT_FALSE(Globals::FindInBlock(m, 0, 512, 0, Params("EE", false, 511), found));
    Exceptions::SetQuitting(false);
}

// The skipping searches must find exactly what comparing at every position finds: blocks over a
// small alphabet give overlapping matches, matches at both ends, letters of both cases and
// non-letters that differ from each other in a letter's case bit.
TEST(FindInBlock, AgreesWithComparingAtEveryPosition)
{
    auto naive = [](const std::string& hay, const std::string& needle, int32_t start, bool reverse, bool caseMatters) {
        // The cast matters: tolower is undefined for a negative char, and the alphabet contains
        // FF.
        auto fold = [&](char c) { return caseMatters ? c : char(std::tolower(static_cast<unsigned char>(c))); };
        auto at = [&](size_t i) {
            for (size_t k = 0; k < needle.size(); ++k)
                if (fold(hay[i + k]) != fold(needle[k]))
                    return false;
            return true;
        };
        if (needle.size() > hay.size())
            return -1;
        if (!reverse) {
            for (size_t i = size_t(start); i + needle.size() <= hay.size(); ++i)
                if (at(i))
                    return int(i);
            return -1;
        }
        // Counts down from start and still tests 0, since the unsigned index is compared before it
        // is lowered. The first hit is therefore the last match that ends by start.
        for (size_t i = std::min<size_t>(size_t(start), hay.size()) + 1; i-- > 0;)
            if (i + needle.size() <= size_t(start) && at(i))
                return int(i);
        return -1;
    };
    // A fixed seed gives the same blocks on each run, so a reported round can be repeated. The
    // upper half is used because the low bits of such a generator repeat quickly.
    uint32_t x = 7;
    auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16); };
    // The length is given because the text contains a zero byte. @ and ` differ only in bit 0x20,
    // as A and a do, yet must not match when case is ignored.
    const std::string alphabet("aAbB@`\x00\xff", 8);
    for (int round = 0; round < 20000; ++round) {
        // The block can be shorter than the text sought, which must give a plain miss.
        const size_t size = 1 + next() % 120;
        std::string hay(size, 'a');
        for (char& c : hay)
            c = alphabet[next() % alphabet.size()];
        std::string needle(1 + next() % 6, 'a');
        for (char& c : needle)
            c = alphabet[next() % alphabet.size()];
        if (next() % 3 == 0 && needle.size() <= size) // plant one at the very start or end
            hay.replace(next() % 2 ? 0 : size - needle.size(), needle.size(), needle);
        const bool reverse = next() % 2;
        const bool caseMatters = next() % 2;
        const int32_t start = reverse ? int32_t(next() % (size + 1)) : int32_t(next() % (size + 1));
        MemoryBlock block(hay.size());
        block.SetStringValue(0, hay);
        int32_t found = -1;
        const bool hit = Globals::FindInBlock(block, 0, int32_t(size), start, Params(needle, reverse, -1, caseMatters), found);
        const int expected = naive(hay, needle, start, reverse, caseMatters);
        // Stops at the first disagreement, as later rounds would add nothing but noise.
        ASSERT_EQ(hit ? found : -1, expected) << "round " << round << " reverse " << reverse << " case " << caseMatters
                                              << " start " << start;
    }
}
