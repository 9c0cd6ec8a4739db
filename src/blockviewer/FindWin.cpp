/*
 * Runs one modal request for a search. The fields are filled from the caller's search or the last
 * values, and the dialog is shown until it is cancelled or its entries make a valid search. At
 * each dismissal the entries go first into the shared last-values record; validated then clones
 * that record and adds the bytes and offset to look for. The buttons just set or leave the ok flag
 * and hide the dialog, which ends exec, and EnterSearch decides what follows. A dialog object
 * serves a single request, as EnterSearch unregisters it and has it deleted at the end.
 */
#include "blockviewer/FindWin.h"

#include "core/Globals.h"
#include "app/UITools.h"
#include "framework/Seams.h"
#include "hexedit/HexEditCanvasStatics.h"
#include "core/FindParams.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>

#include <charconv>
#include <limits>
#include <optional>

namespace {

// A guarded pointer empties itself when the dialog is destroyed, so Shared then makes a new dialog
// instead of returning a dead one.
QPointer<FindWin>& Current()
{
    static QPointer<FindWin> current;
    return current;
}

std::shared_ptr<FindParams>& LastValuesStore()
{
    static std::shared_ptr<FindParams> values;
    return values;
}

// The offset field as a number, by the prefix and suffix rules of the program's number fields
// ("$", "0x", "h" hexadecimal; "d" decimal; else decimal). None when the text is no number; a
// number beyond 64 bits reads as the largest one, which no block holds.
std::optional<int64_t> ReadOffset(const std::string& text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::nullopt;
    std::string s = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
    int base = 10;
    auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
    // The prefixes are tested before the suffixes because d is also a hex digit: "0x1d" is 29,
    // while "1d" is decimal 1. "$1F0", "0x1F0" and "1F0h" all give 496.
    if (s[0] == '$') {
        base = 16;
        s.erase(0, 1);
    } else if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
        base = 16;
        s.erase(0, 2);
    } else if (lower(s.back()) == 'h') {
        base = 16;
        s.pop_back();
    } else if (lower(s.back()) == 'd') {
        s.pop_back();
    }
    bool negative = base == 10 && !s.empty() && s[0] == '-';
    if (negative)
        s.erase(0, 1);
    // A lone "$", "0x", "h" or "-" has nothing left by now and counts as no number.
    if (s.empty())
        return std::nullopt;
    int64_t value = 0;
    auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // from_chars stops at the first character that is no digit of the base, so anything left over,
    // as in "12x", makes the whole text no number. On overflow it still runs past all the digits
    // but leaves value untouched, which is why the range error is handled separately below.
    if (end != s.data() + s.size())
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
        value = std::numeric_limits<int64_t>::max();
    return negative ? -value : value;
}

QLabel* Text(QWidget* parent, const char* text, int left, int top, int width, int height, Qt::Alignment align)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(align | Qt::AlignVCenter);
    label->setGeometry(left, top, width, height);
    return label;
}

template <typename Control>
Control* Place(Control* control, int left, int top, int width, int height)
{
    control->setGeometry(left, top, width, height);
    return control;
}

} // namespace

FindWin* FindWin::Shared()
{
    if (!Current())
        Current() = new FindWin;
    return Current();
}

std::shared_ptr<const FindParams> FindWin::LastValues()
{
    // This is the live record, not a copy, so a caller that holds on to it sees a later dismissal
    // change it.
    return LastValuesStore();
}

void FindWin::ForgetLastValues()
{
    LastValuesStore() = nullptr;
}

FindWin::FindWin()
{
    setWindowTitle("Find");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setModal(true);
    setFixedSize(371, 206);
    CreateControls();
}

