#pragma once
// Journal windows found by their title, one per disk.

#include <memory>
#include <string>

class DiskAccessor;
class QWidget;

namespace Globals {

// Opens the journal window of the disk, or brings its open one to the front. With toFront false
// the window that was in front stays there.
void ManageShowJournal(std::shared_ptr<DiskAccessor> disk, bool toFront);
// An open window whose title equals the text, letter case aside; the back-most of several.
QWidget* FindWindowWithTitle(const std::string& title);

} // namespace Globals
