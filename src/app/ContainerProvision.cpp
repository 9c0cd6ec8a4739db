/*
 * Defines the interface's virtual destructor, so providers can be destroyed through it.
 */
#include "app/ContainerProvision.h"

ContainerProvision::~ContainerProvision() = default;
