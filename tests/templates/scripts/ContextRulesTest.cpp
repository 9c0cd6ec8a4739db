// View contexts and the derivation of child contexts on a disk in memory.
#include "ScriptTestSupport.h"

#include "core/Exceptions.h"
#include "framework/RuntimeException.h"
#include "model/StaticExtentsMapping.h"
#include "templates/elements/IntElem.h"
#include "templates/elements/TemplateConstants.h"
#include "templates/scripts/ContextCreator.h"
#include "templates/scripts/ContextRules.h"
#include "templates/scripts/IntExpr.h"
#include "templates/scripts/StrExpr.h"
#include "templates/scripts/UserAction.h"

#include <gtest/gtest.h>

namespace {

using namespace ScriptTest;

// The byte order given here is little-endian, yet an expression that names a structure element
// reads in that element's own order, as the big-endian "sig" further down shows.
std::shared_ptr<IntExpr> Int(const std::string& code)
{
    return std::make_shared<IntExpr>(code, nullptr, EndiannessLittle, "", "", "1");
}

// The disk byte offset where block blk of the container begins.
int64_t DiskOffset(const Container& c, int64_t blk)
{
    // Asks for a run of one block and takes the start of its first extent. The offset counts from
    // the start of the disk even when containers are stacked.
    return c.PhysExtents(blk, 1).AtOffset(0)->Offset();
}

// The message of what f raises; "" when it raises nothing.
template <class F> std::string failure(F f)
{
    // Only RuntimeException is turned into text. Any other exception passes through and fails the
    // test that called this.
    try {
        f();
    } catch (const RuntimeException& e) {
        return e.Message();
    }
    return {};
}

// One parent, one rule and one declaration, which each test fills with actions before it calls
// Child. The disk has 1000 blocks of 512 bytes, the 512000 bytes named in the extent messages.
struct Rules {
    std::shared_ptr<ViewContext> disk = RootContext(MemoryContainer(1000 * 512, 512));
    ContextRules rule{"vol", "Volume", {"volume"}, ""};
    ContextCreator declaration{"Vol", "", "volume"};

