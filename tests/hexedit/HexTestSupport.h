/*
 * Lets a HexEditCanvas run in a test with predictable text sizes and a plain byte string as its
 * data. The fixture installs a global factory that hands out metrics tied to its own font table,
 * and Make then builds, sizes, opens and paints a canvas over the recording host. From there the
 * canvas reads and edits the host's bytes through its events, and the edits, selection changes and
 * view changes leave lines in the log. Make empties that log last, so a test sees only what its
 * own steps caused. The canvas has to go before the factory is reset and before the host and fonts
 * it works with.
 */
#pragma once
// Fixed font metrics, a recording host and an open canvas for the hex editor tests.

#include "framework/Seams.h"
#include "hexedit/HexEditCanvas.h"
#include "hexedit/HexFontMetrics.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Every character is one cell of `cell` pixels, lines are `lineHeight` high, control characters
// have no width; fonts not listed as monospaced draw "i", "l", "1" and "." half as wide.
struct FixedFonts {
    double cell = 7.2;
    int32_t lineHeight = 15;
    int32_t ascent = 12;
    std::vector<std::string> installed = {"Sans", "Fixed Mono", "Other Mono"};
    std::vector<std::string> monospaced = {"Fixed Mono", "Other Mono"};
    std::vector<std::string> nonRoman;
    // Overrides the width of a whole text when set (font name, text).
    std::function<double(const std::string&, const QString&)> width;
};

class FixedMetrics : public HexFontMetrics {
public:
    // Keeps a reference, so a test that alters its FixedFonts later changes the next measurement,
    // and the FixedFonts must outlive this object.
    explicit FixedMetrics(const FixedFonts& fonts) : fonts_(fonts) {}
    void SetFont(const std::string& name, int32_t size) override
    {
        name_ = name;
        size_ = size;
    }
    // The same real font whatever SetFont was given. Widths and heights come from FixedFonts, so
    // painted glyphs need not fill the cells that are measured.
    QFont Font() const override
    {
        QFont font("DejaVu Sans Mono");
        font.setPixelSize(12);
        return font;
    }
    double TextWidth(const QString& text) override
    {
        if (fonts_.width)
            return fonts_.width(name_, text);
        // A name missing from the list counts as proportional, which includes the empty name held
        // before the first SetFont.
        bool mono = Has(fonts_.monospaced, name_);
        int cells = 0, halves = 0;
        for (QChar c : text) {
            ushort u = c.unicode();
            // Skips 0 to 31 and 127 to 159; a no-break space (160) still takes a cell.
            if (u < 32 || (u >= 127 && u < 160))
                continue;
            (!mono && QString("il1.").contains(c)) ? ++halves : ++cells;
        }
        // "Mil" has one full and two half cells in "Sans", 7.2 + 7.2 = 14.4 pixels, but three full
        // cells in "Fixed Mono", 21.6.
        return cells * fonts_.cell + halves * fonts_.cell / 2;
    }
    int32_t TextHeight(const QString&, int32_t) override { return fonts_.lineHeight; }
    int32_t Ascent() override { return fonts_.ascent; }
    std::vector<std::string> InstalledFonts() override { return fonts_.installed; }
    bool IsRomanFont(const std::string& name) override
    {
        // A font that is not installed is not Roman either, even when nonRoman does not list it.
        return Has(fonts_.installed, name) && !Has(fonts_.nonRoman, name);
    }
    std::string name_;
    int32_t size_ = 0;

private:
    static bool Has(const std::vector<std::string>& list, const std::string& name)
    {
        for (const auto& item : list)
            if (item == name)
                return true;
        return false;
    }
    const FixedFonts& fonts_;
};

// Keeps a byte string and answers every event over it, recording each event in a log.
class RecordingHost : public HexEditHost {
public:
    std::string data;
    bool hasData = true; // false: behaves as a host without the data events
    bool modificationAnswer = false;
    bool takeKeys = false;
    bool takeClicks = false;
    int32_t wheelLines = 0;
    std::string font;
    int32_t fontSize = 0;
    std::vector<std::string> log;
    // -1 shows that the canvas has not set the value yet.
    int32_t scrollMaximum = -1, scrollPage = -1, scrollPosition = -1;
    HexEditCanvas* canvas = nullptr;

