#include "model/FindParams.h"
