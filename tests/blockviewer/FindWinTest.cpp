// The Find dialog: its first showing, the validation of its entries against the block size, the
// switch between text and hex, and the last values every dismissal records.

#include "FindDialogScript.h"
#include "app/UITools.h"
#include "framework/Seams.h"
#include "core/FindParams.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the shared Find dialog without a user and checks what it shows, refuses and hands back. A
// test first queues steps in the script, then calls Enter, which blocks in the dialog's modal loop
// while each showing takes one step from the queue. Messages the dialog raises go to the responder
// and end up in notes. Results are read in two places: the caller's params and
// FindWin::LastValues(), which outlives a single dialog and is therefore reset before each test.
class FindWinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FindWin::ForgetLastValues(); // the shared dialog's memory of an earlier test's search
        // Silent beeps are still counted, which the validation test relies on.
        Seams::SetBeepSilent(true);
        // Answers each message with a default DialogAnswer and keeps its text for the checks.
        Seams::SetDialogResponder([this](const Seams::DialogRequest& request) {
            notes.push_back(request.message);
            return Seams::DialogAnswer{};
        });
    }

    // Returns true when the search was confirmed. params goes in as the caller's current search,
    // or null for none, and may point to another object afterwards. Steps have to be queued before
    // the call, as it returns only once the dialog is done.
    bool Enter(std::shared_ptr<FindParams>& params, int32_t blockSize = 512)
    {
        return FindWin::Shared()->EnterSearch(blockSize, params);
    }

    // Its constructor installs the event filter and its destructor removes it, so every test
    // starts with an empty queue and shows at 0.
    FindDialogScript script;
    std::vector<std::string> notes;
};

} // namespace

TEST_F(FindWinTest, FirstShowingAndCancel)
{
    struct Seen {
        bool text, caseOn, caseEnabled, offsetEnabled;
        std::string search, offset, info;
    } seen{};
    // The state is copied inside the step, before the step's own edits change the widgets.
    // Capturing locals by reference works because the step runs while Enter is still on the stack.
    script.Then([&](FindWin& w) {
        seen = {w.asTextRadio->isChecked(),    w.caseSenseChk->isChecked(),
                w.caseSenseChk->isEnabled(),   w.offsEdit->isEnabled(),
                w.findEdit->text().toStdString(), w.offsEdit->text().toStdString(),
                w.ofsInfo->text().toStdString()};
        w.findEdit->setText("abc");
        w.reverseChk->click();
        w.cancelBut->click();
    });
    std::shared_ptr<FindParams> params;
    EXPECT_FALSE(Enter(params));
    EXPECT_TRUE(seen.text);
    EXPECT_TRUE(seen.caseOn);
    EXPECT_TRUE(seen.caseEnabled);
    EXPECT_FALSE(seen.offsetEnabled);
    EXPECT_EQ(seen.search, "");
    EXPECT_EQ(seen.offset, "0");
    EXPECT_EQ(seen.info, "(dec)");
    // The caller gets the last values as they were before; the cancelled entries are remembered.
    ASSERT_TRUE(params);
    // Still empty although "abc" was typed: the caller receives the values from before this
    // dialog, and only LastValues() has the cancelled entries.
    EXPECT_EQ(params->enteredText, "");
    EXPECT_TRUE(params->caseMatters);
    EXPECT_EQ(FindWin::LastValues()->enteredText, "abc");
    EXPECT_TRUE(FindWin::LastValues()->reverseScan);
    // Cancelling records what was typed but does not turn it into bytes to search for.
    EXPECT_TRUE(FindWin::LastValues()->dataToFind.empty());

    // The close box cancels too, and a cancelled dialog leaves the caller's search alone.
    auto kept = std::make_shared<FindParams>();
    kept->enteredText = "kept";
    std::shared_ptr<FindParams> mine = kept;
    script.Then([](FindWin& w) {
        w.findEdit->setText("closed");
        w.close();
    });
    EXPECT_FALSE(Enter(mine));
    // Compares the pointers, so a cancelled dialog must leave the very same object in place, not
    // an equal copy.
    EXPECT_EQ(mine, kept);
    EXPECT_EQ(FindWin::LastValues()->enteredText, "closed");
}

