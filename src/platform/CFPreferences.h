#pragma once
// The preferences of the running application as property-list objects, with the one process-wide
// dirty flag: set by every write that reaches the domain, cleared by every successful
// synchronisation.

#include "platform/CFType.h"
#include "platform/Variant.h"

#include <memory>
#include <string>

namespace CoreFoundation {
namespace CFPreferences {

// The platform's name of the running application's domain, looked up once and kept.
PlatformCF::CFTypeRef GetCurrentApplication();
PlatformCF::CFTypeRef CurrentApplication();

// The stored object of the key, wrapped in the class of its kind; no object when absent.
std::shared_ptr<CFType> Value(const std::string& key);
// Stores the value (no object: nothing) and sets the dirty flag.
void SetValue(const std::string& key, const CFPropertyList* value);
// Numbers as a double (floating point) or 64-bit integer, texts as text, Booleans as the shared
// CFBoolean object; the default for an absent key or any other kind.
Variant Value(const std::string& key, const Variant& defaultValue);
// Writes the domain to permanent storage; true on success. A failure leaves the flag set.
bool Sync();
bool Dirty();

// Switches the domain to the file in the given folder (the relaunched root copy keeps the user's
// preferences this way; tests use a temporary folder) and starts with a clean flag.
void UseFolder(const std::string& folder);

} // namespace CFPreferences
} // namespace CoreFoundation
