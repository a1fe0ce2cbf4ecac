#include "fusefile.h"
