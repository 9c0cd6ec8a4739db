/*
 * Exercises path conversion, folder iteration, searching and catalog records against real items in
 * temporary folders. The path tests turn paths into references with MyFSRef or into text with
 * POSIXPath, and Cocoa turns text back into a path. For the folder tests a fixture first creates a
 * fixed set of items; an iterator made from the folder's reference is then called again and again
 * until it sets done, and each call returns a chunk whose entries are read by index from 1. The
 * byte layout test works on records in memory alone.
 */
#include "platform/CatalogBulkInfo.h"
#include "platform/Cocoa.h"
#include "platform/MacFS.h"
#include "platform/MacFSIterator.h"
#include "platform/SearchParams.h"

#include "framework/RuntimeException.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace MacFS;

namespace {

class Paths : public ::testing::Test {
protected:
    // The temporary folder may itself lie below a link, and POSIXPath resolves folder links, so
    // expected paths have to start from the canonical form.
    fs::path Real() const { return fs::canonical(dir.Path()); }
    TestSupport::TempDir dir;
};

} // namespace

TEST_F(Paths, ExistingItemsGiveTheirPathWithFolderLinksResolved)
{
    fs::create_directory(dir / "real");
    TestSupport::WriteFile(dir / "real" / "Grüße ✓.bin", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_symlink(dir / "real" / "Grüße ✓.bin", dir / "flink");

    EXPECT_EQ(POSIXPath(dir / "link" / "Grüße ✓.bin"), (Real() / "real" / "Grüße ✓.bin").string());
    EXPECT_EQ(POSIXPath(dir / "flink"), (Real() / "flink").string()); // the item's own link stays
    // The dot, the dot-dot and the trailing slash all collapse: real/./../real/ becomes real.
    EXPECT_EQ(POSIXPath(dir / "real" / "." / ".." / "real/"), (Real() / "real").string());
    EXPECT_EQ(POSIXPath(fs::path("/")), "/");
}

TEST_F(Paths, MissingItemsHaveNoPath)
{
    // Only the last name may be missing: "missing" gives no reference, but "missing/deeper", whose
    // parent is missing too, raises. An absent optional and an empty path also give no reference.
    EXPECT_EQ(MyFSRef(dir / "missing"), std::nullopt);
    EXPECT_THROW(MyFSRef(dir / "missing" / "deeper"), NilObjectException);
    EXPECT_EQ(MyFSRef(std::nullopt), std::nullopt);
    EXPECT_EQ(MyFSRef(fs::path()), std::nullopt);
    // POSIXPath makes no such difference: all four inputs raise.
    for (const auto& item : {std::optional<fs::path>(dir / "missing"), std::optional<fs::path>(dir / "missing" / "deeper"),
                             std::optional<fs::path>(), std::optional<fs::path>(fs::path())})
        EXPECT_THROW(POSIXPath(item), NilObjectException);
    struct stat root {};
    ASSERT_EQ(stat("/", &root), 0);
    EXPECT_NE(RootFSRef(int64_t(root.st_dev)), std::nullopt);
    EXPECT_EQ(RootFSRef(int64_t(root.st_dev) + 1), std::nullopt);
}

TEST_F(Paths, APathBeyondTheBufferIsBuiltFromNames)
{
    // Twelve names of 200 characters and their separators add 2412 bytes, enough to pass 2048,
    // while each single name stays short enough for common file systems.
    fs::path deep = dir.Path();
    for (int i = 0; i < 12; ++i)
        deep /= std::string(200, char('a' + i));
    fs::create_directories(deep);
    const std::string expected = (Real() / fs::relative(deep, dir.Path())).string();
    ASSERT_GT(expected.size(), 2048u);
    EXPECT_EQ(POSIXPath(deep), expected);
    // MakePath answers a path that is too long with an empty text, not a shortened one, so an
    // empty result does not prove that the item is gone.
    EXPECT_EQ(MyFSRef(deep)->MakePath(), ""); // the 1024-byte path of the catalog classes
}

TEST_F(Paths, PathsBackToItems)
{
    EXPECT_EQ(Cocoa::GetFolderItemFromPOSIXPath(""), std::nullopt);
    // The explicit length keeps the zero byte inside the string; without it the text would end
    // after "a" and be a valid relative name.
    EXPECT_EQ(Cocoa::GetFolderItemFromPOSIXPath(std::string("a\0b", 3)), std::nullopt);
    // The text is taken literally: the space stays and %20 is not decoded.
    EXPECT_EQ(Cocoa::GetFolderItemFromPOSIXPath("/tmp/a b/c%20.txt"), fs::path("/tmp/a b/c%20.txt"));
    // The x/.. pair drops out although the test never creates /tmp/x, and the trailing slash goes
    // as well.
    EXPECT_EQ(Cocoa::GetFolderItemFromPOSIXPath("/tmp/x/../Grüße/"), fs::path("/tmp/Grüße"));
    EXPECT_EQ(Cocoa::GetFolderItemFromPOSIXPath("rel/name"), fs::current_path() / "rel" / "name");
    EXPECT_EQ(Cocoa::GetFolderItemFromPOSIXPath("/"), fs::path("/"));
}

namespace {

// A small folder: two files, a hard-linked pair, a read-only file and a sub-folder with a file.
class Catalog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lengths written here, 3 bytes for a.txt and 5 for the pair h1 and h2, are the sizes
        // the tests below expect. New items also change the expected name lists and chunk counts.
        TestSupport::WriteFile(dir / "a.txt", "abc");
        TestSupport::WriteFile(dir / "b*.bin", "");
        TestSupport::WriteFile(dir / "h1", "12345");
        fs::create_hard_link(dir / "h1", dir / "h2");
        TestSupport::WriteFile(dir / "locked", "");
        chmod((dir / "locked").c_str(), 0444);
        fs::create_directory(dir / "sub");
        TestSupport::WriteFile(dir / "sub" / "Deep.txt", "");
    }
    // Dereferences without a check, which holds as long as the temporary folder exists.
    Ref Folder() { return *MyFSRef(dir.Path()); }

    TestSupport::TempDir dir;
};

} // namespace

