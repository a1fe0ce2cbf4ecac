#include "applicationdelegate.h"
