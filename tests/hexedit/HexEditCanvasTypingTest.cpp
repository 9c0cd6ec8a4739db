// Typing by half bytes, editing keys, the clipboard and the Edit menu of the hex editor.
#include "HexTestSupport.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {

class Typing : public CanvasTest {
protected:
    // The default data hold their own offset at each position, so a check such as data[4] == 5
    // shows at once that the bytes moved up by one. Make16 comes first, and the modes are then set
    // on the canvas it prepared.
    TestCanvas& Open(bool overwrite, std::string data = Bytes(20))
    {
        Make16(std::move(data));
        canvas->SetOverwriteMode(overwrite);
        canvas->SetWriteable(true);
        return *canvas;
    }
    // Returns the number of beeps and not just whether there was one, so a table row can demand
    // one beep for each refused key.
    int Beeps(const std::function<void()>& action)
    {
        int before = Seams::BeepCount();
        action();
        return Seams::BeepCount() - before;
    }
    static void SetClipboardText(const QString& text) { QGuiApplication::clipboard()->setText(text); }
    static void SetClipboardFlavour(const QByteArray& flavour, const QString& text)
    {
        // Offers the private flavour and plain text together, as a copy does. The clipboard takes
        // ownership of the object, so it must not be deleted here.
        auto* mime = new QMimeData;
        mime->setText(text);
        mime->setData(HexEditCanvas::HexDataMimeType(), flavour);
        QGuiApplication::clipboard()->setMimeData(mime);
    }
};

// One run of keys on 20 fresh bytes. The length afterwards is not listed: it must be 0 if the keys
// were accepted and unchanged if they were refused.
struct TypingCase {
    const char* name;
    bool overwrite;
    int32_t start, length;
    bool textFocus;
    std::vector<std::string> keys;
    std::string wantHex; // the 20-byte data afterwards, as hex; empty: unchanged
    int32_t wantStart;
    int wantBeeps;
};

TEST_F(Typing, KeysTable)
{
    const std::string original = RecordingHost::Hex(Bytes(20));
    // Builds the expected hex by overwriting digits of the original. An offset counts bytes, so it
    // is doubled, and a longer string covers several bytes: "41F0" at 10 changes bytes 10 and 11.
    auto with = [&](std::initializer_list<std::pair<int, const char*>> changes, int grow = 0) {
        std::string hex = original;
        for (auto [offset, bytes] : changes)
            hex.replace(size_t(2 * offset), std::string(bytes).size(), bytes);
        (void)grow;
        return hex;
    };
    // In overwrite mode nothing is removed; deleted bytes become 0. A digit fills the high half
    // first, so 4, 1, F gives 40, then 41, then F0 in the next byte. Over a selection of three
    // bytes the first takes the digit and the other two are zeroed. Delete without a selection
    // steps on to 6, but with one it stays at the start. Text that would pass the end is refused
    // whole, whereas a second digit at offset 20 still completes byte 19.
    const TypingCase cases[] = {
        {"first digit", true, 10, 0, false, {"4"}, with({{10, "40"}}), 11, 0},
        {"two digits", true, 10, 0, false, {"4", "1"}, with({{10, "41"}}), 11, 0},
        {"three digits", true, 10, 0, false, {"4", "1", "F"}, with({{10, "41F0"}}), 12, 0},
        {"digit over a selection", true, 10, 3, false, {"4"}, with({{10, "400000"}}), 11, 0},
        {"text over a selection", true, 10, 3, true, {"A"}, with({{10, "410000"}}), 11, 0},
        {"backspace", true, 5, 0, false, {"\b"}, with({{4, "00"}}), 4, 0},
        {"delete", true, 5, 0, false, {"\x7f"}, with({{5, "00"}}), 6, 0},
        {"delete a selection", true, 5, 2, false, {"\x7f"}, with({{5, "0000"}}), 5, 0},
        {"backspace at 0", true, 0, 0, false, {"\b"}, "", 0, 1},
        {"delete at the end", true, 20, 0, false, {"\x7f"}, "", 20, 1},
        {"help in overwrite mode", true, 5, 0, false, {"\x05"}, "", 5, 1},
        {"blank in the hex column", true, 5, 0, false, {" "}, "", 5, 1},
        {"return in the hex column", true, 5, 0, false, {"\r"}, "", 5, 1},
        {"return in the text column", true, 5, 0, true, {"\r"}, with({{5, "0D"}}), 6, 0},
        {"escape home page and F5 in the text column", true, 5, 0, true, {"\x1b", "\x01", "\x0c", "\x10"}, "", 5, 4},
        {"a character outside the text encoding", true, 5, 0, true, {"\xe2\x82\xac"}, "", 5, 1},
        {"latin letter in the text column", true, 5, 0, true, {"\xc3\xa9"}, with({{5, "E9"}}), 6, 0},
        {"text at the end", true, 20, 0, true, {"x"}, "", 20, 1},
        {"text reaching past the end", true, 19, 1, true, {"xy"}, "", 19, 1},
        {"digit at the end", true, 20, 0, false, {"4", "1"}, "", 20, 2},
        {"digit at the last byte", true, 19, 0, false, {"a", "b"}, with({{19, "AB"}}), 20, 0},
    };
    for (const auto& c : cases) {
        Open(c.overwrite);
        canvas->SetSelection(c.start, c.length);
        // Set directly, so that the row picks the column without a click that would move the
        // selection.
        canvas->mTextIsFocus = c.textFocus;
        int beeps = Beeps([&] {
            for (const auto& key : c.keys)
                canvas->Event_KeyDown(key);
        });
        EXPECT_EQ(RecordingHost::Hex(host.data), c.wantHex.empty() ? original : c.wantHex) << c.name;
        EXPECT_EQ(canvas->SelectionStart(), c.wantStart) << c.name;
        EXPECT_EQ(canvas->SelectionLength(), c.wantBeeps ? c.length : 0) << c.name;
        EXPECT_EQ(beeps, c.wantBeeps) << c.name;
        if (c.wantBeeps) {
            // Earlier rows do record replacements, so this check needs a host log that starts
            // empty with each Open.
            EXPECT_EQ(host.Count("Replace"), 0) << c.name << ": a refused key changes nothing";
        }
    }
}

