#include "plistfile.h"
