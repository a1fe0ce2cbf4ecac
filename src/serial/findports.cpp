#include "findports.h"