TEST_F(Typing, HalfBytesInOverwriteMode)
{
    Open(true);
    canvas->SetSelection(10, 0);
    host.log.clear();
    canvas->Event_KeyDown("4");
    EXPECT_TRUE(canvas->mOnLowNibble);
    EXPECT_EQ(canvas->SelectionStart(), 11);
    canvas->Event_KeyDown("1");
    EXPECT_FALSE(canvas->mOnLowNibble);
    // An entry reads bytes @ offset / number of bytes replaced. The second digit writes byte 10
    // once more, now complete, and the insertion point stays at 11, but the host is still told of
    // the selection again.
    EXPECT_EQ(host.log, (std::vector<std::string>{"Replace 40@10/1", "Selected 11+0", "Replace 41@10/1", "Selected 11+0"}));
}

TEST_F(Typing, ADigitAfterTheInsertionPointMovedStartsANewByte)
{
    Open(true);
    canvas->SetSelection(10, 0);
    canvas->Event_KeyDown("4");
    // Both clicks move away from the half-typed byte 10. The next digit must therefore be the high
    // half of byte 19, giving 0x10, and byte 10 must keep its 0x40.
    canvas->Event_MouseDown(29 + 22 * 4, 16); // offset 20 of the 20 bytes: the end
    canvas->Event_MouseDown(29 + 22 * 3, 16); // offset 19
    canvas->Event_KeyDown("1");
    EXPECT_EQ(uint8_t(host.data[10]), 0x40);
    EXPECT_EQ(uint8_t(host.data[19]), 0x10);
}

TEST_F(Typing, InsertMode)
{
    Open(false);
    canvas->SetSelection(10, 0);
    canvas->Event_KeyDown("4");
    canvas->Event_KeyDown("1");
    // Only the first digit inserts a byte; the second completes it. The data grow from 20 to 21,
    // and the old byte 10 moves to 11.
    EXPECT_EQ(host.data.size(), 21u);
    EXPECT_EQ(uint8_t(host.data[10]), 0x41);
    EXPECT_EQ(uint8_t(host.data[11]), 10);

    Open(false);
    canvas->SetSelection(5, 0);
    // Backspace takes out byte 4 and moves the insertion point there. Delete then removes the byte
    // now at 4 and stays, and the help key inserts a zero byte at the same place, bringing the
    // size from 18 back to 19.
    canvas->Event_KeyDown("\b");
    EXPECT_EQ(host.data.size(), 19u);
    EXPECT_EQ(uint8_t(host.data[4]), 5);
    EXPECT_EQ(canvas->SelectionStart(), 4);
    canvas->Event_KeyDown("\x7f");
    EXPECT_EQ(uint8_t(host.data[4]), 6);
    EXPECT_EQ(canvas->SelectionStart(), 4);
    canvas->Event_KeyDown("\x05");
    EXPECT_EQ(host.data.size(), 19u);
    EXPECT_EQ(uint8_t(host.data[4]), 0);
    EXPECT_EQ(canvas->SelectionStart(), 4);

    Open(false);
    canvas->SetSelection(5, 3);
    canvas->mTextIsFocus = true;
    canvas->Event_KeyDown("Z");
    // Three selected bytes give way to one: 20 - 3 + 1 = 18.
    EXPECT_EQ(host.data.size(), 18u);
    EXPECT_EQ(host.data[5], 'Z');
    EXPECT_EQ(canvas->SelectionStart(), 6);
}