void FindWin::CreateControls()
{
    Text(this, "Find:", 20, 14, 49, 20, Qt::AlignRight);
    findEdit = Place(new QLineEdit(this), 81, 12, 270, 22);
    asHexRadio = Place(new QRadioButton("&Hex", this), 81, 39, 58, 20);
    asTextRadio = Place(new QRadioButton("&Text", this), 149, 39, 58, 20);
    auto* group = new QButtonGroup(this);
    group->addButton(asHexRadio);
    group->addButton(asTextRadio);
    caseSenseChk = Place(new QCheckBox("&Case sensitive", this), 211, 39, 127, 20);
    useOfsChk = Place(new QCheckBox("At &Offset in block:", this), 81, 71, 142, 20);
    offsEdit = Place(new QLineEdit(this), 227, 70, 86, 22);
    cancelBut = Place(new QPushButton("&Cancel", this), 179, 172, 80, 20);
    findBut = Place(new QPushButton("&Find", this), 271, 172, 80, 20);
    findBut->setDefault(true);
    autoRptChk = Place(new QCheckBox("Auto &Repeat (hold Alt key to stop)", this), 81, 103, 270, 20);
    reverseChk = Place(new QCheckBox("Scan backwards", this), 81, 135, 270, 20);
    ofsInfo = Text(this, "", 319, 70, 41, 20, Qt::AlignLeft);

    setTabOrder(findEdit, asHexRadio);
    setTabOrder(asHexRadio, asTextRadio);
    setTabOrder(asTextRadio, caseSenseChk);
    setTabOrder(caseSenseChk, useOfsChk);
    setTabOrder(useOfsChk, offsEdit);
    setTabOrder(offsEdit, cancelBut);
    setTabOrder(cancelBut, findBut);
    setTabOrder(findBut, autoRptChk);
    setTabOrder(autoRptChk, reverseChk);

    // clicked, unlike toggled, does not fire for setChecked, so EnterSearch can set the radio
    // buttons without switchView converting text that is already in the right form.
    connect(asHexRadio, &QRadioButton::clicked, this, [this] { switchView(true); });
    connect(asTextRadio, &QRadioButton::clicked, this, [this] { switchView(false); });
    for (QCheckBox* box : {useOfsChk, autoRptChk, reverseChk})
        connect(box, &QCheckBox::clicked, this, [this] { updateControlState(); });
    connect(cancelBut, &QPushButton::clicked, this, [this] { hide(); });
    connect(findBut, &QPushButton::clicked, this, [this] {
        ok = true;
        hide();
    });
}

bool FindWin::EnterSearch(int32_t blockSize, std::shared_ptr<FindParams>& params, QWidget* over)
{
    std::shared_ptr<FindParams>& last = LastValuesStore();
    if (!last) {
        last = std::make_shared<FindParams>();
        last->caseMatters = true;
    }
    if (!params)
        params = last->Clone();

    asHexRadio->setChecked(params->enterAsHex);
    asTextRadio->setChecked(!params->enterAsHex);
    useOfsChk->setChecked(params->enterUseOfs);
    caseSenseChk->setChecked(params->caseMatters);
    autoRptChk->setChecked(params->autoRepeat);
    reverseChk->setChecked(params->reverseScan);
    findEdit->setText(QString::fromStdString(params->enteredText));
    ofsInfo->setText("(dec)");
    // A search without a fixed offset holds -1 in atOffset, so 0 is shown in its place.
    offsEdit->setText(QString::fromStdString(Globals::IntStr(params->enterUseOfs ? params->atOffset : 0)));
    updateControlState();
    findEdit->setFocus(Qt::OtherFocusReason);
    findEdit->selectAll();
    if (over) {
        const QRect frame = over->window()->frameGeometry();
        move(frame.center().x() - width() / 2, frame.top() + 40);
    }

    for (;;) {
        // Reset on every round, so that a dismissal by other means than Find reads as cancelled
        // even after an earlier Find was refused.
        ok = false;
        exec();
        last->enterAsHex = asHexRadio->isChecked();
        last->enterUseOfs = useOfsChk->isChecked();
        last->caseMatters = caseSenseChk->isChecked();
        last->enteredText = findEdit->text().toStdString();
        // Only a number that the field can hold again is remembered.
        const std::optional<int64_t> offset = ReadOffset(offsEdit->text().toStdString());
        // For example, "5000000000" lies beyond 32 bits and is remembered as 0, as is text that is
        // no number.
        last->atOffset = offset && *offset >= std::numeric_limits<int32_t>::min() &&
                                 *offset <= std::numeric_limits<int32_t>::max()
                             ? int32_t(*offset)
                             : 0;
        last->autoRepeat = autoRptChk->isChecked();
        last->reverseScan = reverseChk->isChecked();
        if (!ok)
            break;
        // This must follow the copying above, because validated starts from the last values. When
        // it returns nothing, the loop shows the same dialog again with its fields untouched.
        if (std::shared_ptr<FindParams> search = validated(blockSize)) {
            params = search;
            break;
        }
    }
    // close runs closeEvent, which clears ok, so the answer is saved first. Current is emptied so
    // that the next Shared call makes a new dialog while this one awaits its deletion.
    const bool confirmed = ok;
    Current() = nullptr;
    close();
    deleteLater();
    return confirmed;
}