    // The call is logged before the range check, so a test also sees requests that change nothing.
    // A start beyond the end is ignored, as erase would throw; a length past the end is cut: with
    // 6 bytes, "Delete 4@4" removes two.
    void DeleteData(int32_t length, int32_t start) override
    {
        log.push_back("Delete " + std::to_string(length) + "@" + std::to_string(start));
        if (start >= 0 && size_t(start) <= data.size())
            data.erase(size_t(start), size_t(std::max(length, 0)));
    }
    // Gives fewer bytes than asked for at the end of the data: 16 bytes from offset 8 of 10 come
    // back as 2.
    std::string GetData(int32_t length, int32_t start) override
    {
        if (!hasData || start < 0 || size_t(start) >= data.size() || length <= 0)
            return {};
        return data.substr(size_t(start), size_t(length));
    }
    std::string GetFont() override { return font; }
    int32_t GetFontSize() override { return fontSize; }
    int32_t GetTotalDataLength() override { return hasData ? int32_t(data.size()) : 0; }
    // A start equal to the data's size is accepted and appends.
    void InsertData(const std::string& bytes, int32_t start) override
    {
        log.push_back("Insert " + Hex(bytes) + "@" + std::to_string(start));
        if (start >= 0 && size_t(start) <= data.size())
            data.insert(size_t(start), bytes);
    }
    bool KeyDown(const std::string&) override { return takeKeys; }
    bool ModificationAttempt() override
    {
        log.push_back("ModificationAttempt");
        return modificationAnswer;
    }
    bool MouseDown(int32_t, int32_t) override { return takeClicks; }
    bool MouseWheel(int32_t, int32_t, int32_t, int32_t deltaY) override
    {
        wheelLines += deltaY;
        return true;
    }
    // Unlike DeleteData, this changes nothing when the range runs past the end. The new bytes may
    // differ in number from length, so the data can grow or shrink.
    void ReplaceData(const std::string& bytes, int32_t start, int32_t length) override
    {
        log.push_back("Replace " + Hex(bytes) + "@" + std::to_string(start) + "/" + std::to_string(length));
        if (start >= 0 && size_t(start) + size_t(length) <= data.size())
            data.replace(size_t(start), size_t(length), bytes);
    }
    // Logs the selection the canvas holds at the time of the event, as "Selected 4+2" for two
    // bytes from offset 4.
    void SelectionChanged() override
    {
        log.push_back(canvas ? "Selected " + std::to_string(canvas->SelectionStart()) + "+"
                                   + std::to_string(canvas->SelectionLength())
                             : "Selected");
    }
    void SetScrollMaximum(int32_t n) override { scrollMaximum = n; }
    void SetScrollPageIncrement(int32_t n) override { scrollPage = n; }
    void SetScrollPosition(int32_t n) override { scrollPosition = n; }
    void ViewChanged() override { log.push_back("ViewChanged"); }

    int Count(const std::string& prefix) const
    {
        int n = 0;
        // rfind from position 0 matches only at the start of an entry, and each match adds 1. An
        // empty prefix counts every entry.
        for (const auto& entry : log)
            n += entry.rfind(prefix, 0) == 0;
        return n;
    }
    static std::string Hex(const std::string& bytes)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        // Unsigned, because a negative char would make b >> 4 a negative index; 0xFF must give 15
        // twice.
        for (unsigned char b : bytes) {
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        return out;
    }
};

// Opens the protected state of the control to the tests.
class TestCanvas : public HexEditCanvas {
public:
    using HexEditCanvas::HexEditCanvas;
    using HexEditCanvas::GetOffsetCharLength;
    using HexEditCanvas::HandleTyping;
    using HexEditCanvas::mBadChars;
    using HexEditCanvas::mBytesPerLine;
    using HexEditCanvas::mDataAsDisplayed;
    using HexEditCanvas::mFirstDisplayedOffset;
    using HexEditCanvas::mInsertionOn;
    using HexEditCanvas::mLastFontName;
    using HexEditCanvas::mLastFontSize;
    using HexEditCanvas::mLastInsertion;
    using HexEditCanvas::mMWidth;
    using HexEditCanvas::mOffsetsAsDisplayed;
    using HexEditCanvas::mOnLowNibble;
    using HexEditCanvas::mSelDirection;
    using HexEditCanvas::mTextAsDisplayed;
    using HexEditCanvas::mTextIsFocus;
    using HexEditCanvas::mXHeight;
    using HexEditCanvas::OffsetTextForPosition;
    using HexEditCanvas::RectsToFigureShape;
    using HexEditCanvas::SanityChecks;
};

// A canvas of the given size over a recording host, opened and painted once, with fixed metrics.
class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HexFontMetrics::SetFactory([this] { return std::make_unique<FixedMetrics>(fonts); });
    }
    void TearDown() override
    {
        // The canvas goes first, while its host and fonts still exist; then the factory is
        // dropped, since its lambda holds this fixture's pointer.
        canvas.reset();
        HexFontMetrics::SetFactory({});
    }
    // Data of n bytes 0, 1, 2, ... (mod 256).
    static std::string Bytes(int n)
    {
        std::string s(size_t(n), '\0');
        for (int i = 0; i < n; ++i)
            s[size_t(i)] = char(i);
        return s;
    }
    TestCanvas& Make(int32_t width, int32_t height, std::string data)
    {
        host.data = std::move(data);
        canvas = std::make_unique<TestCanvas>(&host);
        // Set before opening, since SelectionChanged reads the selection through this pointer.
        host.canvas = canvas.get();
        canvas->resize(width, height);
        canvas->Event_Open();
        canvas->Event_Paint();
        // Only the log is emptied; scroll values set while opening stay readable.
        host.log.clear();
        return *canvas;
    }
    // 16 bytes a line (cell 7.2, 2-digit offsets below 256 bytes, 4 digits up to 64 KiB),
    // 10 whole lines of 15 pixels.
    TestCanvas& Make16(std::string data)
    {
        // The last offset decides: 256 bytes end at FF, two digits, while 257 end at 100 and take
        // four.
        const int digits = data.size() > 256 ? 4 : 2;
        // Two digits give 460.8 + 30 + 14.4 + 1 = 506 pixels after truncation, four give 520.
        return Make(int32_t(16 * 4 * 7.2 + 15 + 15 + 7.2 * digits + 1), 150, std::move(data));
    }
    void Modifiers(bool shift, bool control = false)
    {
        // Captured by value, so the answer does not depend on the fixture's lifetime.
        Seams::SetKeyboardModifiers([shift, control] {
            Seams::Modifiers m;
            m.shift = shift;
            m.control = control;
            return m;
        });
    }

    FixedFonts fonts;
    RecordingHost host;
    // Declared after fonts and host, so it is also destroyed before them.
    std::unique_ptr<TestCanvas> canvas;
};
