#include "core/filename.h"
