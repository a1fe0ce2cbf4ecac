// An emulated Arduino board for end-to-end tests: an ATmega328P-like part behind a bootloader that
// speaks STK500 version 1 (what `avrdude -c arduino` talks) on a pseudo-terminal. avrdude opens the
// slave side through a symbolic link; the board answers on the master side.
//
//   stk500board --link PATH [--state-dir DIR] [--flash-size N] [--page-size N] [--eeprom-size N]
//               [--signature 1e950f] [--fuses lfuse=ff,hfuse=de,efuse=fd,lock=ff]
//               [--page-delay-ms N] [--lifetime-s N] [--trace]
//               [--sketch-output TEXT] [--sketch-delay-ms N] [--baud N] [--bootloader]
//
// With --baud the board hears only a line set to N bit/s, as a bootloader at a fixed speed does:
// bytes sent while avrdude has set the pseudo-terminal to another speed are lost. With
// --bootloader the board answers the universal command as the stock Uno bootloader does: 0 for
// every fuse and lock read, no fuse or lock writes.
//
// With --sketch-output the board "starts its sketch" after each programming session: N ms
// (default 0) after it answers LEAVE_PROGMODE it sends TEXT, as a sketch that prints at start does.
//
// With --state-dir the board writes its memories there (flash.bin, eeprom.bin, fuses.txt) at start,
// before it answers each LEAVE_PROGMODE, and when it ends, so a test reads back what avrdude wrote.
// Each file is replaced atomically. The link is made last, so its presence means "ready".
//
// The board ends on SIGTERM/SIGINT/SIGHUP, when its parent dies, or after --lifetime-s seconds
// (default 600), so a crashed test never leaves it behind.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// STK500 version 1 framing and commands.
constexpr std::uint8_t respOk = 0x10;
constexpr std::uint8_t respUnknown = 0x12;
constexpr std::uint8_t respInSync = 0x14;
constexpr std::uint8_t respNoSync = 0x15;
constexpr std::uint8_t syncCrcEop = 0x20;

constexpr std::uint8_t cmdGetSync = 0x30;
constexpr std::uint8_t cmdGetSignOn = 0x31;
constexpr std::uint8_t cmdSetParameter = 0x40;
constexpr std::uint8_t cmdGetParameter = 0x41;
constexpr std::uint8_t cmdSetDevice = 0x42;
constexpr std::uint8_t cmdSetDeviceExt = 0x45;
constexpr std::uint8_t cmdEnterProgmode = 0x50;
constexpr std::uint8_t cmdLeaveProgmode = 0x51;
constexpr std::uint8_t cmdChipErase = 0x52;
constexpr std::uint8_t cmdCheckAutoinc = 0x53;
constexpr std::uint8_t cmdLoadAddress = 0x55;
constexpr std::uint8_t cmdUniversal = 0x56;
constexpr std::uint8_t cmdUniversalMulti = 0x57;
constexpr std::uint8_t cmdProgFlash = 0x60;
constexpr std::uint8_t cmdProgData = 0x61;
constexpr std::uint8_t cmdProgFuse = 0x62;
constexpr std::uint8_t cmdProgLock = 0x63;
constexpr std::uint8_t cmdProgPage = 0x64;
constexpr std::uint8_t cmdProgFuseExt = 0x65;
constexpr std::uint8_t cmdReadFlash = 0x70;
constexpr std::uint8_t cmdReadData = 0x71;
constexpr std::uint8_t cmdReadFuse = 0x72;
constexpr std::uint8_t cmdReadLock = 0x73;
constexpr std::uint8_t cmdReadPage = 0x74;
constexpr std::uint8_t cmdReadSign = 0x75;
constexpr std::uint8_t cmdReadOscCal = 0x76;
constexpr std::uint8_t cmdReadFuseExt = 0x77;
constexpr std::uint8_t cmdReadOscCalExt = 0x78;

// Parameters the programmer asks for; the rest read back what was set (or 3, as bootloaders do).
constexpr std::uint8_t parmHwVer = 0x80;
constexpr std::uint8_t parmSwMajor = 0x81;
constexpr std::uint8_t parmSwMinor = 0x82;
constexpr std::uint8_t parmVTarget = 0x84;
constexpr std::uint8_t parmVAdjust = 0x85;

// A partial command whose next byte does not come within this time is dropped: the programmer
// that sent it is gone (killed mid-frame), and the next one starts with GET_SYNC.
constexpr int frameGapMs = 100;

