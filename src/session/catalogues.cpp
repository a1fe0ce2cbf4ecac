#include "catalogues.h"
