#include "consolerunnerclient.h"
