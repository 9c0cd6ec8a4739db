/*
 * Reads the boot loader image from the resources folder at the first call and returns the same
 * string from then on.
 */
#include "partitions/window/BootLoaderFile.h"

#include "app/App.h"

#include <fstream>
#include <iterator>

namespace BootLoaderFile {

const std::string& bootfixed0()
{
    static const std::string bytes = [] {
        std::ifstream in(App::ResourcesFolder() / "bootfixed0", std::ios::binary);
        return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
    }();
    return bytes;
}

} // namespace BootLoaderFile