TEST_F(Catalog, AFolderIsReadInChunksUntilDone)
{
    auto iterator = Folder().NewIterator(false);
    std::map<std::string, int> seen;
    std::vector<int32_t> counts;
    // changed starts as true so that the final check proves the iterator wrote false into it.
    bool changed = true, done = false;
    // The limit of ten calls turns an iterator that never reports the end into a failed check
    // instead of an endless loop.
    for (int call = 0; call < 10 && !done; ++call) {
        auto chunk = iterator->GetCatalogInfo(2, changed, done);
        ASSERT_NE(chunk, nullptr);
        counts.push_back(chunk->Count());
        for (int32_t i = 1; i <= chunk->Count(); ++i) {
            const std::string name = chunk->Name(i);
            const fs::path path = dir / name;
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
            // The record's ids have 32 bits, so the inode number from lstat is cut to its low 32
            // bits before comparing.
            EXPECT_EQ(chunk->NodeID(i), uint32_t(st.st_ino)) << name;
            EXPECT_EQ(chunk->InodeID(i), uint32_t(st.st_ino)) << name;
            EXPECT_EQ(chunk->IsDirectory(i), name == "sub") << name;
            EXPECT_EQ(chunk->IsHardLink(i), name == "h1" || name == "h2") << name;
            EXPECT_EQ(chunk->IsLocked(i), name == "locked") << name;
            // The sub-folder counts as 0 bytes here, like the empty files.
            EXPECT_EQ(chunk->CatInfo(i).dataLogicalSize, name == "a.txt" ? 3u : name[0] == 'h' ? 5u : 0u) << name;
            EXPECT_EQ(chunk->Ref(i).MakePath(), (fs::canonical(dir.Path()) / name).string());
            EXPECT_THROW(chunk->FileSpec(i), NilObjectException); // not asked for
            ++seen[name];
        }
    }
    EXPECT_TRUE(done);
    EXPECT_FALSE(changed);
    // Counting each name, not just collecting it, shows an item delivered twice across chunks.
    // Deep.txt must not appear, as the iterator was made without the subtree.
    EXPECT_EQ(seen, (std::map<std::string, int>{{"a.txt", 1}, {"b*.bin", 1}, {"h1", 1}, {"h2", 1}, {"locked", 1}, {"sub", 1}}));
    EXPECT_EQ(counts, (std::vector<int32_t>{2, 2, 2, 0})); // the call that meets the end may bring none

    // An iterator needs a folder; a plain file raises.
    EXPECT_THROW(Iterator(*MyFSRef(dir / "a.txt"), 0), NilObjectException);
}

