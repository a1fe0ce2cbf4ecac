#include "udevportregistry.h"
