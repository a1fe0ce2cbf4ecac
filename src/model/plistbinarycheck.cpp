/*
 * Checks a binary property list before libplist parses it. run reads and bounds-checks the
 * trailer, rejects too many objects, then walk traverses depth first from the top object. locate
 * finds an object's bytes, inspect its references and own size, and checkKey tests dictionary
 * keys. Costs are summed bottom-up as objects finish, so an object referenced several times is
 * charged each time, as a copy would be. A per-object state tells a finished object, which is
 * charged again, from one still on the stack, which means a cycle.
 */
#include "model/plistcheck.h"

#include "model/plistfile.h"

#include <algorithm>
#include <vector>

namespace {

// A null error pointer means the caller wants only the verdict.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

using PlistCheck::tooDeepMessage;
using PlistCheck::tooManyBytesMessage;
using PlistCheck::tooManyElementsMessage;
using PlistCheck::tooManyObjectsMessage;

// A binary property list: "bplist00", objects, an offset table and a 32-byte trailer. This walks
// the object graph from the top object without recursion, to refuse cycles, deep nesting,
// expansion bombs, huge containers and keys that libplist or the XML writer cannot handle.
// Anything else it leaves to libplist.
class BinaryPlistCheck
{
public:
    explicit BinaryPlistCheck(const QByteArray &data)
        : m_data(reinterpret_cast<const unsigned char *>(data.constData()))
        , m_size(static_cast<quint64>(data.size()))
    {}

    bool run(QString *error)
    {
        if (!readTrailer()) {
            setError(error, damaged());
            return false;
        }
        if (m_objectCount > static_cast<quint64>(PlistFile::maxObjects)) {
            setError(error, tooManyObjectsMessage());
            return false;
        }
        return walk(error);
    }

private:
    static QString damaged() { return QStringLiteral("The binary property list is damaged."); }

    // The caller must ensure offset + width lies within the data. Width 2 over the bytes 0x01 0x02
    // gives 258.
    quint64 readBigEndian(quint64 offset, unsigned width) const
    {
        quint64 value = 0;
        for (unsigned i = 0; i < width; ++i)
            value = (value << 8) | m_data[offset + i];
        return value;
    }

    bool readTrailer()
    {
        constexpr quint64 headerSize = 8;
        constexpr quint64 trailerSize = 32;
        // Under 40 bytes there is no room for the header and the trailer.
        if (m_size < headerSize + trailerSize)
            return false;
        const quint64 trailer = m_size - trailerSize;
        // Trailer bytes 6 and 7 give the widths of offset-table entries and object references;
        // three 8-byte fields follow.
        m_offsetWidth = m_data[trailer + 6];
        m_refWidth = m_data[trailer + 7];
        m_objectCount = readBigEndian(trailer + 8, 8);
        m_topObject = readBigEndian(trailer + 16, 8);
        m_tableOffset = readBigEndian(trailer + 24, 8);
        if (m_offsetWidth < 1 || m_offsetWidth > 8 || m_refWidth < 1 || m_refWidth > 8)
            return false;
        // Bounding the count by the file size keeps the vectors sized by it in walk no larger than
        // the file.
        if (m_objectCount == 0 || m_objectCount > m_size || m_topObject >= m_objectCount)
            return false;
        if (m_tableOffset < headerSize || m_tableOffset > trailer)
            return false;
        // The offset table must fit between its start and the trailer; 10 objects with 2-byte
        // offsets need 20 bytes there. Dividing rather than multiplying cannot overflow.
        return m_objectCount <= (trailer - m_tableOffset) / m_offsetWidth;
    }

    struct Object
    {
        unsigned type = 0;
        quint64 count = 0;    // elements, pairs or code units
        quint64 position = 0; // first byte after the marker and the count
    };

