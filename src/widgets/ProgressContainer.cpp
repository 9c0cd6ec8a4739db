#include "widgets/ProgressContainer.h"

#include "core/Globals.h"
#include "app/UITools.h"
#include "framework/Seams.h"
#include "framework/Thread.h"
#include "widgets/UIToolsGeometry.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

struct ProgressContainer::Shared {
    bool closing = false;
    bool stopped = false;
};

namespace {

constexpr int kMargin = 20;
constexpr int kRedrawMs = 200;
constexpr int64_t kSampleGapUs = 50000;
constexpr int64_t kSampleWindowUs = 5000000;
constexpr double kEstimateAfterSeconds = 2;
constexpr double kMegabyte = 1048576;

// The integer digits of the rounded value; 0 reads "0".
std::string Digits(double value)
{
    if (!std::isfinite(value))
        return "";
    value = std::round(value) + 0.0; // no "-0"
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// At least one digit before the point and exactly two rounded decimals ("0.17", not ".17").
std::string TwoDecimals(double value)
{
    if (!std::isfinite(value))
        return "";
    double cents = std::round(std::fabs(value) * 100);
    std::string sign = value < 0 && cents > 0 ? "-" : "";
    double whole = std::floor(cents / 100);
    int rest = int(cents - whole * 100);
    char decimals[8];
    std::snprintf(decimals, sizeof decimals, ".%02d", rest);
    return sign + Digits(whole) + decimals;
}

// The worker's view of a control: it outlives the control and answers like a closed display then.
class Sink : public ProgressReports {
public:
    Sink(ProgressContainer* control, std::shared_ptr<void> keepAlive, const bool* closing, const bool* stopped)
        : control_(control), keepAlive_(std::move(keepAlive)), closing_(closing), stopped_(stopped) {}

    bool IsClosing() override { return !control_ || *closing_; }
    bool SetProgress(double total, double done, int32_t unitSize, int64_t blockNumber, bool finished,
                     const std::string& message, bool force) override
    {
        if (!control_)
            return false;
        return control_->SetProgress(total, done, unitSize, blockNumber, finished, message, force);
    }
    bool WasStopped() override { return *stopped_; }

private:
    QPointer<ProgressContainer> control_;
    std::shared_ptr<void> keepAlive_; // owns the flags the two pointers below point into
    const bool* closing_;
    const bool* stopped_;
};

} // namespace

ProgressContainer::ProgressContainer(QWidget* parent)
    : QWidget(parent)
    , shared_(std::make_shared<Shared>())
{
    setObjectName("content");
    resize(387, 66);
    setFocusPolicy(Qt::NoFocus);

    // The bar and the detail line keep their margins, the button its distance from the right edge.
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setGeometry(kMargin, 19, 245, 20);
    UITools::SetLocks(ProgressBar1, {true, true, true, false});
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->hide();

    cancelBut = new QPushButton("Abort", this);
    cancelBut->setObjectName("cancelBut");
    cancelBut->setGeometry(287, 18, 80, 20);
    UITools::SetLocks(cancelBut, {false, true, true, false});
    cancelBut->setAutoDefault(false);
    connect(cancelBut, &QPushButton::clicked, this, &ProgressContainer::cancelBut_Action);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(kRedrawMs);
    connect(Timer1, &QTimer::timeout, this, &ProgressContainer::Timer1_Action);

    detailTxt = new QLabel(this);
    detailTxt->setObjectName("detailTxt");
    detailTxt->setTextFormat(Qt::PlainText);
    detailTxt->setGeometry(kMargin, 43, 347, 16);
    UITools::SetLocks(detailTxt, {true, true, true, false});
    QFont small = detailTxt->font();
    small.setPointSize(10);
    detailTxt->setFont(small);
}

ProgressContainer::~ProgressContainer()
{
    shared_->closing = true;
}

std::shared_ptr<ProgressReports> ProgressContainer::Reports()
{
    return std::make_shared<Sink>(this, shared_, &shared_->closing, &shared_->stopped);
}

bool ProgressContainer::IsClosing()
{
    return shared_->closing || !detailTxt;
}

bool ProgressContainer::WasStopped()
{
    return shared_->stopped;
}

void ProgressContainer::Setup(bool cancelKey, bool cancelVisible)
{
    delete cancelKey_;
    cancelKey_ = nullptr;
    if (cancelKey) {
        cancelKey_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        cancelKey_->setContext(Qt::WindowShortcut);
        connect(cancelKey_, &QShortcut::activated, cancelBut, &QPushButton::click);
    }
    cancelBut->setVisible(cancelVisible);
    if (!cancelVisible)
        ProgressBar1->resize(width() - 2 * ProgressBar1->x(), ProgressBar1->height());
    progressSet = false;
    estimation.clear();
}

bool ProgressContainer::SetProgress(double totalUnits, double done, int32_t bytesPerUnit, int64_t blockNumber,
                                    bool finished, const std::string& message, bool force)
{
    const std::string lastMessage = std::move(mMsg);
    mMsg.clear();
    if (IsClosing())
        return false;
    if (!progressSet) {
        progressSet = true;
        Timer1->start();
    }
    total = totalUnits;
    now = done;
    unitSize = bytesPerUnit;
    mCurrBlkNum = blockNumber;

    int64_t t = Seams::Microseconds();
    if (t - lastAddedInterval > kSampleGapUs) {
        prevIntervals.emplace_back(t, done);
        lastAddedInterval = t;
    }

    if (shared_->stopped)
        finished = true;
    if (finished) {
        shared_->closing = true;
        Timer1->stop();
        QPointer<ProgressContainer> self(this);
        if (!message.empty()) {
            // Under its end note the window shows where the work ended, not the last report the
            // redraw pace let through.
            if (bytesPerUnit > 0) {
                detailTxt->setText(QString::fromStdString(
                    DetailLine(blockNumber, done, totalUnits, bytesPerUnit, lastMessage, "")));
                updateBar();
            }
            Seams::Beep();
            UITools::ShowMsg(this, message, "");
        }
        if (self)
            raiseEvent(&ProgressContainer::CloseSelf);
        return false;
    }
    if (!message.empty() || force) {
        mMsg = message;
        // A message is drawn at once only when nothing was drawn for a redraw period: a scan of a
        // failing disk carries its count of read errors in every report, one per block, and the
        // timer shows the latest soon enough.
        if (!force && t - lastDrawnUs_ < kRedrawMs * 1000)
            return true;
        QPointer<ProgressContainer> self(this);
        mayWaitInShow_ = Thread::OnMainContext();
        showProgress();
        if (self)
            mayWaitInShow_ = false;
    }
    return true;
}

void ProgressContainer::Event_Close()
{
    shared_->closing = true;
    Timer1->stop();
}

void ProgressContainer::StopByClose()
{
    if (!IsClosing())
        doStop();
}

std::string ProgressContainer::DetailLine(int64_t blockNumber, double done, double totalUnits, int32_t bytesPerUnit,
                                          const std::string& message, const std::string& estimate)
{
    if (bytesPerUnit <= 0)
        return "";
    double k = Globals::K_Unit;
    double unitsPerGB = k * k * k / bytesPerUnit;
    std::string line;
    if (blockNumber >= 0)
        line = "Block " + Digits(double(blockNumber)) + " - ";
    line += TwoDecimals(done / unitsPerGB) + " / " + TwoDecimals(totalUnits / unitsPerGB) + " GB";
    if (!message.empty())
        line += " (" + message + ")";
    // The separator only stands before an estimate: no dash dangles at the end of the line.
    return estimate.empty() ? line : line + " - " + estimate;
}

std::string ProgressContainer::Estimation(double remaining, double rate, int32_t bytesPerUnit)
{
    if (!(remaining > 0 && rate > 0))
        return "";
    return Digits(std::ceil(remaining / rate / 60)) + "' (" + Globals::IntStr(rate * bytesPerUnit / kMegabyte) +
           " MB/s)";
}

void ProgressContainer::cancelBut_Action()
{
    doStop();
}

void ProgressContainer::Timer1_Action()
{
    showProgress();
}

void ProgressContainer::doStop()
{
    shared_->stopped = true;
}

void ProgressContainer::showProgress()
{
    if (IsClosing())
        return;
    lastDrawnUs_ = Seams::Microseconds();
    if (prevIntervals.size() >= 2) {
        auto [t0, d0] = prevIntervals.front();
        auto [t1, d1] = prevIntervals.back();
        double span = double(t1 - t0) / 1e6;
        if (span > kEstimateAfterSeconds) {
            std::string estimate = Estimation(total - d1, (d1 - d0) / span, unitSize);
            if (!estimate.empty())
                estimation = estimate;
        }
        QPointer<ProgressContainer> self(this);
        while (prevIntervals.size() >= 2 && t1 - prevIntervals.front().first > kSampleWindowUs) {
            prevIntervals.pop_front();
            Thread::YieldNow();
            if (!self)
                return;
        }
    }
    if (IsClosing())
        return;
    if (unitSize > 0)
        detailTxt->setText(QString::fromStdString(DetailLine(mCurrBlkNum, now, total, unitSize, mMsg, estimation)));
    else if (!mMsg.empty())
        showWaitingFor(QString::fromStdString(mMsg)); // what the work waits for before it counts anything
    updateBar();
    raiseEvent(&ProgressContainer::ShowSelf);
}

void ProgressContainer::showWaitingFor(const QString& text)
{
    // A file's path often runs past the line: both of its ends stay, its folder and its name, and
    // the tooltip holds it whole.
    detailTxt->setText(detailTxt->fontMetrics().elidedText(text, Qt::ElideMiddle, detailTxt->contentsRect().width()));
    detailTxt->setToolTip(text);
}

void ProgressContainer::updateBar()
{
    // The bar counts in thousandths of the total; a total of 0 (nothing to measure yet) shows an
    // empty bar instead of dividing 0 by 0.
    constexpr int kSteps = 1000;
    int maximum = kSteps;
    int value = 0;
    if (total > 0 && std::isfinite(total)) {
        double scale = total / kSteps;
        double v = now / scale;
        value = std::isfinite(v) ? int(std::clamp(v, 0.0, double(kSteps))) : 0;
    }
    if (ProgressBar1->maximum() != maximum)
        ProgressBar1->setMaximum(maximum);
    if (ProgressBar1->value() != value)
        ProgressBar1->setValue(value);
    if (ProgressBar1->isHidden())
        ProgressBar1->show();
}

void ProgressContainer::raiseEvent(void (ProgressContainer::*event)())
{
    // Hosts show and close windows in these events; that belongs on the main context, never on a
    // worker's fiber.
    QPointer<ProgressContainer> self(this);
    Thread::RunOnMain([&] {
        if (self)
            (self->*event)();
    });
}
