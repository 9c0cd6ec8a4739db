#pragma once
// The progress control: a bar, a one-line detail text (block number, gigabytes done and total, an
// optional message, minutes left and throughput) and an Abort button. Reports only store numbers;
// the control redraws from its own 200 ms timer on the main context, and at once for a report with
// force, or with a message when nothing was drawn for a redraw period. Abort sets a flag that the
// next report answers with false.
//
// A worker keeps the sink from Reports(), never the control itself: the sink outlives the control
// and answers like a closing display once the control is gone.

#include "core/ProgressReports.h"

#include <QWidget>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>

class QLabel;
class QProgressBar;
class QPushButton;
class QShortcut;
class QTimer;

class ProgressContainer : public QWidget, public ProgressReports {
    Q_OBJECT
public:
    // Made at its design size of 387 x 66; its children follow their lock flags when the host
    // resizes it (UITools::Resize).
    explicit ProgressContainer(QWidget* parent = nullptr);
    ~ProgressContainer() override;

    // The sink to hand to a worker; it stays valid after the control and its window are gone.
    std::shared_ptr<ProgressReports> Reports();

    bool IsClosing() override;
    bool SetProgress(double total, double done, int32_t unitSize, int64_t blockNumber, bool finished,
                     const std::string& message, bool force) override;
    bool WasStopped() override;
    // Called once by the host window before the first report.
    void Setup(bool cancelKey, bool cancelVisible);

    // The host window calls it when it closes: no report gets through any more.
    void Event_Close();
    // The user closed the window while the work ran: the work counts as stopped.
    void StopByClose();

    // True while a redraw that a report made on the main context raises ShowSelf: a modal host may
    // then show itself modally and keep the report waiting (a timer redraw or a worker's report
    // must not wait in a modal showing).
    bool MayWaitInShow() const { return mayWaitInShow_; }

    // The detail line: ["Block " n " - "] done " / " total " GB" [" (" message ")"] [" - " estimation],
    // the amounts with two decimals and a digit before the point; empty without a unit size.
    static std::string DetailLine(int64_t blockNumber, double done, double total, int32_t unitSize,
                                  const std::string& message, const std::string& estimation);
    // Minutes left and throughput ("5' (23 MB/s)"), or empty when no estimate can be made.
    static std::string Estimation(double remaining, double rate, int32_t unitSize);

    QProgressBar* Bar() const { return ProgressBar1; }
    QPushButton* CancelButton() const { return cancelBut; }
    QLabel* DetailText() const { return detailTxt; }

signals:
    void CloseSelf();
    void ShowSelf();

private:
    struct Shared;

    void cancelBut_Action();
    void Timer1_Action();
    void doStop();
    void showProgress();
    // The detail line says what the work waits for, whole in its tooltip.
    void showWaitingFor(const QString& text);
    void raiseEvent(void (ProgressContainer::*event)());
    void updateBar();

    QProgressBar* ProgressBar1 = nullptr;
    QPushButton* cancelBut = nullptr;
    QTimer* Timer1 = nullptr;
    QLabel* detailTxt = nullptr;
    QShortcut* cancelKey_ = nullptr;

    std::shared_ptr<Shared> shared_; // closing and stopped, read by the worker's sink
    double now = 0;
    std::deque<std::pair<int64_t, double>> prevIntervals; // (microseconds, units done), oldest first
    bool progressSet = false;
    double total = 0;
    int32_t unitSize = 0;
    std::string mMsg;
    std::string estimation;
    int64_t mCurrBlkNum = -1;
    // Each control samples its own throughput, so two displays running at once do not starve
    // each other of samples.
    int64_t lastAddedInterval = 0;
    // When the detail line was last drawn (microseconds; far in the past before the first drawing).
    int64_t lastDrawnUs_ = INT64_MIN / 2;
    bool mayWaitInShow_ = false;
};
