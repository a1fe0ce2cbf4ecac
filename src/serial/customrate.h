#pragma once

// Sets input and output speed of a serial descriptor to a rate that has no B constant, through
// termios2 and BOTHER. Kept apart from <termios.h>: the kernel's termios2 header clashes with it.
bool setCustomRate(int fd, int baudrate);
// The output and input speed the kernel holds for the descriptor, in bits per second (tests).
bool readRates(int fd, int *outputRate, int *inputRate);
