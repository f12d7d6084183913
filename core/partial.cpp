#include "core/partial.h"