// Unused fuse and lock bits of the m328p read back as 1.
constexpr std::uint8_t efuseMask = 0x07;
constexpr std::uint8_t lockMask = 0x3f;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
}

struct Options
{
    std::string link;
    std::string stateDir;
    std::size_t flashSize = 32768;
    std::size_t pageSize = 128;
    std::size_t eepromSize = 1024;
    std::uint8_t signature[3] = {0x1e, 0x95, 0x0f};
    std::uint8_t lfuse = 0xff;
    std::uint8_t hfuse = 0xde;
    std::uint8_t efuse = 0xfd;
    std::uint8_t lock = 0xff;
    int pageDelayMs = 0;
    int lifetimeS = 600;
    bool trace = false;
    std::string sketchOutput;
    int sketchDelayMs = 0;
    long baud = 0; // 0: any speed
    bool bootloader = false;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "stk500board: %s\n"
                 "usage: stk500board --link PATH [--state-dir DIR] [--flash-size N] "
                 "[--page-size N] [--eeprom-size N] [--signature HHHHHH] "
                 "[--fuses lfuse=HH,hfuse=HH,efuse=HH,lock=HH] [--page-delay-ms N] "
                 "[--lifetime-s N] [--trace] [--sketch-output TEXT] [--sketch-delay-ms N]\n",
                 why);
    std::exit(2);
}

bool parseHexByte(const std::string &text, std::uint8_t *out)
{
    if (text.empty() || text.size() > 2)
        return false;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    *out = static_cast<std::uint8_t>(value);
    return true;
}

std::size_t parseSize(const char *text)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (*end != '\0' || value == 0 || value > 1024 * 1024)
        usage("bad size");
    return value;
}

Options parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage("missing value");
            return argv[++i];
        };
        if (arg == "--link") {
            o.link = value();
        } else if (arg == "--state-dir" || arg == "--dump-on-exit") {
            o.stateDir = value();
        } else if (arg == "--flash-size") {
            o.flashSize = parseSize(value());
        } else if (arg == "--page-size") {
            o.pageSize = parseSize(value());
        } else if (arg == "--eeprom-size") {
            o.eepromSize = parseSize(value());
        } else if (arg == "--signature") {
            const std::string s = value();
            if (s.size() != 6)
                usage("signature needs six hex digits");
            for (int k = 0; k < 3; ++k)
                if (!parseHexByte(s.substr(2 * k, 2), &o.signature[k]))
                    usage("bad signature");
        } else if (arg == "--fuses") {
            std::string list = value();
            std::size_t start = 0;
            while (start <= list.size()) {
                const std::size_t comma = std::min(list.find(',', start), list.size());
                const std::string item = list.substr(start, comma - start);
                const std::size_t eq = item.find('=');
                std::uint8_t byte = 0;
                if (eq == std::string::npos || !parseHexByte(item.substr(eq + 1), &byte))
                    usage("bad --fuses item");
                const std::string name = item.substr(0, eq);
                if (name == "lfuse")
                    o.lfuse = byte;
                else if (name == "hfuse")
                    o.hfuse = byte;
                else if (name == "efuse")
                    o.efuse = byte;
                else if (name == "lock")
                    o.lock = byte;
                else
                    usage("unknown fuse name");
                start = comma + 1;
            }
        } else if (arg == "--page-delay-ms") {
            o.pageDelayMs = std::atoi(value());
        } else if (arg == "--lifetime-s") {
            o.lifetimeS = std::atoi(value());
        } else if (arg == "--trace") {
            o.trace = true;
        } else if (arg == "--sketch-output") {
            o.sketchOutput = value();
        } else if (arg == "--sketch-delay-ms") {
            o.sketchDelayMs = std::atoi(value());
        } else if (arg == "--baud") {
            o.baud = std::atol(value());
        } else if (arg == "--bootloader") {
            o.bootloader = true;
        } else {
            usage("unknown option");
        }
    }
    if (o.link.empty())
        usage("--link is required");
    return o;
}

