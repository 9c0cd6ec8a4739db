#pragma once
// The XML property-list file of the preferences domain: read into stand-in objects, and written
// atomically (a temporary file beside it, flushed, then renamed over it).

#include "platform/PlatformCF.h"

#include <string>

namespace PlistFile {

// The file's top object, owned by the caller; none (and no problem) when the file does not exist.
// A file that cannot be read or parsed gives none and a problem text.
PlatformCF::CFTypeRef Read(const std::string& path, std::string& problem);

// The property list's XML text.
std::string ToXml(PlatformCF::CFTypeRef top);

// Creates the folder when needed. On failure the old file is left as it was and problem tells why;
// a save given up (Abort while the medium hangs) is a failure that replaces nothing. The temporary
// file beside it goes in either case, once the medium lets it.
bool WriteAtomically(const std::string& path, PlatformCF::CFTypeRef top, std::string& problem);

// Removes the temporary files that saves of the file left beside it and that no running copy of
// the program owns (a save given up while its medium hung, in a copy that ended before the medium
// let its file go). Asked on a worker where it may, as a read is.
void RemoveLeftovers(const std::string& path);

} // namespace PlistFile
