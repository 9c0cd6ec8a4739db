/*
 * Lets the user pick the partition that a fixed boot loader will start. The constructor builds the
 * window once; Choose fills the list from a map, runs the dialog modally and returns a 0-based
 * index into the map's parts, or -1. The buttons and Escape pass their outcome to Choose through
 * mAccepted.
 */
#include "partitions/window/ChoosePartDlg.h"

#include "core/Globals.h"
#include "framework/Thread.h"
#include "partitions/DiskPartitions.h"
#include "partitions/PartitionDesc.h"

#include <QComboBox>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

namespace {

const char* const kExplanation =
    "This operation will install a custom-made boot loader:\n"
    "* Does not look for an \"active\" partition - instead, you choose a partition right now and this remains fixed.\n"
    "* If you should move the partition, you need to re-install this loader.\n"
    "* Works only with modern LBA-capable PC BIOS\n"
    "* Works with MBR and GPT partition schemes";

} // namespace

ChoosePartDlg::ChoosePartDlg(QWidget* parent)
    : QDialog(parent)
{
    Layout();
    CreateControls();
}

void ChoosePartDlg::Layout()
{
    setWindowTitle("Choose Partition");
    // Of the title bar's parts only the title is asked for, which leaves out the close button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(600, 216);
}

void ChoosePartDlg::CreateControls()
{
    StaticText1 = new QLabel(kExplanation, this);
    StaticText1->setGeometry(112, 14, 468, 107);
    StaticText1->setTextFormat(Qt::PlainText);
    StaticText1->setWordWrap(true);
    StaticText1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    StaticText2 = new QLabel("Choose boot partition:", this);
    StaticText2->setGeometry(112, 133, 154, 20);

    partPop = new QComboBox(this);
    partPop->setGeometry(278, 132, 302, 20);

    okBut = new QPushButton("Install", this);
    okBut->setGeometry(479, 176, 101, 20);
    okBut->setDefault(true);
    okBut->setAutoDefault(true);
    connect(okBut, &QPushButton::clicked, this, [this] { okBut_Action(); });

    cancelBut = new QPushButton("Cancel", this);
    cancelBut->setGeometry(366, 176, 101, 20);
    // Keeps Cancel from becoming the default button when it has the focus, so Enter still means
    // Install.
    cancelBut->setAutoDefault(false);
    connect(cancelBut, &QPushButton::clicked, this, [this] { cancelBut_Action(); });
    // Escape rejects the dialog, which is Cancel.
    connect(this, &QDialog::rejected, this, [this] { mAccepted = false; });

    setTabOrder(partPop, okBut);
    setTabOrder(okBut, cancelBut);
}

void ChoosePartDlg::paintEvent(QPaintEvent* event)
{
    QDialog::paintEvent(event);
    QPainter painter(this);
    // The icon fills the left margin, which the labels leave free by starting at x = 112.
    painter.drawPixmap(13, 13, style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this).pixmap(64, 64));
}

void ChoosePartDlg::okBut_Action()
{
    mAccepted = true;
    accept();
}

void ChoosePartDlg::cancelBut_Action()
{
    mAccepted = false;
    reject();
}

int32_t ChoosePartDlg::Choose(const DiskPartitions& map)
{
    partPop->clear();
    // Each part gets one row in map order, so the row's index is also the index into parts;
    // skipping or sorting rows would make Choose return the wrong partition. The label counts from
    // 1, so index 0 reads "#1".
    for (size_t i = 0; i < map.parts.size(); ++i) {
        const PartitionDesc& entry = *map.parts[i];
        std::string row = "#" + Globals::IntStr(int64_t(i) + 1) + " - LBA: " + Globals::IntStr(entry.startBlk);
        // Nothing is probed here; the flag tells what the entry's last analysis found.
        if (entry.hasBootSignature)
            row += " (appears bootable)";
        partPop->addItem(QString::fromStdString(row));
        Thread::YieldNow();
    }
    // An active index outside the list leaves no row selected.
    partPop->setCurrentIndex(map.mActivePartIdx >= 0 && map.mActivePartIdx < partPop->count() ? map.mActivePartIdx : -1);
    mAccepted = false;
    setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    // exec() runs its own event loop, in which the parent may delete this dialog. After that, even
    // reading mAccepted would touch freed memory, so the guard is a local variable.
    QPointer<ChoosePartDlg> self(this);
    exec();
    if (!self) // gone with its window (the program quits)
        return -1;
    // Install with no row selected also gives -1, the same result as Cancel.
    const int32_t result = mAccepted ? int32_t(partPop->currentIndex()) : -1;
    close();
    return result;
}