// The speed avrdude set on the pseudo-terminal (a master's termios requests reach its slave).
long lineSpeed(int master)
{
    termios settings{};
    if (::tcgetattr(master, &settings) != 0)
        return -1;
    switch (cfgetospeed(&settings)) {
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    default:
        return -1;
    }
}

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The chip behind the bootloader, and the bootloader's protocol state.
class Board
{
public:
    explicit Board(const Options &options)
        : m_o(options)
        , m_flash(options.flashSize, 0xff)
        , m_eeprom(options.eepromSize, 0xff)
        , m_lfuse(options.lfuse)
        , m_hfuse(options.hfuse)
        , m_efuse(options.efuse)
        , m_lock(options.lock)
    {}

    // Feeds received bytes; answers go to out.
    void receive(const std::uint8_t *data, std::size_t size, std::vector<std::uint8_t> *out)
    {
        m_frame.insert(m_frame.end(), data, data + size);
        while (!m_frame.empty()) {
            const std::size_t need = frameLength();
            if (need == 0 || m_frame.size() < need)
                return;
            if (m_frame[need - 1] != syncCrcEop) {
                trace("framing error after 0x%02x: no sync", m_frame[0]);
                out->push_back(respNoSync);
                m_frame.clear();
                return;
            }
            execute(need, out);
            m_frame.erase(m_frame.begin(), m_frame.begin() + static_cast<long>(need));
        }
    }

    bool hasPartialFrame() const { return !m_frame.empty(); }
    // True once after each LEAVE_PROGMODE: the bootloader hands over to the sketch.
    bool takeSketchStart() { return std::exchange(m_sketchStarts, false); }
    void dropPartialFrame()
    {
        trace("dropping %zu bytes of an unfinished command", m_frame.size());
        m_frame.clear();
    }

    void saveState() const
    {
        if (m_o.stateDir.empty())
            return;
        writeFile("flash.bin", m_flash.data(), m_flash.size());
        writeFile("eeprom.bin", m_eeprom.data(), m_eeprom.size());
        char text[128];
        const int n = std::snprintf(text,
                                    sizeof text,
                                    "lfuse=%02x\nhfuse=%02x\nefuse=%02x\nlock=%02x\n",
                                    m_lfuse,
                                    m_hfuse,
                                    m_efuse,
                                    m_lock);
        writeFile("fuses.txt", text, static_cast<std::size_t>(n));
    }

private:
    template<typename... Args>
    void trace(const char *format, Args... args) const
    {
        if (!m_o.trace)
            return;
        std::fprintf(stderr, "stk500board: ");
        std::fprintf(stderr, format, args...);
        std::fputc('\n', stderr);
    }

    // Length of the command at the front of the frame including its EOP, or 0 when more bytes are
    // needed to know it.
    std::size_t frameLength() const
    {
        const std::size_t have = m_frame.size();
        switch (m_frame[0]) {
        case cmdGetSync:
        case cmdGetSignOn:
        case cmdEnterProgmode:
        case cmdLeaveProgmode:
        case cmdChipErase:
        case cmdCheckAutoinc:
        case cmdReadFlash:
        case cmdReadData:
        case cmdReadFuse:
        case cmdReadLock:
        case cmdReadSign:
        case cmdReadOscCal:
        case cmdReadFuseExt:
            return 2;
        case cmdGetParameter:
        case cmdProgData:
        case cmdProgLock:
        case cmdReadOscCalExt:
            return 3;
        case cmdSetParameter:
        case cmdLoadAddress:
        case cmdProgFlash:
        case cmdProgFuse:
            return 4;
        case cmdProgFuseExt:
            return 5;
        case cmdReadPage:
            return 5;
        case cmdUniversal:
            return 6;
        case cmdSetDevice:
            return 22;
        case cmdSetDeviceExt:
            // The count includes itself.
            return have < 2 ? 0 : std::size_t(m_frame[1]) + 2;
        case cmdUniversalMulti:
            return have < 2 ? 0 : std::size_t(m_frame[1]) + 4;
        case cmdProgPage:
            return have < 4 ? 0 : ((std::size_t(m_frame[1]) << 8) | m_frame[2]) + 5;
        default:
            // An unknown command followed by EOP is answered with "unknown".
            return 2;
        }
    }

    // Like the bootloader, take every loaded address as a word address, for EEPROM pages too:
    // that is what avrdude sends for both memories.
    std::size_t byteAddress() const { return std::size_t(m_address) * 2; }