TEST_F(Catalog, SearchesMatchNamesLiterallyAndCreatorCodes)
{
    struct Row {
        const char* name;
        bool subtree;
        std::function<void(SearchParams&)> criteria;
        std::set<std::string> found;
    };
    // "DEEP" finding Deep.txt shows that case is ignored, and "*" finding only b*.bin shows that
    // it is no wildcard. Setting an empty name lifts the earlier "x", so the whole folder matches
    // again.
    const Row rows[] = {
        {"every item of the folder", false, [](SearchParams&) {}, {"a.txt", "b*.bin", "h1", "h2", "locked", "sub"}},
        {"partial name in the subtree", true, [](SearchParams& p) { p.SetPartialName("DEEP"); }, {"Deep.txt"}},
        {"wildcards are literal", true, [](SearchParams& p) { p.SetPartialName("*"); }, {"b*.bin"}},
        {"a name removed again", false, [](SearchParams& p) { p.SetPartialName("x"); p.SetPartialName(""); },
         {"a.txt", "b*.bin", "h1", "h2", "locked", "sub"}},
        {"a creator code nothing here has", true, [](SearchParams& p) { p.SetCreatorCode("Tovr"); }, {}},
    };
    for (const Row& row : rows) {
        SearchParams criteria;
        row.criteria(criteria);
        // Each row gets its own criteria and iterator, so neither a position nor a name carries
        // over from the row before.
        auto iterator = Folder().NewIterator(row.subtree);
        std::set<std::string> found;
        bool changed = false, done = false;
        for (int call = 0; call < 20 && !done; ++call) {
            auto chunk = iterator->CatalogSearch(4, &criteria, changed, done);
            ASSERT_NE(chunk, nullptr) << row.name;
            for (int32_t i = 1; i <= chunk->Count(); ++i)
                found.insert(chunk->Name(i));
        }
        EXPECT_TRUE(done) << row.name;
        EXPECT_EQ(found, row.found) << row.name;
    }
}

TEST_F(Catalog, SearchCriteriaRecord)
{
    SearchParams p;
    p.SetTimeout(30);
    p.SetPartialName("Grüße");
    EXPECT_EQ(p.PartialName(), "Grüße");
    EXPECT_EQ(p.UInt32(4), 1u);
    // The field at 8 counts characters, not bytes: "Grüße" has 5 characters but takes 7 bytes in
    // UTF-8.
    EXPECT_EQ(p.UInt32(8), 5u);
    p.SetPartialName("");
    // An empty name withdraws the criterion: the two low bits are cleared.
    EXPECT_EQ(p.UInt32(4) & 3u, 0u);
    EXPECT_EQ(p.UInt32(12), 0u);
    EXPECT_EQ(p.PartialName(), "");
    p.SetCreatorCode("Tovr");
    EXPECT_EQ(p.CreatorCode(), "Tovr");
    p.SetCreatorCode("");
    EXPECT_EQ(p.UInt32(4), 8u); // the Finder-information bit stays
    EXPECT_EQ(p.CreatorCode(), std::string(4, '\0'));
    EXPECT_EQ(p.Timeout(), 30);
}

