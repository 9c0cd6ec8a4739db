#pragma once
// Turns the compiler's symbol names into the "Module.Function" names that error reports show.

#include <string>
#include <typeinfo>

namespace StackNames {

// "Container::ReadBlockAt(long)" -> "Container.ReadBlockAt"; "main" -> "%main" (the entry function).
std::string Normalise(const std::string& demangled);

// The demangled class name of a type with "." between scopes.
std::string ClassName(const std::type_info& type);

// True for constructors of the exception classes, which every captured stack starts with.
bool IsExceptionConstructor(const std::string& normalised);

} // namespace StackNames