    void execute(std::size_t length, std::vector<std::uint8_t> *out)
    {
        const std::uint8_t *f = m_frame.data();
        auto ok = [&] {
            out->push_back(respInSync);
            out->push_back(respOk);
        };
        auto reply = [&](std::initializer_list<std::uint8_t> bytes) {
            out->push_back(respInSync);
            out->insert(out->end(), bytes);
            out->push_back(respOk);
        };
        switch (f[0]) {
        case cmdGetSync:
            trace("GET_SYNC");
            ok();
            break;
        case cmdGetSignOn:
            out->push_back(respInSync);
            for (const char c : std::string("AVR STK"))
                out->push_back(static_cast<std::uint8_t>(c));
            out->push_back(respOk);
            break;
        case cmdSetParameter:
            trace("SET_PARAMETER 0x%02x = 0x%02x", f[1], f[2]);
            m_parameters[f[1]] = f[2];
            ok();
            break;
        case cmdGetParameter:
            trace("GET_PARAMETER 0x%02x", f[1]);
            reply({parameter(f[1])});
            break;
        case cmdSetDevice:
            trace("SET_DEVICE code 0x%02x", f[1]);
            ok();
            break;
        case cmdSetDeviceExt:
            trace("SET_DEVICE_EXT (%zu bytes)", length - 2);
            ok();
            break;
        case cmdEnterProgmode:
            trace("ENTER_PROGMODE");
            m_progmode = true;
            ok();
            break;
        case cmdLeaveProgmode:
            trace("LEAVE_PROGMODE");
            m_progmode = false;
            m_sketchStarts = true;
            saveState();
            ok();
            break;
        case cmdChipErase:
            trace("CHIP_ERASE");
            chipErase();
            ok();
            break;
        case cmdCheckAutoinc:
        case cmdUniversalMulti:
            ok();
            break;
        case cmdLoadAddress:
            m_address = static_cast<std::uint16_t>(f[1] | (f[2] << 8));
            trace("LOAD_ADDRESS 0x%04x", m_address);
            ok();
            break;
        case cmdUniversal:
            reply({universal(f[1], f[2], f[3], f[4])});
            break;
        case cmdProgFlash:
            writeFlash(byteAddress(), f[1]);
            writeFlash(byteAddress() + 1, f[2]);
            ++m_address;
            ok();
            break;
        case cmdProgData:
            writeEeprom(m_address, f[1]);
            ++m_address;
            ok();
            break;
        case cmdProgFuse:
            m_lfuse = f[1];
            m_hfuse = f[2];
            ok();
            break;
        case cmdProgFuseExt:
            m_lfuse = f[1];
            m_hfuse = f[2];
            m_efuse = f[3] | static_cast<std::uint8_t>(~efuseMask);
            ok();
            break;
        case cmdProgLock:
            m_lock = f[1] | static_cast<std::uint8_t>(~lockMask);
            ok();
            break;
        case cmdProgPage:
            progPage(f[3], f + 4, length - 5);
            ok();
            break;
        case cmdReadFlash:
            reply({readFlash(byteAddress()), readFlash(byteAddress() + 1)});
            ++m_address;
            break;
        case cmdReadData:
            reply({readEeprom(m_address)});
            ++m_address;
            break;
        case cmdReadFuse:
            reply({m_lfuse, m_hfuse});
            break;
        case cmdReadFuseExt:
            reply({m_lfuse, m_hfuse, m_efuse});
            break;
        case cmdReadLock:
            reply({m_lock});
            break;
        case cmdReadSign:
            trace("READ_SIGN");
            reply({m_o.signature[0], m_o.signature[1], m_o.signature[2]});
            break;
        case cmdReadOscCal:
        case cmdReadOscCalExt:
            reply({0x80});
            break;
        case cmdReadPage:
            readPage(static_cast<std::size_t>((f[1] << 8) | f[2]), f[3], out);
            break;
        default:
            trace("unknown command 0x%02x", f[0]);
            out->push_back(respInSync);
            out->push_back(respUnknown);
            break;
        }
    }

    std::uint8_t parameter(std::uint8_t which) const
    {
        switch (which) {
        case parmHwVer:
            return 0x02;
        case parmSwMajor:
            return 0x04;
        case parmSwMinor:
            return 0x04;
        case parmVTarget:
        case parmVAdjust:
            return 50; // 5.0 V
        default:
            break;
        }
        const auto it = m_parameters.find(which);
        return it == m_parameters.end() ? 0x03 : it->second;
    }