TEST_F(Catalog, OneItemsRecordAndReferenceOperations)
{
    Ref file = *MyFSRef(dir / "a.txt");
    std::shared_ptr<CatalogBulkInfo> data;
    Ref parent;
    ASSERT_EQ(file.GetCatalogInfo(data, parent), 0);
    EXPECT_EQ(data->Count(), 0); // entry 1 holds the item all the same
    EXPECT_EQ(data->Name(1), "a.txt");
    EXPECT_EQ(data->CatInfo(1).dataLogicalSize, 3u);
    // Index 1 is the sole valid one although Count() is 0, so a loop up to Count() would miss the
    // item.
    EXPECT_THROW(data->Name(0), OutOfBoundsException);
    EXPECT_THROW(data->Name(2), OutOfBoundsException);
    EXPECT_EQ(parent.MakePath(), fs::canonical(dir.Path()).string());

    std::string name;
    EXPECT_EQ(file.GetCatInfo(name), 0);
    EXPECT_EQ(name, "a.txt");
    EXPECT_TRUE(Inited());
    EXPECT_EQ(Folder().MakeURL().back(), '/');
    EXPECT_EQ(Folder().FolderItem(), fs::canonical(dir.Path()));
    Ref::LSItemInfoRecord info;
    EXPECT_EQ(Folder().GetLaunchServicesInfo(0, info), 0);
    EXPECT_EQ(info.flags, Ref::LSItemInfoRecord::kContainer);

    fs::rename(dir / "a.txt", dir / "moved.txt");
    EXPECT_EQ(file.GetCatInfo(name), -43); // the reference named the item at its old place
    // The failed call also empties the name, which still held "a.txt" from the call before.
    EXPECT_EQ(name, "");
    EXPECT_EQ(file.MakePath(), "");
    EXPECT_EQ(file.MakeURL(), "");
    EXPECT_EQ(file.FolderItem(), std::nullopt);
}

TEST(CatalogRecords, LayoutAndByteOrder)
{
    FSCatalogInfo r;
    // The values checked below are built from differing bytes, so a field that is left unswapped
    // or lands at another offset shows up.
    r.nodeFlags = 0x0110;
    r.nodeID = 0x01020304;
    r.permissions.special = 0xA1A2A3A4;
    r.finderInfo.fdCreator = 0x546F7672; // "Tovr"
    r.extFinderInfo.fdRes.values = {1, 2, 3};
    r.dataLogicalSize = 0x1122334455667788ull;
    r.createDate.fraction = 0xBEEF;
    const std::string big = r.StringValue(false);
    ASSERT_EQ(big.size(), 144u);
    EXPECT_EQ(big.substr(8, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(big.substr(68, 4), "\xA1\xA2\xA3\xA4");
    EXPECT_EQ(big.substr(76, 4), "Tovr");
    EXPECT_EQ(big.substr(104, 8), "\x11\x22\x33\x44\x55\x66\x77\x88");
    EXPECT_EQ(big.substr(22, 2), "\xBE\xEF");
    const std::string little = r.StringValue(true);
    EXPECT_EQ(little.substr(8, 4), "\x04\x03\x02\x01");
    EXPECT_EQ(r.StringValue(false), big); // reading the little-endian form left the record alone

    FSCatalogInfo twice = r;
    // The swap works in place and undoes itself, so two swaps restore the record and a single one
    // must change it.
    twice.EndianSwap();
    EXPECT_NE(twice.StringValue(false), big);
    twice.EndianSwap();
    EXPECT_EQ(twice.StringValue(false), big);

    FSCatalogInfo back;
    back.SetStringValue(little, true);
    EXPECT_EQ(back.StringValue(false), big);

    Ref::LSItemInfoRecord ls;
    // The length 4 is needed because the literal begins with zero bytes; with the 20 zeros the
    // record is 24 bytes long.
    ls.SetStringValue(std::string("\x00\x00\x00\x08", 4) + std::string(20, '\0'), false);
    EXPECT_EQ(ls.flags, 8u);
    ls.EndianSwap();
    EXPECT_EQ(ls.flags, 0x08000000u);
}