std::shared_ptr<FindParams> FindWin::validated(int32_t blockSize)
{
    // A clone, so that the bytes and the offset set below do not reach the last values.
    std::shared_ptr<FindParams> search = LastValuesStore()->Clone();
    const std::string text = findEdit->text().toStdString();
    if (asHexRadio->isChecked()) {
        search->dataToFind = HexEditCanvasStatics::ConvertTextToBinary(text);
        if (search->dataToFind.empty()) {
            refuse("Input error: Invalid hex string");
            return nullptr;
        }
    } else {
        // The text as the hex view's text column shows bytes: one Latin-1 character per byte.
        const std::optional<std::string> bytes = HexEditCanvasStatics::Latin1Bytes(findEdit->text());
        if (bytes && bytes->empty()) {
            refuse("Input error: Search is empty");
            return nullptr;
        }
        if (!bytes) {
            refuse("Input error: The text holds characters that no byte shows");
            return nullptr;
        }
        search->dataToFind = *bytes;
    }
    search->atOffset = -1;
    if (useOfsChk->isChecked()) {
        // The offset is taken as typed: no wrapping to 32 bits, and no number read out of text
        // that is none.
        const std::optional<int64_t> offset = ReadOffset(offsEdit->text().toStdString());
        if (!offset) {
            refuse("Input error: Offset is not a number");
            return nullptr;
        }
        // The whole pattern must fit in the block: with a 512-byte block and 4 search bytes, 508
        // is the last offset taken and 509 is refused. A pattern longer than the block makes the
        // limit negative, so every offset is refused. The casts keep the subtraction signed,
        // without which that limit would wrap to a huge number.
        if (*offset < 0 || *offset > int64_t(blockSize) - int64_t(search->dataToFind.size())) {
            refuse("Input error: Offset out of range");
            return nullptr;
        }
        search->atOffset = int32_t(*offset);
    }
    return search;
}

void FindWin::refuse(const char* message)
{
    Seams::Beep();
    UITools::ShowMsg(this, message, "");
}

void FindWin::switchView(bool toHex)
{
    // Both ways in the text column's encoding, so that every byte comes back as it went.
    const QString text = findEdit->text();
    // Text that cannot be converted stays as it is although the radio button has already changed;
    // validated judges it by the new mode when Find is pressed.
    if (!text.isEmpty()) {
        if (toHex) {
            if (const std::optional<std::string> bytes = HexEditCanvasStatics::Latin1Bytes(text))
                findEdit->setText(QString::fromStdString(HexEditCanvasStatics::DataToHex(*bytes)));
        } else {
            const std::string bytes = HexEditCanvasStatics::ConvertTextToBinary(text.toStdString());
            if (!bytes.empty())
                findEdit->setText(HexEditCanvasStatics::Latin1Text(bytes));
        }
    }
    updateControlState();
}

void FindWin::updateControlState()
{
    // The box keeps its tick while disabled, and EnterSearch records it all the same.
    caseSenseChk->setEnabled(asTextRadio->isChecked());
    offsEdit->setEnabled(useOfsChk->isChecked());
}

void FindWin::closeEvent(QCloseEvent* event)
{
    // The close box counts as Cancel.
    ok = false;
    QDialog::closeEvent(event);
}

void FindWin::reject()
{
    // The cancel key, like the Cancel button.
    hide();
}