TEST_F(FindWinTest, ValidationAgainstTheBlockSize)
{
    using Entry = FindDialogScript::Entry;
    // One set of entries and its outcome. data and offset are checked for accepted rows only; an
    // offset of -1 there means the search is not tied to an offset.
    struct Row {
        const char* name;
        Entry entry;
        std::optional<std::string> note; // none: accepted
        std::string data;
        int32_t offset;
    };
    // The offset limit follows from the 512-byte block: three bytes of "abc" fit up to 512 - 3 =
    // 509. 4294967296 is 2^32, whose low 32 bits are 0, so narrowing it before the range check
    // would wrongly accept it. "$1F" and "1fh" are both hex for 31.
    const Row rows[] = {
        {"hex with blanks", {.hex = true, .text = "41 42 43"}, {}, "ABC", -1},
        {"five hex digits", {.hex = true, .text = "41424"}, "Input error: Invalid hex string", "", 0},
        {"a G among the digits", {.hex = true, .text = "41G2"}, "Input error: Invalid hex string", "", 0},
        {"empty in hex mode", {.hex = true, .text = ""}, "Input error: Invalid hex string", "", 0},
        {"empty in text mode", {.text = ""}, "Input error: Search is empty", "", 0},
        // Text is searched as the hex view's text column shows bytes: one Latin-1 character a byte.
        {"Latin-1 text", {.text = "Gr\u00f6\u00dfe"}, {}, "Gr\xF6\xDF" "e", -1},
        {"beyond Latin-1", {.text = "5 \u20ac"}, "Input error: The text holds characters that no byte shows", "", 0},
        {"last offset that fits", {.text = "abc", .useOffset = true, .offset = "509"}, {}, "abc", 509},
        {"one byte further", {.text = "abc", .useOffset = true, .offset = "510"}, "Input error: Offset out of range", "", 0},
        {"negative offset", {.text = "abc", .useOffset = true, .offset = "-1"}, "Input error: Offset out of range", "", 0},
        {"beyond 32 bits, low bits 0", {.text = "abc", .useOffset = true, .offset = "4294967296"},
         "Input error: Offset out of range", "", 0},
        {"beyond 64 bits", {.text = "abc", .useOffset = true, .offset = "99999999999999999999999"},
         "Input error: Offset out of range", "", 0},
        {"hex offset", {.text = "abc", .useOffset = true, .offset = " $1F "}, {}, "abc", 31},
        {"hex suffix", {.text = "abc", .useOffset = true, .offset = "1fh"}, {}, "abc", 31},
        {"not a number", {.text = "abc", .useOffset = true, .offset = "abc"}, "Input error: Offset is not a number", "", 0},
        {"digits and then text", {.text = "abc", .useOffset = true, .offset = "12abc"},
         "Input error: Offset is not a number", "", 0},
        {"offset field unused", {.text = "abc", .useOffset = false, .offset = "junk"}, {}, "abc", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        notes.clear();
        // The counter runs on across rows and tests, so only its increase is compared.
        const int beeps = Seams::BeepCount();
        std::string afterNote;
        script.Then(FindDialogScript::Enter(row.entry));
        // A refused entry brings the dialog up again, which takes a second step: it reads the kept
        // text and cancels. An accepted row must not queue it, or the leftover step would run in
        // the next row's dialog.
        if (row.note)
            script.Then([&](FindWin& w) {
                afterNote = w.findEdit->text().toStdString();
                w.cancelBut->click();
            });
        // A new object for each row, so that comparing pointers tells whether the search was
        // replaced.
        auto before = std::make_shared<FindParams>();
        std::shared_ptr<FindParams> params = before;
        const bool confirmed = Enter(params);
        if (row.note) {
            EXPECT_FALSE(confirmed);
            EXPECT_EQ(notes, std::vector<std::string>{*row.note});
            EXPECT_EQ(Seams::BeepCount(), beeps + 1);
            EXPECT_EQ(afterNote, row.entry.text); // the dialog came back with the entries kept
            EXPECT_EQ(params, before);
        } else {
            EXPECT_TRUE(confirmed);
            EXPECT_TRUE(notes.empty());
            // A confirmed search arrives as a new object; the one passed in is not reused.
            ASSERT_NE(params, before);
            EXPECT_EQ(params->dataToFind, row.data);
            EXPECT_EQ(params->atOffset, row.offset);
            EXPECT_EQ(params->enteredText, row.entry.text);
            EXPECT_EQ(params->enterAsHex, row.entry.hex);
        }
    }
}

TEST_F(FindWinTest, SwitchingBetweenTextAndHex)
{
    std::vector<std::string> texts;
    bool caseEnabledInHex = true;
    script.Then([&](FindWin& w) {
        w.findEdit->setText("AB");
        // Cleared before the switch, since hex mode disables the box.
        w.caseSenseChk->setChecked(false);
        w.asHexRadio->click();
        texts.push_back(w.findEdit->text().toStdString());
        caseEnabledInHex = w.caseSenseChk->isEnabled();
        w.asTextRadio->click();
        texts.push_back(w.findEdit->text().toStdString());
        w.asHexRadio->click();
        // Three digits make no whole number of bytes, so the switch back to text has nothing to
        // convert.
        w.findEdit->setText("414");
        w.asTextRadio->click(); // not a hex string: left as it is
        texts.push_back(w.findEdit->text().toStdString());
        w.asHexRadio->click();
        // Replaces whatever the switch to hex made of "414", so the confirmed search holds exactly
        // this entry.
        w.findEdit->setText("61 62");
        w.findBut->click();
    });
    std::shared_ptr<FindParams> params;
    ASSERT_TRUE(Enter(params));
    EXPECT_EQ(texts, (std::vector<std::string>{"4142", "AB", "414"}));
    EXPECT_FALSE(caseEnabledInHex);
    // The disabled box keeps its value in the search and in the last values.
    EXPECT_FALSE(params->caseMatters);
    EXPECT_FALSE(FindWin::LastValues()->caseMatters);

    // The next Find shows the text as it was typed, in its mode.
    std::string shown;
    bool hexOn = false;
    script.Then([&](FindWin& w) {
        shown = w.findEdit->text().toStdString();
        hexOn = w.asHexRadio->isChecked();
        w.cancelBut->click();
    });
    EXPECT_FALSE(Enter(params));
    // The blanks are still there: the entry is remembered as typed, not as the normalized "6162".
    EXPECT_EQ(shown, "61 62");
    EXPECT_TRUE(hexOn);
}

TEST_F(FindWinTest, SwitchingKeepsEveryByteInTheTextColumnsEncoding)
{
    QString asText;
    std::string backToHex, fromText;
    script.Then([&](FindWin& w) {
        w.asHexRadio->click();
        // Bytes above 0x7F test the encoding: each must become the one Latin-1 character of the
        // same value, and 0x80 the control character U+0080. Switching back gives the same bytes
        // without the blanks.
        w.findEdit->setText("FF E9 41 80");
        w.asTextRadio->click();
        asText = w.findEdit->text();
        w.asHexRadio->click();
        backToHex = w.findEdit->text().toStdString();
        w.asTextRadio->click();
        w.findEdit->setText(QString::fromUtf8("\u00e9\u20ac")); // the euro sign is no byte: left as typed
        w.asHexRadio->click();
        fromText = w.findEdit->text().toStdString();
        w.cancelBut->click();
    });
    std::shared_ptr<FindParams> params;
    EXPECT_FALSE(Enter(params));
    // The literal is split because "A" is a hex digit and would otherwise be read as part of the
    // \xE9 escape.
    EXPECT_EQ(asText, QString::fromLatin1("\xFF\xE9" "A\x80"));
    EXPECT_EQ(backToHex, "FFE94180");
    // One character beyond Latin-1 keeps the whole text unconverted, including the é that would
    // have fitted.
    EXPECT_EQ(fromText, "\u00e9\u20ac");
}

TEST_F(FindWinTest, AViewersOwnSearchFillsTheDialog)
{
    // dataToFind is left unset here, so the bytes checked at the end must come from confirming the
    // dialog.
    auto own = std::make_shared<FindParams>();
    own->enteredText = "needle";
    own->enterUseOfs = true;
    own->atOffset = 34;
    own->autoRepeat = true;
    own->reverseScan = true;
    std::string text, offset;
    bool offsetEnabled = false, repeat = false, reverse = false;
    script.Then([&](FindWin& w) {
        text = w.findEdit->text().toStdString();
        offset = w.offsEdit->text().toStdString();
        offsetEnabled = w.offsEdit->isEnabled();
        repeat = w.autoRptChk->isChecked();
        reverse = w.reverseChk->isChecked();
        // Confirms without touching a field, so the result depends only on what the dialog was
        // filled with.
        w.findBut->click();
    });
    std::shared_ptr<FindParams> params = own;
    ASSERT_TRUE(Enter(params));
    EXPECT_EQ(text, "needle");
    EXPECT_EQ(offset, "34");
    EXPECT_TRUE(offsetEnabled);
    EXPECT_TRUE(repeat);
    EXPECT_TRUE(reverse);
    EXPECT_EQ(params->atOffset, 34);
    EXPECT_EQ(params->dataToFind, "needle");
    EXPECT_EQ(FindWin::LastValues()->atOffset, 34);
    // A single showing means the prefilled values were accepted at once, with no refusal in
    // between.
    EXPECT_EQ(script.shows, 1);
}