    // The four-byte serial programming instructions of the part.
    std::uint8_t universal(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
    {
        trace("UNIVERSAL %02x %02x %02x %02x", a, b, c, d);
        // The stock bootloader answers only the signature; fuse and lock commands get 0.
        if (m_o.bootloader && a != 0x30)
            return 0x00;
        switch (a) {
        case 0xac:
            if ((b & 0xe0) == 0x80)
                chipErase();
            else if (b == 0xa0)
                m_lfuse = d;
            else if (b == 0xa8)
                m_hfuse = d;
            else if (b == 0xa4)
                m_efuse = (d & efuseMask) | static_cast<std::uint8_t>(~efuseMask);
            else if ((b & 0xe0) == 0xe0)
                m_lock = (d & lockMask) | static_cast<std::uint8_t>(~lockMask);
            return 0x00;
        case 0x50:
            return b == 0x08 ? m_efuse : m_lfuse;
        case 0x58:
            return b == 0x08 ? m_hfuse : m_lock;
        case 0x30:
            return m_o.signature[c & 0x03];
        case 0x38:
            return 0x80; // calibration byte
        case 0x20:
            return readFlash(((std::size_t(b) << 8) | c) * 2);
        case 0x28:
            return readFlash(((std::size_t(b) << 8) | c) * 2 + 1);
        case 0xa0:
            return readEeprom(((std::size_t(b) & 0x03) << 8) | c);
        case 0xc0:
            writeEeprom(((std::size_t(b) & 0x03) << 8) | c, d);
            return 0x00;
        default:
            return 0x00;
        }
    }

    void chipErase()
    {
        std::fill(m_flash.begin(), m_flash.end(), 0xff);
        // EESAVE (high fuse bit 3, programmed = 0) keeps the EEPROM through an erase.
        if (m_hfuse & 0x08)
            std::fill(m_eeprom.begin(), m_eeprom.end(), 0xff);
        m_lock = 0xff;
    }

    void progPage(std::uint8_t memory, const std::uint8_t *data, std::size_t size)
    {
        if (memory == 'F') {
            trace("PROG_PAGE flash 0x%05zx, %zu bytes", byteAddress(), size);
            if (m_o.pageDelayMs > 0)
                ::usleep(static_cast<useconds_t>(m_o.pageDelayMs) * 1000);
            for (std::size_t i = 0; i < size; ++i)
                writeFlash(byteAddress() + i, data[i]);
        } else if (memory == 'E') {
            trace("PROG_PAGE eeprom 0x%04zx, %zu bytes", byteAddress(), size);
            for (std::size_t i = 0; i < size; ++i)
                writeEeprom(byteAddress() + i, data[i]);
        } else {
            trace("PROG_PAGE unknown memory 0x%02x", memory);
        }
    }

    void readPage(std::size_t size, std::uint8_t memory, std::vector<std::uint8_t> *out) const
    {
        trace("READ_PAGE %c 0x%05zx, %zu bytes", memory, byteAddress(), size);
        out->push_back(respInSync);
        for (std::size_t i = 0; i < size; ++i) {
            if (memory == 'F')
                out->push_back(readFlash(byteAddress() + i));
            else if (memory == 'E')
                out->push_back(readEeprom(byteAddress() + i));
            else
                out->push_back(0xff);
        }
        out->push_back(respOk);
    }

    std::uint8_t readFlash(std::size_t at) const
    {
        return at < m_flash.size() ? m_flash[at] : 0xff;
    }
    std::uint8_t readEeprom(std::size_t at) const
    {
        return at < m_eeprom.size() ? m_eeprom[at] : 0xff;
    }
    void writeFlash(std::size_t at, std::uint8_t value)
    {
        if (at < m_flash.size())
            m_flash[at] = value;
    }
    void writeEeprom(std::size_t at, std::uint8_t value)
    {
        if (at < m_eeprom.size())
            m_eeprom[at] = value;
    }

    void writeFile(const char *name, const void *data, std::size_t size) const
    {
        const std::string path = m_o.stateDir + "/" + name;
        const std::string temporary = path + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror("stk500board: state file");
            return;
        }
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (done == size)
            ::rename(temporary.c_str(), path.c_str());
        else
            ::unlink(temporary.c_str());
    }

