#include "sessionsettings.h"