TEST_F(Typing, NotWriteableAsksTheHost)
{
    Open(true);
    canvas->SetWriteable(false);
    EXPECT_EQ(Beeps([&] { canvas->Event_KeyDown("4"); }), 1);
    // The host's answer only decides about the beep. Even after true the key changes nothing, as
    // the Replace count at the end shows.
    host.modificationAnswer = true;
    EXPECT_EQ(Beeps([&] { canvas->Event_KeyDown("4"); }), 0);
    // The missing selection is noticed before the host is asked: an answer of true would have kept
    // it silent, and this call is not among the three attempts counted below.
    EXPECT_EQ(Beeps([&] { canvas->_EditClear_Action(); }), 1) << "without a selection";
    canvas->SetSelection(0, 2);
    host.modificationAnswer = false;
    EXPECT_EQ(Beeps([&] { canvas->_EditClear_Action(); }), 0) << "the host's answer stands";
    EXPECT_EQ(host.Count("ModificationAttempt"), 3);
    EXPECT_EQ(host.Count("Replace"), 0);
    EXPECT_EQ(host.data, Bytes(20));
}

TEST_F(Typing, CopyWritesHexTextAndTheFlavour)
{
    Open(true, std::string("\x01\x02\x03", 3));
    // Without a selection the whole data are copied.
    canvas->_EditCopy_Action();
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    EXPECT_EQ(mime->text(), "010203");
    // The flavour begins with the byte count as four bytes, highest first, here 3, and the raw
    // bytes follow.
    EXPECT_EQ(mime->data(HexEditCanvas::HexDataMimeType()), QByteArray("\x00\x00\x00\x03\x01\x02\x03", 7));

    Open(true, "Hello");
    canvas->SetSelection(1, 3);
    canvas->mTextIsFocus = true;
    canvas->_EditCopy_Action();
    // With the focus in the text column the clipboard text is the characters themselves and not
    // their hex digits.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ell");
}

struct PasteCase {
    const char* name;
    QString text;
    bool textFocus;
    int32_t start, length;
    std::string wantBytes; // at start afterwards; empty: data unchanged
    int32_t wantStart;
    bool wantTextFocus;
    int wantBeeps;
};

TEST_F(Typing, PasteTextTable)
{
    // In the hex column, text made of hex digits is read as bytes, and an odd number of digits is
    // refused, except that a single digit counts as a typed half byte: "7" gives 70. Text that is
    // not hex goes in as characters and moves the focus to the text column. If that column already
    // has the focus, "cafe" is four characters and not two bytes. Five characters at 17 would end
    // at 22, past the 20 bytes, so none are written.
    const PasteCase cases[] = {
        {"hex digits and blanks", "0A 0b\n", false, 4, 0, "\x0a\x0b", 6, false, 0},
        {"hex word", "cafe", false, 4, 0, "\xca\xfe", 6, false, 0},
        {"odd digits", "abc", false, 4, 0, "", 4, false, 1},
        {"plain text moves to the text column", "hello", false, 4, 0, "hello", 9, true, 0},
        {"text in the text column", "cafe", true, 4, 0, "cafe", 8, true, 0},
        {"one digit acts as typed", "7", false, 4, 0, "\x70", 5, false, 0},
        {"empty clipboard", "", false, 4, 0, "", 4, false, 1},
        {"outside the text encoding", "\u20ac", true, 4, 0, "", 4, true, 1},
        {"past the end is refused whole", "hello", true, 17, 2, "", 17, true, 1},
    };
    for (const auto& c : cases) {
        Open(true);
        canvas->SetSelection(c.start, c.length);
        canvas->mTextIsFocus = c.textFocus;
        SetClipboardText(c.text);
        // The action reports itself as handled even when it beeps and pastes nothing.
        int beeps = Beeps([&] { EXPECT_TRUE(canvas->_EditPaste_Action()); });
        // For an unchanged row the original bytes from the start position are compared. Near the
        // end substr gives fewer than five, three at offset 17, and the size of want limits the
        // other side to match.
        const std::string want = c.wantBytes.empty() ? Bytes(20).substr(size_t(c.start), 5) : c.wantBytes;
        EXPECT_EQ(host.data.substr(size_t(c.start), want.size()), want) << c.name;
        EXPECT_EQ(host.data.size(), 20u) << c.name;
        EXPECT_EQ(canvas->SelectionStart(), c.wantStart) << c.name;
        EXPECT_EQ(canvas->mTextIsFocus, c.wantTextFocus) << c.name;
        EXPECT_EQ(beeps, c.wantBeeps) << c.name;
    }
}

