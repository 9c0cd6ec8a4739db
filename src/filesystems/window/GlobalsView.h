#pragma once
// The device view of a container, shared by the view commands and the windows that list
// partitions and firmware images.

#include <memory>

class Container;

namespace Globals {

// The firmware window when the container holds an iPod firmware partition and Option is not held;
// otherwise a block viewer on the whole container.
void ViewBlockDevice(std::shared_ptr<Container> container);

} // namespace Globals
