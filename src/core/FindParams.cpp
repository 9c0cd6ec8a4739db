#include "core/FindParams.h"
