#pragma once
// The Find dialog: what a block viewer searches for (text or hex digits, whether letter case
// matters, an optional fixed offset in each block, the direction and automatic repetition). One
// dialog serves all viewers; each request gets a newly made one. Input that cannot be searched for
// is refused with a note and the dialog comes back with the entries kept. Every dismissal records
// the entries as the last values, from which a viewer without a search of its own starts.

#include <QDialog>

#include <cstdint>
#include <memory>

class FindParams;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class FindWin : public QDialog {
    Q_OBJECT
public:
    // The dialog's one instance, made when none exists.
    static FindWin* Shared();

    // Shows the dialog modally (over the given window) until the user confirms valid input or
    // cancels. True: params holds the new search. False: cancelled, and params keeps what it held
    // (a copy of the last values when it held none). Closes the dialog.
    bool EnterSearch(int32_t blockSize, std::shared_ptr<FindParams>& params, QWidget* over = nullptr);

    // The entries of the most recent dismissal (none before the first request).
    static std::shared_ptr<const FindParams> LastValues();
    // Back to the program's start: no last values until the next request (each test starts there).
    static void ForgetLastValues();

    QLineEdit* findEdit = nullptr;
    QRadioButton* asHexRadio = nullptr;
    QRadioButton* asTextRadio = nullptr;
    QCheckBox* caseSenseChk = nullptr;
    QCheckBox* useOfsChk = nullptr;
    QLineEdit* offsEdit = nullptr;
    QPushButton* cancelBut = nullptr;
    QPushButton* findBut = nullptr;
    QCheckBox* autoRptChk = nullptr;
    QCheckBox* reverseChk = nullptr;
    QLabel* ofsInfo = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    FindWin();
    void CreateControls();
    void switchView(bool toHex);
    void updateControlState();
    // The search of the dialog's entries on top of the last values; none after a note was shown.
    std::shared_ptr<FindParams> validated(int32_t blockSize);
    void refuse(const char* message);

    bool ok = false;
};