    // The marker and count of object `index`, or false if its bytes lie outside the object area.
    bool locate(quint64 index, Object &object) const
    {
        // index is below m_objectCount, so this read stays inside the table readTrailer checked.
        const quint64 offset = readBigEndian(m_tableOffset + index * m_offsetWidth, m_offsetWidth);
        // Objects lie between the 8-byte header and the offset table.
        if (offset < 8 || offset >= m_tableOffset)
            return false;
        const unsigned marker = m_data[offset];
        object.type = marker >> 4;
        object.count = marker & 0x0f;
        object.position = offset + 1;
        // These types keep their count in the marker's low nibble; 0x0f there means an integer
        // object follows holding the real count.
        const bool counted = object.type == 0x4 || object.type == 0x5 || object.type == 0x6
                             || object.type == 0xa || object.type == 0xc || object.type == 0xd;
        if (counted && object.count == 0x0f) {
            const quint64 position = object.position;
            if (position >= m_tableOffset || (m_data[position] >> 4) != 0x1)
                return false;
            // The integer's low nibble is a power of two: 0x10 gives 1 byte and 0x13 gives 8; 0x14
            // and above would mean 16 or more bytes and is refused.
            const unsigned width = 1u << (m_data[position] & 0x0f);
            if (width > 8 || position + 1 + width > m_tableOffset)
                return false;
            object.count = readBigEndian(position + 1, width);
            object.position = position + 1 + width;
        }
        // No genuine count exceeds the file size, and this bound keeps later products such as
        // count * 2 in range.
        return object.count <= m_size;
    }

    enum class KeyProblem { None, Damaged, NotString, Nul, Control };

    // libplist asserts on a key holding a NUL, and XML cannot store a key holding another
    // control character.
    KeyProblem checkKey(quint64 index) const
    {
        Object key;
        if (!locate(index, key))
            return KeyProblem::Damaged;
        if (key.type != 0x5 && key.type != 0x6)
            return KeyProblem::NotString;
        // UTF-16 keys take two bytes per code unit, read big-endian.
        const quint64 width = key.type == 0x6 ? 2 : 1;
        if (key.count > (m_tableOffset - key.position) / width)
            return KeyProblem::Damaged;
        for (quint64 i = 0; i < key.count; ++i) {
            const quint64 unit = readBigEndian(key.position + i * width, unsigned(width));
            if (unit == 0)
                return KeyProblem::Nul;
            // Tab, line feed and carriage return are the only control characters allowed; the code
            // units 0xfffe and 0xffff are refused too.
            if ((unit < 0x20 && unit != 0x9 && unit != 0xa && unit != 0xd) || unit == 0xfffe
                || unit == 0xffff)
                return KeyProblem::Control;
        }
        return KeyProblem::None;
    }

    // The children of object `index` (references) and its own payload size.
    bool inspect(quint64 index,
                 std::vector<quint64> &children,
                 quint64 &payload,
                 QString *error) const
    {
        children.clear();
        payload = 0;
        Object object;
        if (!locate(index, object)) {
            setError(error, damaged());
            return false;
        }
        switch (object.type) {
        case 0x4: // data
        case 0x5: // ASCII string
            // Strings and data cost their byte length.
            payload = object.count;
            break;
        case 0x6: // UTF-16 string
            payload = object.count * 2;
            break;
        case 0xa:   // array
        case 0xc:   // set
        case 0xd: { // dictionary: keys, then values
            if (object.count > static_cast<quint64>(PlistFile::maxContainerElements)) {
                setError(error, tooManyElementsMessage());
                return false;
            }
            // A dictionary of n pairs holds 2n references, all keys first and then all values,
            // which keysAreSound relies on.
            const quint64 references = object.type == 0xd ? object.count * 2 : object.count;
            if (references > (m_tableOffset - object.position) / m_refWidth) {
                setError(error, damaged());
                return false;
            }
            children.reserve(references);
            for (quint64 i = 0; i < references; ++i) {
                const quint64 child = readBigEndian(object.position + i * m_refWidth, m_refWidth);
                // Every reference must name an existing object, so walk can index its vectors with
                // it.
                if (child >= m_objectCount) {
                    setError(error, damaged());
                    return false;
                }
                children.push_back(child);
            }
            break;
        }
        // Every other value is counted as 8 bytes.
        default:
            payload = 8;
            break;
        }
        return true;
    }

    bool keysAreSound(const std::vector<quint64> &children, QString *error)
    {
        // Only the first half of the children are keys. A key shared by several dictionaries is
        // scanned once, and only a key that passed gets marked.
        for (std::size_t i = 0; i < children.size() / 2; ++i) {
            const quint64 key = children[i];
            if (m_keyChecked[key])
                continue;
            switch (checkKey(key)) {
            case KeyProblem::None:
                m_keyChecked[key] = true;
                break;
            case KeyProblem::Damaged:
                setError(error, damaged());
                return false;
            case KeyProblem::NotString:
                setError(error,
                         QStringLiteral("The binary property list has a dictionary key that is "
                                        "not a string."));
                return false;
            case KeyProblem::Nul:
                setError(error,
                         QStringLiteral("The binary property list has a dictionary key holding "
                                        "a NUL character."));
                return false;
            case KeyProblem::Control:
                setError(error,
                         QStringLiteral("The binary property list has a dictionary key holding "
                                        "a control character, which a session file cannot "
                                        "store."));
                return false;
            }
        }
        return true;
    }

