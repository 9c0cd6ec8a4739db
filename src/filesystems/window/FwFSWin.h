#pragma once
// The firmware window: the directory of an iPod firmware partition in two lists, every field of
// every 40-byte entry above, the name, size and content of each named image below. It follows the
// partition as it changes on disk and opens the blocks of an image. It only reads.

#include "app/MenuCommandTarget.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class Container;
class KelvSplitter;
class ListBox;
class QPushButton;
class QTimer;
class SelectAllListBox;
class iPodFwDirEntry;
class iPodFwFS;

class FwFSWin : public QWidget, public MenuCommandTarget {
    Q_OBJECT
public:
    // Brings forward the window that shows this very file system, else opens a new one.
    static FwFSWin* ShowImages(std::shared_ptr<iPodFwFS> fs);
    // Opens a window at once over the disk, titled as reading, and finds the firmware file system
    // there (find runs on a cooperative thread whose reads go to workers, while every window goes
    // on answering); it then shows the file system, or closes and tells that there is none.
    // Closing the window gives the finding up. The window, or none once it closed.
    static FwFSWin* ShowFound(const std::shared_ptr<Container>& disk, const std::function<std::shared_ptr<iPodFwFS>()>& find);
    // The windows ShowImages opened that are still open, in the order of opening.
    static std::vector<FwFSWin*> OpenWindows();

    // Made hidden with its controls; ShowImages opens it.
    FwFSWin();
    ~FwFSWin() override;

    void timerAction();
    void checkListUpdate();
    void updateControls();
    void doView();
    void listDoubleClicked(ListBox* list);
    bool mayEdit(ListBox* list, int32_t column) const;
    void listEditFinished(int32_t row, int32_t column);
    bool listDropFile(const std::string& file);
    bool _FileClose_Action();

    const std::shared_ptr<iPodFwFS>& FileSystem() const { return iPod; }
    int32_t BlockSize() const { return bs; }

    SelectAllListBox* rawList = nullptr;
    SelectAllListBox* briefList = nullptr;
    QPushButton* viewBut = nullptr;
    KelvSplitter* KelvSplitter1 = nullptr;
    KelvSplitter* KelvSplitter2 = nullptr;
    QTimer* Timer1 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Layout();
    void CreateControls();
    void setUpList(SelectAllListBox* list);
    void open(std::shared_ptr<iPodFwFS> fs);
    void setTitleFor(const Container* disk);

    void addEntry(int32_t index, ListBox* list, const std::shared_ptr<iPodFwDirEntry>& entry, bool isSubEntry,
                  bool hasSubEntries);
    void addEntriesToList(ListBox* list, const std::shared_ptr<std::vector<std::shared_ptr<iPodFwDirEntry>>>& entries,
                          bool isSubEntry, bool expand);
    void expandRow(ListBox* list, int row);
    void rebuildList();
    // The rows read the images' first blocks and the sub-directories: work that fills them runs on
    // a cooperative thread whose reads go to workers, while every window goes on answering and the
    // title says the window is reading. Closing the window gives the reading up. True when the
    // work ended; on a cooperative thread it simply runs.
    bool readServingUser(const std::function<void()>& work);
    bool getCurrList(ListBox*& list) const;
    bool getCurrListAndRow(ListBox*& list, int32_t& row) const;
    bool listClicked(ListBox* list, int32_t row, int32_t column);
    void listChanged();

    QWidget* content = nullptr;
    bool forceRebuild = false;
    std::shared_ptr<iPodFwFS> iPod;
    int32_t lastClickCol = -1;
    int32_t lastClickRow = -1;
    int32_t lastSeed = 0;
    QPointer<ListBox> lastClickList;
    // The list that had the keyboard focus last: pressing View moves the focus to the button.
    QPointer<ListBox> lastFocusList;
    int32_t bs = 512;
    QString title;           // without the reading mark
    int32_t readings = 0;    // fills of the lists that wait for the disk (an expansion may nest in a rebuild)
    bool closed = false;
};
