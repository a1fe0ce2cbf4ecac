#include "extraports.h"
