/*
 * Keeps two digit-only fields, a start and a count, in step with a BlockRangeChoice built for one
 * container. Setting up a range creates the rules and fills the fields; after that a text change
 * or a focus change runs a validation pass, which reads both fields and the subclass's size text,
 * writes back corrected texts, shows the amount and signals whether the range is acceptable.
 * Writing a field raises the same signal that starts a pass, so one flag for the setup and one for
 * the pass keep the work from nesting.
 */
#include "operations/window/BlockRangePanel.h"

#include "core/Globals.h"
#include "framework/Seams.h"
#include "model/Container.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

namespace {

QLabel* Label(QWidget* parent, const char* text, int left, int top, int width, bool small)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setGeometry(left, top, width, 20);
    if (small) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    } else {
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    return label;
}

// Twelve decimal places, as the fields' mask allows.
QLineEdit* NumberField(QWidget* parent, int top)
{
    auto* field = new QLineEdit(parent);
    field->setGeometry(118, top, 80, 22);
    // An empty field passes the pattern as well, and the longest entry, 999999999999, fits easily
    // in 64 bits.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression("\\d{0,12}"), field));
    return field;
}

} // namespace

BlockRangePanel::BlockRangePanel(QWidget* parent, int width, int height, int startTop, int lenTop)
    : QWidget(parent)
{
    resize(width, height);
    Label(this, "Start Block:", 6, startTop + 1, 100, false);
    startEdit = NumberField(this, startTop);
    Label(this, "Block Count:", 6, lenTop + 1, 100, false);
    lenEdit = NumberField(this, lenTop);
    startBlkSizeTxt = Label(this, origStartBlkSizeTxt.c_str(), 210, startTop + 1, 119, true);
    amountTxt = Label(this, origAmountTxt.c_str(), 210, lenTop + 1, 119, true);
    for (QLineEdit* field : {startEdit, lenEdit}) {
        // The signal also comes when code sets the text, so a correction made by updateControls
        // calls it again; validating turns that call away.
        connect(field, &QLineEdit::textChanged, this, [this] { updateControls(); });
        field->installEventFilter(this);
    }
}

bool BlockRangePanel::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn && (watched == startEdit || watched == lenEdit))
        updateControls();
    return QWidget::eventFilter(watched, event);
}

BlockRangeChoice::Field BlockRangePanel::focused() const
{
    // The control that holds the window's keyboard focus, whether or not the window is active.
    const QWidget* f = window()->focusWidget();
    if (f == startEdit)
        return BlockRangeChoice::Field::Start;
    if (f == lenEdit)
        return BlockRangeChoice::Field::Count;
    return focusedExtra();
}

void BlockRangePanel::setupRange(const std::shared_ptr<Container>& target, int64_t startBlock, bool acceptFullRange,
                                 const std::shared_ptr<Container>& device)
{
    mDev = device ? device : target;
    const int64_t blockSize = mDev->BlockSize();
    const int64_t totalBytes = mDev->BlockCount() * blockSize;
    // -1 stands for no bound: only a separate device is limited to the target's size in bytes.
    const int64_t maxBytes = device ? target->BlockCount() * target->BlockSize() : -1;
    // Directly on its disk the container ends where the disk does, and a read stops there; so does
    // a target directly on its disk, whose last bytes the run may take in a block of their own.
    rules.emplace(totalBytes, blockSize, maxBytes, acceptFullRange, !mDev->Parent(), device && !target->Parent());
    // Without the flag, setting the start would validate it at once against the count left from
    // before.
    settingUp = true;
    startEdit->setText(QString::fromStdString(Globals::IntStr(startBlock)));
    // At least 1, since the size divides below. For example, 1000 blocks of 512 bytes are 512000
    // bytes, which at a size of 4096 give a count of 125.
    const int64_t size = std::max<int64_t>(BlockRangeChoice::SizeOf(sizeText()), 1);
    const int64_t count = maxBytes >= 0 && maxBytes < totalBytes ? rules->BoundBlocks(size) : totalBytes / size;
    lenEdit->setText(QString::fromStdString(Globals::IntStr(count)));
    startEdit->setFocus();
    startEdit->selectAll();
    settingUp = false;
    updateControls();
}

void BlockRangePanel::updateControls()
{
    if (settingUp || validating || !rules)
        return;
    validating = true;
    BlockRangeChoice::Texts texts{startEdit->text().toStdString(), lenEdit->text().toStdString(), sizeText()};
    // Validate may rewrite the texts it is given, so the fields are compared with them afterwards;
    // an unchanged field is left alone, as setText would move its cursor.
    outcome = rules->Validate(texts, focused());
    if (startEdit->text().toStdString() != texts.start)
        startEdit->setText(QString::fromStdString(texts.start));
    if (lenEdit->text().toStdString() != texts.count)
        lenEdit->setText(QString::fromStdString(texts.count));
    amountTxt->setText(QString::fromStdString(origAmountTxt + (outcome.blockSize > 0 ? Globals::SizeStr(outcome.amount, false) : "")));
    validating = false;
    emit UpdateControls(outcome.acceptable);
    // validating is already cleared here, so the second pass, made with the focus on the start
    // field, runs in full and replaces outcome.
    if (outcome.refill) {
        Seams::Beep();
        startEdit->setFocus();
        startEdit->selectAll();
        updateControls();
    }
}
