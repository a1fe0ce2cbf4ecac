// A stand-in for avrdude whose behaviour is chosen by its arguments, which are carried out in
// order. Arguments it does not know (avrdude's own, such as "-c" "arduino") are ignored.
//
//   --stderr TEXT      write TEXT to standard error
//   --stdout TEXT      write TEXT to standard output
//   --hex HEX          write the bytes given in hex (e.g. "41ff42") to standard error
//   --split            write "€" (3 bytes in UTF-8) to standard error in two writes, 100 ms apart
//   --sleep MS         sleep
//   --hang             never exit
//   --wait-file PATH   wait, silent, until PATH exists
//   --print-until PATH write a line to standard error every 10 ms until PATH exists
//   --exit N           exit with status N
//   --signal N         die from signal N
//   --on-term TEXT     on SIGTERM, write TEXT to standard error, then die from the signal
//   --bigpipe          make the standard error pipe hold 1 MiB (exit 77 when it cannot)
//   --flood BYTES      write BYTES of text to standard error at once
//   --flood-stdout BYTES  the same on standard output
//   --progress BYTES MS  write BYTES of avrdude-like progress text to standard error over MS
//   --show-pid         write "pid: <its process id>\n" to standard error
//   --show-pipes       write "pipes: <stdout> <stderr>\n" (what fds 1 and 2 are) to standard error
//   --list-fds         write "open: " and what every descriptor above 2 is, then "\n"
//   --read-stdin       read standard input for up to 2 s; write "stdin: eof", "stdin: data" or
//                      "stdin: waiting" (nothing came and it is still open) and "\n"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

void writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::_Exit(70);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeAll(int fd, const std::string &text)
{
    writeAll(fd, text.data(), text.size());
}

void sleepMs(long ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string fdTarget(int fd)
{
    char target[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?");
}

std::string fromHex(const char *hex)
{
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

bool exists(const char *path)
{
    return ::access(path, F_OK) == 0;
}

const char *onTermText = nullptr;

void onTerm(int signal)
{
    if (onTermText)
        writeAll(STDERR_FILENO, onTermText, std::strlen(onTermText));
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void progress(long bytes, long ms)
{
    static const std::string sample
            = "\navrdude: writing flash (32768 bytes):\n\nWriting | "
              "################################################## | 100% 4.20s\n\n"
              "avrdude: 32768 bytes of flash written\n"
              "avrdude: verifying flash memory against image.hex:\n\nReading | "
              "################################################## | 100% 3.10s\n\n"
              "avrdude: 32768 bytes of flash verified\n";
    const long steps = std::max(1L, ms / 10);
    size_t at = 0;
    long written = 0;
    for (long step = 1; step <= steps; ++step) {
        std::string piece;
        const long until = bytes * step / steps;
        for (; written < until; ++written) {
            piece.push_back(sample[at]);
            at = (at + 1) % sample.size();
        }
        writeAll(STDERR_FILENO, piece);
        sleepMs(ms / steps);
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : "";
        if (option == "--stderr") {
            writeAll(STDERR_FILENO, value);
            ++i;
        } else if (option == "--stdout") {
            writeAll(STDOUT_FILENO, value);
            ++i;
        } else if (option == "--hex") {
            writeAll(STDERR_FILENO, fromHex(value));
            ++i;
        } else if (option == "--split") {
            writeAll(STDERR_FILENO, "\xE2\x82");
            sleepMs(100);
            writeAll(STDERR_FILENO, "\xAC");
        } else if (option == "--sleep") {
            sleepMs(std::atol(value));
            ++i;
        } else if (option == "--read-stdin") {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            std::string state = "waiting";
            if (::poll(&in, 1, 2000) > 0) {
                char byte;
                state = ::read(STDIN_FILENO, &byte, 1) > 0 ? "data" : "eof";
            }
            writeAll(STDERR_FILENO, "stdin: " + state + "\n");
        } else if (option == "--wait-file") {
            while (!exists(value))
                sleepMs(5);
            ++i;
        } else if (option == "--print-until") {
            for (long line = 0; !exists(value); ++line) {
                writeAll(STDERR_FILENO, "tick " + std::to_string(line) + "\n");
                sleepMs(10);
            }
            ++i;
        } else if (option == "--hang") {
            for (;;)
                ::pause();
        } else if (option == "--exit") {
            return std::atoi(value);
        } else if (option == "--signal") {
            const int signal = std::atoi(value);
            std::signal(signal, SIG_DFL);
            std::raise(signal);
            return 1;
        } else if (option == "--on-term") {
            onTermText = argv[++i];
            std::signal(SIGTERM, onTerm);
        } else if (option == "--bigpipe") {
            if (::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 1 << 20) < (1 << 20))
                return 77;
        } else if (option == "--flood" || option == "--flood-stdout") {
            const long bytes = std::atol(value);
            std::string text;
            for (long n = 0; n < bytes; ++n)
                text.push_back(n % 64 == 63 ? '\n' : 'x');
            writeAll(option == "--flood" ? STDERR_FILENO : STDOUT_FILENO, text);
            ++i;
        } else if (option == "--progress") {
            const long bytes = std::atol(value);
            const long ms = i + 2 < argc ? std::atol(argv[i + 2]) : 0;
            progress(bytes, ms);
            i += 2;
        } else if (option == "--show-pid") {
            writeAll(STDERR_FILENO, "pid: " + std::to_string(::getpid()) + "\n");
        } else if (option == "--show-pipes") {
            writeAll(STDERR_FILENO, "pipes: " + fdTarget(1) + " " + fdTarget(2) + "\n");
        } else if (option == "--list-fds") {
            std::string list = "open:";
            if (DIR *dir = ::opendir("/proc/self/fd")) {
                while (const dirent *entry = ::readdir(dir)) {
                    const int fd = std::atoi(entry->d_name);
                    if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir))
                        list += " " + fdTarget(fd);
                }
                ::closedir(dir);
            }
            writeAll(STDERR_FILENO, list + "\n");
        }
    }
    return 0;
}
