#pragma once
// Reading the template file. The file is code that the program runs, so a program running as root
// reads it only when root owns it and nobody else may write to it.

#include "framework/RuntimeException.h"

#include <filesystem>
#include <string>

namespace Templates {

// The template file may not be read: the message says why.
DRAVIK_EXCEPTION(TemplateFileRefusedException, RuntimeException)

namespace TemplateFile {

// The whole file as UTF-8 text with every line end (CR, LF or CR LF) turned into LF. Raises
// TemplateFileRefusedException when the file cannot be opened or read, or when the program runs as
// root and the file is not owned by root or is writable by group or others.
std::string Read(const std::filesystem::path& file);

// Turns CR LF and lone CR into LF.
std::string NormaliseLineEnds(std::string text);

} // namespace TemplateFile

} // namespace Templates
