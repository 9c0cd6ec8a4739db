/*
 * Checks the message dialogs, the list and window sizing, and the push button and font adjustments
 * by calling the real functions on small widgets built in each test. For dialogs, a DialogRecorder
 * in scope captures each request and supplies the answer, so a test can compare the captions, icon
 * and sheet flag, and the returned number. Expected column widths are worked out from the list's
 * own font at run time, so they hold whichever font the machine has. The list test runs in
 * sequence: each step starts from the sizes the previous one left.
 */
#include "app/GlobalsLayout.h"
#include "app/UITools.h"
#include "framework/Seams.h"
#include "DialogRecorder.h"

#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(UIToolsTest, ButtonCaptionRules)
{
    struct Row {
        const char *action, *cancel, *alternate;
        const char *shownAction, *shownCancel, *shownAlternate;
    };
    const Row rows[] = {
        {"Erase", "Keep", "Later", "Erase", "Keep", "Later"},
        {".", ".", ".", "OK", "Cancel", "Don't Save"}, // one character: default caption
        {"", "", "", "OK", "", ""},                     // empty: hidden (the action button always shows)
        {"*", "", "X", "OK", "", "Don't Save"},
    };
    for (const Row& row : rows) {
        // A fresh recorder per row keeps index 0 the request of this row; the size check must stop
        // the test before that index is used.
        DialogRecorder shown;
        UITools::ShowMessageDialog(nullptr, "note", row.action, row.cancel, row.alternate, "m", "e", false);
        ASSERT_EQ(shown.shown.size(), 1u);
        EXPECT_EQ(shown.shown[0].actionCaption, row.shownAction);
        EXPECT_EQ(shown.shown[0].cancelCaption, row.shownCancel);
        EXPECT_EQ(shown.shown[0].alternateCaption, row.shownAlternate);
    }
}

TEST(UIToolsTest, IconsAnswersSheetsAndBeep)
{
    // Icon names match whatever their case and are recorded in lower case; "caution" comes out as
    // an empty icon name.
    const std::pair<const char*, const char*> icons[] = {{"ASK", "ask"}, {"Note", "note"}, {"stop", "stop"}, {"caution", ""}};
    for (const auto& [given, shownIcon] : icons) {
        DialogRecorder shown;
        UITools::ShowMessageDialog(nullptr, given, ".", "", "", "m", "e", false);
        EXPECT_EQ(shown.shown.at(0).icon, shownIcon) << given;
    }
    const std::pair<Seams::DialogAnswer::Button, int> answers[] = {
        {Seams::DialogAnswer::Button::Action, 1}, {Seams::DialogAnswer::Button::Cancel, 2}, {Seams::DialogAnswer::Button::Alternate, 3}};
    for (const auto& [button, result] : answers) {
        DialogRecorder shown;
        shown.answer = button;
        EXPECT_EQ(UITools::ShowMessageDialog(nullptr, "ask", ".", ".", ".", "m", "e", false), result);
        EXPECT_FALSE(shown.shown[0].sheet);
    }

    DialogRecorder shown;
    QWidget parent;
    // The dialog is given this inner field, not the window, so the checks below also cover the
    // step from a widget to its top-level window, which starts hidden.
    QLineEdit inside(&parent);
    // The count runs on across dialogs, so only differences from this value mean anything.
    int beeps = Seams::BeepCount();
    UITools::ShowMessageDialog(&inside, "ask", ".", ".", "", "<b>message</b>", "explanation", true);
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
    EXPECT_TRUE(parent.isVisible()); // the parent window is shown first
    EXPECT_TRUE(shown.shown[0].sheet);
    EXPECT_EQ(shown.shown[0].message, "<b>message</b>");

    UITools::ShowMsg(&parent, "Done", "All blocks were read.");
    // The recorder still holds the first dialog at index 0. ShowMsg must not beep, so the count
    // stays one above its start.
    const Seams::DialogRequest& msg = shown.shown.at(1);
    EXPECT_EQ(msg.icon, "note");
    EXPECT_EQ(msg.actionCaption, "OK");
    EXPECT_EQ(msg.cancelCaption, "");
    EXPECT_EQ(msg.alternateCaption, "");
    EXPECT_EQ(Seams::BeepCount(), beeps + 1);
}

