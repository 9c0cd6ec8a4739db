#pragma once
// The file types the program declares, made once at start-up.

#include "app/FileType.h"

namespace FileTypes1 {

void Initialize();

const FileType& DiskImageType();
const FileType& JournalFileType();
const FileType& AnySelect();
const FileType& VxScript();
const FileType& TextFile();

} // namespace FileTypes1