    bool walk(QString *error)
    {
        enum State : unsigned char { Unvisited, Open, Done };
        struct Frame
        {
            quint64 index;
            std::vector<quint64> children;
            std::size_t next = 0;
        };
        // What each object costs once libplist has copied it for every reference: values, and
        // bytes of strings and data.
        struct Cost
        {
            quint64 objects = 0;
            quint64 bytes = 0;
        };
        // All three vectors are indexed by object number and sized by the count readTrailer
        // bounded.
        std::vector<State> state(m_objectCount, Unvisited);
        std::vector<Cost> cost(m_objectCount);
        m_keyChecked.assign(m_objectCount, false);
        std::vector<Frame> stack;

        const auto open = [&](quint64 index) {
            Frame frame{index, {}, 0};
            quint64 payload = 0;
            if (!inspect(index, frame.children, payload, error))
                return false;
            Object object;
            // inspect has already located this object, so the result is not checked again.
            locate(index, object);
            if (object.type == 0xd && !keysAreSound(frame.children, error))
                return false;
            // A keyed-archive UID is read as the dictionary {"CF$UID": n}: three values once
            // saved as XML.
            cost[index] = Cost{object.type == 0x8 ? 3u : 1u, payload};
            // Open until all its children are charged; meeting an Open object again means a loop.
            state[index] = Open;
            stack.push_back(std::move(frame));
            return true;
        };
        // Adds a finished child's cost to its parent; false once the parent is beyond a limit.
        const auto charge = [&](quint64 parent, quint64 child) {
            Cost &total = cost[parent];
            // A finished child is charged again for each reference. An array referring three times
            // to one 100-byte string costs 4 objects and 300 bytes.
            total.objects += cost[child].objects;
            total.bytes += cost[child].bytes;
            if (total.objects > static_cast<quint64>(PlistFile::maxObjects)) {
                setError(error, tooManyObjectsMessage());
                return false;
            }
            if (total.bytes > static_cast<quint64>(PlistFile::maxExpandedBytes)) {
                setError(error, tooManyBytesMessage());
                return false;
            }
            return true;
        };

        if (!open(m_topObject))
            return false;
        // The top object has no parent to charge, so its own payload is checked here.
        if (cost[m_topObject].bytes > static_cast<quint64>(PlistFile::maxExpandedBytes)) {
            setError(error, tooManyBytesMessage());
            return false;
        }
        while (!stack.empty()) {
            Frame &frame = stack.back();
            // With all children handled, the object is done and its total goes to the frame below
            // it.
            if (frame.next == frame.children.size()) {
                const quint64 done = frame.index;
                state[done] = Done;
                stack.pop_back();
                if (!stack.empty() && !charge(stack.back().index, done))
                    return false;
                continue;
            }
            // next is advanced before open may grow the stack, since push_back can move the frames
            // and leave this reference dangling.
            const quint64 child = frame.children[frame.next++];
            if (state[child] == Done) {
                if (!charge(frame.index, child))
                    return false;
                continue;
            }
            if (state[child] == Open) {
                setError(error,
                         QStringLiteral("The binary property list refers to itself in a loop."));
                return false;
            }
            // The stack holds the containers enclosing the child; the <plist> level does not
            // exist in a binary file.
            if (stack.size() >= static_cast<std::size_t>(PlistFile::maxNesting)) {
                setError(error, tooDeepMessage());
                return false;
            }
            if (!open(child))
                return false;
        }
        // Every object reachable from the top has been checked; objects nothing refers to are left
        // to libplist.
        return true;
    }

    const unsigned char *m_data = nullptr;
    quint64 m_size = 0;
    unsigned m_offsetWidth = 0;
    unsigned m_refWidth = 0;
    quint64 m_objectCount = 0;
    quint64 m_topObject = 0;
    quint64 m_tableOffset = 0;
    std::vector<bool> m_keyChecked;
};

} // namespace

namespace PlistCheck {

bool checkBinary(const QByteArray &data, QString *error)
{
    // A fresh checker per call, since its members hold one walk's state.
    return BinaryPlistCheck(data).run(error);
}

} // namespace PlistCheck
