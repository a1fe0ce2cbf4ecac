/*
 * Reads and sets serial speeds through the termios2 ioctls, which carry any rate as a plain
 * number; setting starts from the current settings so the other flags are kept.
 */
#include "customrate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool setCustomRate(int fd, int baudrate)
{
    struct termios2 settings
    {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    settings.c_cflag &= ~CBAUD;
    settings.c_cflag |= BOTHER;
    // The input speed bits sit IBSHIFT higher; marking them BOTHER as well makes c_ispeed apply.
    settings.c_cflag &= ~(CBAUD << IBSHIFT);
    settings.c_cflag |= BOTHER << IBSHIFT;
    settings.c_ospeed = static_cast<speed_t>(baudrate);
    settings.c_ispeed = static_cast<speed_t>(baudrate);
    return ::ioctl(fd, TCSETS2, &settings) == 0;
}

bool readRates(int fd, int *outputRate, int *inputRate)
{
    struct termios2 settings
    {};
    if (::ioctl(fd, TCGETS2, &settings) != 0)
        return false;
    *outputRate = static_cast<int>(settings.c_ospeed);
    *inputRate = static_cast<int>(settings.c_ispeed);
    return true;
}