    // The rule is passed in directly, so the declaration's type is not looked up here. Each call
    // runs the actions anew against the same parent.
    std::shared_ptr<ViewContext> Child() { return declaration.NewContext(disk, &rule); }
};

TEST(ViewContext, Equality)
{
    auto container = MemoryContainer(4096, 512);
    auto a = RootContext(container);
    // Same container, but id and label in another letter case: the comparison ignores case.
    auto b = std::make_shared<ViewContext>("PARTITION", "partition", container);
    auto scan = std::make_shared<ViewContext>("scan-script", "scan-script", container);
    auto other = RootContext(container->Clone(1024));
    EXPECT_TRUE(a->IsEqualTo(*a));
    EXPECT_TRUE(a->IsEqualTo(*b));
    EXPECT_FALSE(a->IsEqualTo(*scan));
    EXPECT_FALSE(a->IsEqualTo(*other));
    // The two children differ in namespace, properties and columns, and their parents are
    // different objects that compare equal. They are equal all the same, so none of these
    // differences counts and parents are compared by value, not by address.
    auto childOfA = std::make_shared<ViewContext>("vol", "Vol", "ns1.", a);
    auto childOfB = std::make_shared<ViewContext>("vol", "Vol", "ns2.", b);
    childOfB->Props()["x"] = int64_t(1);
    childOfB->DisplayColumn().emplace_back("Size", int64_t(5));
    EXPECT_TRUE(childOfA->IsEqualTo(*childOfB));
    auto rootVol = std::make_shared<ViewContext>("vol", "Vol", container);
    // Id, label and container agree here, but only one of the two has a parent. That keeps them
    // apart whichever side asks.
    EXPECT_FALSE(childOfA->IsEqualTo(*rootVol));
    EXPECT_FALSE(rootVol->IsEqualTo(*childOfA));
    // The child keeps the container its parent had when it was made.
    a->SetContainer(container->Clone(2048));
    EXPECT_EQ(childOfA->TheContainer(), container);
    // What was written to childOfB stayed there and did not reach its parent.
    EXPECT_TRUE(b->Props().empty());
    EXPECT_TRUE(b->DisplayColumn().empty());
    EXPECT_THROW(b->DisplayColumn(0), OutOfBoundsException);
    EXPECT_EQ(a->NamespaceLabel(), "");
}

TEST(ContextRules, DeclarationWithoutActions)
{
    Rules r;
    // Set on the parent only to show that a child does not inherit properties: without a copying
    // action its own stay empty, while the container is shared.
    r.disk->Props()["startBlk"] = int64_t(4);
    auto child = r.Child();
    EXPECT_EQ(child->ID(), "vol");
    EXPECT_EQ(child->Label(), "Vol");
    EXPECT_EQ(child->ParentContext(), r.disk);
    EXPECT_EQ(child->TheContainer(), r.disk->TheContainer());
    EXPECT_TRUE(child->Props().empty());
    EXPECT_TRUE(child->DisplayColumn().empty());
    EXPECT_EQ(failure([&] { r.declaration.NewContext(r.disk, nullptr); }), "ref'd context not found for: Vol");
}

TEST(ContextRules, PropertiesAndColumns)
{
    Rules r;
    r.disk->Props()["kind"] = std::string("fat");
    r.declaration.AddAction(std::make_shared<UserPropertyAdd>("n", Int("3")));
    // The first line of the expression assigns the property, the second gives the value 4. Since
    // "n" was already added with 3, this also shows that the later action wins.
    r.declaration.AddAction(std::make_shared<UserPropertyAdd>("n", Int("PropStr(\"kind\") = \"FAT\"\n4")));
    // Actions run in the order they were added, so the copy, which ignores the case of the name,
    // already picks up "FAT" and not the original "fat".
    r.declaration.AddAction(std::make_shared<UserPropertyCopy>("KIND"));
    r.declaration.AddAction(std::make_shared<UserDisplayColumn>("Kind", "kind"));
    auto child = r.Child();
    EXPECT_EQ(std::get<int64_t>(child->Props().at("N")), 4);
    // The expression ran with the parent as its environment and changed the parent's property.
    EXPECT_EQ(std::get<std::string>(child->Props().at("kind")), "FAT");
    ASSERT_EQ(child->DisplayColumn().size(), 1u);
    EXPECT_EQ(child->DisplayColumn(0).first, "Kind");
    EXPECT_EQ(std::get<std::string>(child->DisplayColumn(0).second), "FAT");

    // A property only on the child is not seen by the later actions, which read the parent.
    Rules onlyChild;
    onlyChild.declaration.AddAction(std::make_shared<UserPropertyAdd>("size", Int("9")));
    onlyChild.declaration.AddAction(std::make_shared<UserDisplayColumn>("Size", "size"));
    EXPECT_EQ(failure([&] { onlyChild.Child(); }), "prop size not found");
    Rules copyMissing;
    copyMissing.declaration.AddAction(std::make_shared<UserPropertyCopy>("label"));
    EXPECT_EQ(failure([&] { copyMissing.Child(); }), "prop label not found");
}

TEST(ContextRules, BlocksAndTemplatesForTheExpressions)
{
    FakeRegistry registry;
    auto root = std::make_shared<StructWrapper>("boot", "Boot", "");
    // The four bytes of "pad" put "sig" at offset 4, the offset expected in the rewritten
    // expression.
    root->Add(std::make_shared<IntElem>("pad", "", "", nullptr, "", "uint32le", EndiannessLittle));
    root->Add(std::make_shared<IntElem>("sig", "", "", nullptr, "", "uint16be", EndiannessBig));
    root->FixupStructAccess(root.get());
    registry.templates.push_back(std::make_shared<FakeTemplate>("boot", 0, root));

    Rules r;
    // Kept in a variable because the test looks at its source text after the fixup.
    auto viaElement = std::make_shared<UserPropertyAdd>("sig", Int("ElemInt(\"sig\")"));
    // Stands before the template is set, so it sees no current template and gives length 0. The
    // same expression after that action would see "boot".
    r.declaration.AddAction(std::make_shared<UserPropertyAdd>("noTemplate", Int("Len(CurrentTemplate())")));
    r.declaration.AddAction(std::make_shared<UserSetTemplate>("boot", ""));
    r.declaration.AddAction(std::make_shared<UserBlockRead>(Int("2 + 3")));
    r.declaration.AddAction(viaElement);
    r.declaration.AddAction(std::make_shared<UserPropertyAdd>("tmpl", std::make_shared<StrExpr>(
                                                                          "CurrentTemplate()", nullptr, 0, "", "", "1")));
    // The declaration is a member of r, so the shared pointer gets a deleter that does nothing;
    // the usual one would destroy an object it does not own.
    r.rule.mChildContext.push_back(std::shared_ptr<ContextCreator>(&r.declaration, [](ContextCreator*) {}));
    // Has to come before Child: it turns the access by element name into a read at a fixed offset,
    // here ElemInt("sig") into Data_uint16be(4).
    r.rule.FixupStructAccess();
    EXPECT_NE(viaElement->value->Source().find("Data_uint16be(4)"), std::string::npos) << viaElement->value->Source();
    auto child = r.Child();
    EXPECT_EQ(std::get<int64_t>(child->Props().at("noTemplate")), 0);
    // Block 5 of the disk, bytes 4 and 5: (2560 + 4) & 255 and the next one, big-endian.
    EXPECT_EQ(std::get<int64_t>(child->Props().at("sig")), (4 << 8) | 5);
    EXPECT_EQ(std::get<std::string>(child->Props().at("tmpl")), "boot");

    // A block that cannot be read leaves the expressions without data.
    Rules unreadable;
    // The disk ends at block 999, so this read cannot succeed.
    unreadable.declaration.AddAction(std::make_shared<UserBlockRead>(Int("5000")));
    unreadable.declaration.AddAction(std::make_shared<UserPropertyAdd>("size", Int("Data_size()")));
    EXPECT_NE(failure([&] { unreadable.Child(); }), "");
    Rules unknownTemplate;
    // An unknown template id raises nothing; the current template simply stays empty and its
    // length is 0.
    unknownTemplate.declaration.AddAction(std::make_shared<UserSetTemplate>("nothere", ""));
    unknownTemplate.declaration.AddAction(std::make_shared<UserPropertyAdd>("t", Int("Len(CurrentTemplate())")));
    EXPECT_EQ(std::get<int64_t>(unknownTemplate.Child()->Props().at("t")), 0);
}

TEST(ContextRules, NewContainers)
{
    // Defaults: the parent's whole container in its own block size.
    Rules defaults;
    // The parent has neither of the two properties, so both defaults apply. The child still gets a
    // container of its own, stacked on the parent's, although it covers the same 512000 bytes.
    defaults.declaration.AddAction(std::make_shared<UserNewContainer>("extents", "blkSize"));
    auto whole = defaults.Child();
    EXPECT_NE(whole->TheContainer(), defaults.disk->TheContainer());
    EXPECT_EQ(whole->TheContainer()->Parent(), defaults.disk->TheContainer());
    EXPECT_EQ(whole->BlockCount(), 1000);
    EXPECT_EQ(whole->BlockSize(), 512);
    EXPECT_EQ(whole->TheContainer()->Mapping()->TotalLength(), 512000);

    // Extents in decimal and in hexadecimal give the same container.
    for (const char* text : {"0:1024,4096:1024", "  $0 : 0x400 , 0x1000:400h  "}) {
        Rules r;
        r.disk->Props()["extents"] = std::string(text);
        r.disk->Props()["blkSize"] = int64_t(512);
        r.declaration.AddAction(std::make_shared<UserNewContainer>("extents", "blkSize"));
        auto child = r.Child();
        EXPECT_EQ(child->BlockCount(), 4) << text;
        EXPECT_EQ(DiskOffset(*child->TheContainer(), 0), 0) << text;
        EXPECT_EQ(DiskOffset(*child->TheContainer(), 1), 512) << text;
        EXPECT_EQ(DiskOffset(*child->TheContainer(), 2), 4096) << text;
        EXPECT_EQ(DiskOffset(*child->TheContainer(), 3), 4608) << text;
    }

    // Two new containers in one declaration: the second stacks on the first.
    Rules stacked;
    stacked.disk->Props()["ext"] = std::string("1024:4096");
    // These offsets count inside the first new container, not on the disk: 1024 within a container
    // that itself begins at 1024 gives disk offset 2048. The length of 2048 makes four blocks of
    // the inherited 512 bytes.
    stacked.disk->Props()["ext2"] = std::string("1024:2048");
    stacked.declaration.AddAction(std::make_shared<UserNewContainer>("ext", "none"));
    stacked.declaration.AddAction(std::make_shared<UserNewContainer>("ext2", "none"));
    auto twice = stacked.Child();
    EXPECT_EQ(twice->TheContainer()->Parent()->Parent(), stacked.disk->TheContainer());
    EXPECT_EQ(DiskOffset(*twice->TheContainer(), 0), 2048);
    EXPECT_EQ(twice->BlockCount(), 4);
}

TEST(ContextRules, BadBlockSizesAndExtentsDropTheChild)
{
    struct Row {
        const char* extents; // none: no extents property
        int64_t blockSize;   // 0 here means the property holds 0
        std::string message;
    };
    // A block size of 2^32 has only zeros in its low 32 bits and is refused like 0. 511488 + 1024
    // is 512512, past the 512000 bytes available. The row with the largest 64-bit offset would
    // overflow if offset and length were simply added.
    const Row rows[] = {
        {nullptr, 0, "blkSize must be > 0 in Vol"},
        {nullptr, -512, "blkSize must be > 0 in Vol"},
        {nullptr, int64_t(1) << 32, "blkSize must be > 0 in Vol"},
        {"-512:1024", 512, "Extent -512:1024 of Vol lies outside the 512000 bytes of its parent"},
        {"0:0", 512, "Extent 0:0 of Vol lies outside the 512000 bytes of its parent"},
        {"0:1024,2048:-1", 512, "Extent 2048:-1 of Vol lies outside the 512000 bytes of its parent"},
        {"511488:1024", 512, "Extent 511488:1024 of Vol lies outside the 512000 bytes of its parent"},
        {"9223372036854775807:2", 512, "Extent 9223372036854775807:2 of Vol lies outside the 512000 bytes of its parent"},
        {"0:1024,512:1024", 512, "extents overlap at 512"},
        {"1024", 512, "?"},
    };
    for (const Row& r : rows) {
        Rules rules;
        // Without extents the whole parent is taken, so in those rows the block size is the only
        // thing that can be refused.
        if (r.extents)
            rules.disk->Props()["extents"] = std::string(r.extents);
        rules.disk->Props()["blkSize"] = r.blockSize;
        rules.declaration.AddAction(std::make_shared<UserNewContainer>("extents", "blkSize"));
        std::string message = failure([&] { rules.Child(); });
        // The "?" row, an extent without a length, must raise something, but its wording is left
        // open.
        if (r.message == "?")
            EXPECT_NE(message, "") << r.extents;
        else
            EXPECT_EQ(message, r.message) << (r.extents ? r.extents : "no extents");
    }
}

TEST(ContextRules, SelfReferencingRuleStopsAtTheDepthCap)
{
    Rules r;
    r.declaration.AddAction(std::make_shared<UserNewContainer>("none", "none"));
    std::shared_ptr<ViewContext> context = r.disk;
    int levels = 0;
    std::string stopped;
    // Each new context becomes the parent of the next. The limit of 1000 only makes the test end
    // with a failed count if the cap does not stop the chain.
    while (stopped.empty() && levels < 1000) {
        try {
            context = r.declaration.NewContext(context, &r.rule);
            ++levels;
        } catch (const RuntimeException& e) {
            stopped = e.Message();
        }
    }
    // The disk takes up one level itself, so one derivation fewer than kMaxDepth succeeds. The
    // message below holds the number as plain text and has to be changed along with the constant.
    EXPECT_EQ(levels, ContextCreator::kMaxDepth - 1);
    EXPECT_EQ(stopped, "Contexts nest deeper than 32 levels at Vol");
}

TEST(ContextRules, EmptyTypeIsAParseError)
{
    // The type is checked when the declaration is built, with an AssertException, whereas bad
    // block sizes and extents surface as a RuntimeException only when a child is derived.
    EXPECT_THROW(ContextCreator("Vol", "", ""), Exceptions::AssertException);
}

} // namespace