    const Options &m_o;
    std::vector<std::uint8_t> m_flash;
    std::vector<std::uint8_t> m_eeprom;
    std::uint8_t m_lfuse;
    std::uint8_t m_hfuse;
    std::uint8_t m_efuse;
    std::uint8_t m_lock;
    std::uint16_t m_address = 0;
    bool m_progmode = false;
    bool m_sketchStarts = false;
    std::vector<std::uint8_t> m_frame;
    std::map<std::uint8_t, std::uint8_t> m_parameters;
};

void makeRaw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return;
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

// Writes all bytes unless the other side stops reading: a programmer killed mid-run leaves its
// answer unread, and the next one drains it.
void sendAll(int fd, const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    int stalls = 0;
    while (done < bytes.size() && !g_stop) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            stalls = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 100) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);

    // End with the test that started us, even when it crashes.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        return 1;

    struct sigaction action
    {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Signals are let through only inside ppoll, so none is lost between a check and the wait.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, sig);
    sigset_t waitMask;
    ::sigprocmask(SIG_BLOCK, &blocked, &waitMask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waitMask, sig);

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("stk500board: pseudo-terminal");
        return 1;
    }
    char slaveName[128];
    if (::ptsname_r(master, slaveName, sizeof slaveName) != 0) {
        std::perror("stk500board: ptsname");
        return 1;
    }
    // Our own descriptor of the slave keeps the line up while avrdude opens and closes it, so the
    // master never sees a hang-up between runs. Raw mode, or the slave would echo our answers.
    const int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        std::perror("stk500board: open slave");
        return 1;
    }
    makeRaw(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    Board board(options);
    board.saveState();

    struct stat st
    {};
    if (::lstat(options.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        ::unlink(options.link.c_str());
    if (::symlink(slaveName, options.link.c_str()) != 0) {
        std::perror("stk500board: link");
        return 1;
    }

    const long long deadline = nowMs() + static_cast<long long>(options.lifetimeS) * 1000;
    long long lastByte = 0;
    long long sketchDue = -1; // when the sketch's output is sent
    std::vector<std::uint8_t> answer;
    std::uint8_t buffer[4096];
    while (!g_stop) {
        const long long now = nowMs();
        if (now >= deadline || ::getppid() != parent)
            break;
        int waitMs = 500;
        if (sketchDue >= 0) {
            if (now >= sketchDue) {
                sendAll(master,
                        std::vector<std::uint8_t>(options.sketchOutput.begin(),
                                                  options.sketchOutput.end()));
                sketchDue = -1;
                continue;
            }
            waitMs = static_cast<int>(std::min<long long>(waitMs, sketchDue - now));
        }
        if (board.hasPartialFrame()) {
            const long long left = lastByte + frameGapMs - now;
            if (left <= 0) {
                // A gap only if nothing waits to be read: on a busy machine the board itself
                // may not have run for a while, and the rest of the frame is already there.
                pollfd waiting{master, POLLIN, 0};
                if (::poll(&waiting, 1, 0) <= 0 || !(waiting.revents & POLLIN)) {
                    board.dropPartialFrame();
                    continue;
                }
                waitMs = 0;
            } else {
                waitMs = static_cast<int>(std::min<long long>(waitMs, left));
            }
        }
        pollfd p{master, POLLIN, 0};
        const timespec timeout{waitMs / 1000, (waitMs % 1000) * 1000000L};
        const int ready = ::ppoll(&p, 1, &timeout, &waitMask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::perror("stk500board: poll");
            break;
        }
        if (ready == 0)
            continue;
        if (p.revents & (POLLHUP | POLLERR)) {
            // Only while no slave descriptor is open; ours is, so this is transient.
            ::usleep(10000);
        }
        if (!(p.revents & POLLIN))
            continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EIO) {
                if (errno == EIO)
                    ::usleep(10000);
                continue;
            }
            std::perror("stk500board: read");
            break;
        }
        if (n == 0)
            continue;
        if (options.baud > 0 && lineSpeed(master) != options.baud) {
            if (options.trace)
                std::fprintf(stderr, "stk500board: %zd bytes at another speed lost\n", n);
            continue;
        }
        lastByte = nowMs();
        answer.clear();
        board.receive(buffer, static_cast<std::size_t>(n), &answer);
        if (!answer.empty())
            sendAll(master, answer);
        if (board.takeSketchStart() && !options.sketchOutput.empty())
            sketchDue = nowMs() + options.sketchDelayMs;
    }

    board.saveState();
    ::unlink(options.link.c_str());
    ::close(slave);
    ::close(master);
    return 0;
}
