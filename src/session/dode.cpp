#include "dode.h"