TEST_F(Typing, PasteFlavourWinsWhenItsCountHolds)
{
    Open(true);
    // The count says 2 although three bytes follow, so EF must be left out and byte 5 keeps its
    // 05. The text differs from the flavour on purpose, to show which one was used.
    SetClipboardFlavour(QByteArray("\x00\x00\x00\x02\xab\xcd\xef", 7), "1234");
    canvas->SetSelection(3, 0);
    canvas->_EditPaste_Action();
    EXPECT_EQ(host.data.substr(3, 3), "\xab\xcd\x05");
    EXPECT_FALSE(canvas->mTextIsFocus) << "the focus column stays";

    // A count beyond the bytes that follow is not believed: the text is used instead.
    Open(true);
    // The count reads 0x100 = 256, but only one byte follows.
    SetClipboardFlavour(QByteArray("\x00\x00\x01\x00\xab", 5), "1234");
    canvas->SetSelection(3, 0);
    canvas->_EditPaste_Action();
    EXPECT_EQ(host.data.substr(3, 2), "\x12\x34");
    Open(true);
    // The largest count with no bytes behind it, and no text to fall back on: nothing can be
    // pasted, so one beep is all that may happen.
    SetClipboardFlavour(QByteArray("\xff\xff\xff\xff", 4), "");
    EXPECT_EQ(Beeps([&] { canvas->_EditPaste_Action(); }), 1);
    EXPECT_EQ(host.data, Bytes(20));
}

TEST_F(Typing, CopyThenPasteGivesTheSameBytesInEitherColumn)
{
    Open(true);
    canvas->SetSelection(0, 4);
    canvas->_EditCopy_Action();
    canvas->SetSelection(10, 0);
    // The clipboard text is "00010203", which would arrive in the text column as eight characters.
    // Only the flavour brings back the four bytes themselves.
    canvas->mTextIsFocus = true;
    canvas->_EditPaste_Action();
    EXPECT_EQ(host.data.substr(10, 4), Bytes(4));
}

TEST_F(Typing, CutAndClear)
{
    Open(true);
    canvas->SetSelection(2, 3);
    canvas->_EditCut_Action();
    EXPECT_EQ(host.data.substr(2, 3), std::string(3, '\0'));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "020304");
    // The first cut left no selection, so a second cut and a clear have nothing to work on and
    // must beep.
    EXPECT_EQ(Beeps([&] { canvas->_EditCut_Action(); }), 1);
    EXPECT_EQ(Beeps([&] { canvas->_EditClear_Action(); }), 1);

    Open(false);
    canvas->SetSelection(2, 3);
    canvas->_EditCut_Action();
    // In insert mode the bytes are really taken out, 20 - 3 = 17, where overwrite mode only zeroed
    // them.
    EXPECT_EQ(host.data.size(), 17u);
    EXPECT_EQ(canvas->SelectionStart(), 2);
}

TEST_F(Typing, SelectAll)
{
    Open(true, "");
    canvas->_EditSelectAll_Action();
    EXPECT_EQ(canvas->SelectionStart(), 0);
    EXPECT_EQ(canvas->SelectionLength(), 0);
    // Even with no data to select, the host is told of the selection once.
    EXPECT_EQ(host.Count("Selected"), 1);
    Open(true);
    canvas->SetSelection(5, 0);
    canvas->_EditSelectAll_Action();
    EXPECT_EQ(canvas->SelectionLength(), 20);
    // No end is the anchor yet after Select All. A following Shift+Left then moves the end, as the
    // 0+100 row in ShiftArrowsExtendAtTheMovingEnd shows.
    EXPECT_EQ(canvas->mSelDirection, 0);
}

TEST_F(Typing, MenuEnabling)
{
    struct Row {
        bool writeable;
        int32_t length;
        std::map<std::string, bool> want;
    };
    // The maps are compared whole, so an item that is missing here must not be reported at all.
    // With writeable data and a selection, only EditSelectAll is reported.
    const Row rows[] = {
        {true, 2, {{"EditSelectAll", true}}},
        {true, 0, {{"EditClear", false}, {"EditCut", false}, {"EditSelectAll", true}}},
        {false, 2, {{"EditPaste", false}, {"EditClear", false}, {"EditCut", false}, {"EditSelectAll", true}}},
    };
    for (const auto& row : rows) {
        Open(true);
        canvas->SetWriteable(row.writeable);
        canvas->SetSelection(3, row.length);
        std::map<std::string, bool> got;
        canvas->Event_EnableMenuItems([&](const std::string& name, bool enabled) { got[name] = enabled; });
        EXPECT_EQ(got, row.want) << row.writeable << " " << row.length;
    }
}

} // namespace