TEST(UIToolsTest, ListColumnsFollowTheWidestTextAndTheWindowFollowsTheRows)
{
    QWidget window;
    window.resize(400, 300);
    window.setMinimumWidth(150);
    QTreeWidget list(&window);
    list.setGeometry(0, 0, 200, 100);
    list.setHeaderLabels({"Name", "Size"});
    const QFontMetricsF metrics(list.font());
    // Advances are fractional; rounding up gives the whole pixels a column needs to avoid clipping
    // its text.
    auto textWidth = [&](const char* text) { return int(std::ceil(metrics.horizontalAdvance(text))); };

    // No rows: the headings decide, each at least 12 pixels.
    UITools::AdjustListboxColumnWidths(&list, false, false, nullptr, false);
    EXPECT_EQ(list.columnWidth(0), textWidth("Name") + 12);
    // An empty list is measured as if it had one row.
    EXPECT_EQ(UITools::ListBoxHeight(&list, 0), UITools::ListBoxHeight(&list, 1));

    new QTreeWidgetItem(&list, QStringList{"a much longer name than the heading", "1"});
    new QTreeWidgetItem(&list, QStringList{"b", "22 GB"});
    // The callback adds extra width per cell: row 0 asks for 5 pixels, so its long name needs text
    // + 12 + 5.
    UITools::AdjustListboxColumnWidths(&list, true, false, [](int row, int) { return row == 0 ? 5 : 0; }, false);
    EXPECT_EQ(list.columnWidth(0), textWidth("a much longer name than the heading") + 12 + 5);
    // The window grows by what the columns and the list's frame need beyond the list's width.
    int total = list.columnWidth(0) + list.columnWidth(1) + 2 * list.frameWidth();
    // With a total of 260, for example, the 200 pixel list lacks 60, and the window goes from 400
    // to 460.
    EXPECT_EQ(window.width(), 400 + total - 200);

    // Already wide enough: nothing changes.
    list.setColumnWidth(0, 900);
    UITools::AdjustListboxColumnWidths(&list, true, false, nullptr, true);
    EXPECT_EQ(list.columnWidth(0), 900);

    int before = window.height();
    int wanted = UITools::ListBoxHeight(&list, 2);
    // Each further row must add the same height.
    EXPECT_EQ(UITools::ListBoxHeight(&list, 3) - wanted, UITools::ListBoxHeight(&list, 2) - UITools::ListBoxHeight(&list, 1));
    UITools::AdjustWindowToListboxHeight(&list);
    // For a list 100 pixels high, a wanted height of 60 would take 40 off the window.
    EXPECT_EQ(window.height(), before + wanted - list.height());
}

// Proportional widths are shares of the list's width: they follow when the list grows.
TEST(UIToolsTest, ProportionalColumnsKeepTheirSharesWhenTheListGrows)
{
    QTreeWidget list;
    list.setHeaderLabels({"Name", "Size", "Kind"});
    new QTreeWidgetItem(&list, QStringList{"a rather long name", "1", "x"});
    list.resize(200, 100);
    // Qt holds back resize events for a hidden widget, so the list is shown before its viewport
    // width is used.
    list.show();
    UITools::AdjustListboxColumnWidths(&list, false, true, nullptr, false);
    const double share = double(list.columnWidth(0)) / list.viewport()->width();
    list.resize(800, 100);
    // The list becomes four times as wide, so more than double is a loose bound that fixed widths
    // would still fail; the next check allows for rounding to whole pixels.
    EXPECT_GT(list.columnWidth(0), 2 * int(share * 200));
    EXPECT_NEAR(double(list.columnWidth(0)) / list.viewport()->width(), share, 0.01);
}

TEST(GlobalsLayoutTest, ShortPushButtonsGrowToTwentyPixelsAroundTheirCentre)
{
    QWidget window;
    struct Row {
        int height, top, newHeight, newTop;
    };
    // Half the growth goes above the button, rounded down: 16 grows by 4 and moves up 2, while 17
    // grows by 3 and moves up only 1. Heights of 20 or more stay as they are.
    const Row rows[] = {{18, 100, 20, 99}, {17, 100, 20, 99}, {16, 100, 20, 98}, {20, 100, 20, 100}, {22, 100, 22, 100}};
    std::vector<QPushButton*> buttons;
    for (const Row& r : rows) {
        buttons.push_back(new QPushButton("b", &window));
        buttons.back()->setGeometry(10, r.top, 80, r.height);
    }
    QLabel label("short", &window);
    label.setGeometry(0, 0, 50, 10);
    Globals::AdjustControls(&window);
    for (size_t i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(buttons[i]->height(), rows[i].newHeight) << i;
        EXPECT_EQ(buttons[i]->y(), rows[i].newTop) << i;
    }
    // Only push buttons are stretched; a label of 10 pixels keeps its height.
    EXPECT_EQ(label.height(), 10);
}

TEST(GlobalsLayoutTest, TextControlsGetAMonospacedFont)
{
    QWidget window;
    QLineEdit field(&window);
    QFont missing("NoSuchFontFamilyAnywhere", 13);
    field.setFont(missing);
    Globals::SetMonoSpacedFont(&window, &field);
    // QFontInfo describes the font really used, not the one requested, so this fails if the chosen
    // family does not resolve to a fixed pitch font.
    EXPECT_TRUE(QFontInfo(field.font()).fixedPitch());
    EXPECT_EQ(field.font().pointSize(), 13);

    QTextEdit area(&window);
    QFont mono(Globals::FirstMonoSpacedFamily(), 9);
    area.setFont(mono);
    Globals::SetMonoSpacedFont(&window, &area);
    EXPECT_EQ(area.font().family(), mono.family()); // kept
    EXPECT_EQ(area.font().pointSize(), 9);

    // A button is not a text control, so its font must come through unchanged.
    QPushButton button("x", &window);
    QFont before = button.font();
    Globals::SetMonoSpacedFont(&window, &button);
    EXPECT_EQ(button.font(), before);
}

} // namespace
