// Time and peak memory of loading crafted session files of at most 2 MiB: the worst cases of the
// load limits, each loaded in a child process of its own so that its peak resident size is its
// own. Every case must be loaded or refused within 0.2 s and 100 MB.
#include "model/plistfile.h"

#include "binaryplist.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One benchmark input: the label printed in the table and a generator for the file's bytes. main
// calls the generator before forking, so building the input falls outside the child's timed
// parses.
struct Case
{
    const char *name;
    std::function<QByteArray()> make;
};

// Wraps a value as the only entry, under key "k", of the property list's top-level dictionary. The
// cases size their payloads a couple of hundred bytes under the limit to leave room for this
// wrapping.
QByteArray xmlDocument(const QByteArray &value)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>"
           + value + "</dict></plist>\n";
}

// Repeats `unit` inside arrays of `perArray` until the document nears `bytes`.
QByteArray xmlArrays(const QByteArray &unit, qint64 perArray, qint64 bytes)
{
    // One inner array holds perArray copies of unit. For example, "<true/>" repeated 1,000 times
    // gives 7,000 + 7 + 8 = 7,015 bytes.
    const QByteArray array = "<array>" + unit.repeated(perArray) + "</array>";
    // Dividing bytes by the inner array's size gives how many whole arrays fit. std::max keeps at
    // least one array when bytes is smaller than a single array.
    return xmlDocument("<array>" + array.repeated(std::max<qint64>(1, bytes / array.size()))
                       + "</array>");
}

// Builds count consecutive object references starting at first; for example, range(5, 3) gives 5,
// 6, 7. The binary cases pair it with b.next() to refer to the objects they have just added, in
// order.
QList<quint64> range(quint64 first, qint64 count)
{
    QList<quint64> list;
    for (qint64 i = 0; i < count; ++i)
        list.append(first + quint64(i));
    return list;
}

// Sizes are aimed 4,096 bytes under the file-size limit to leave room for headers, trailers and
// wrapping tags.
const qint64 limit = PlistFile::maxFileSize - 4096;
const qint64 elements = PlistFile::maxContainerElements;
const qint64 objects = PlistFile::maxObjects;

// Each case drives one load limit to its edge or just past it. The ones labelled refused are
// expected to be rejected, and either outcome passes as long as it stays within the time and
// memory budget checked in main.
const Case cases[] = {
        {"binary: one array at the element limit, distinct values",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 // The index the next object will take. The booleans added below take consecutive
                 // indices from it, and range() turns those indices into the array's references.
                 const quint64 first = b.next();
                 for (qint64 i = 0; i < elements; ++i)
                     b.boolean(i % 2);
                 return b.array(range(first, elements));
             });
         }},
        {"binary: arrays at the element limit up to the value limit, shared",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 const quint64 leaf = b.boolean(true);
                 // The inner array repeats one reference to the same boolean elements - 1 times,
                 // so two stored objects stand for the whole row.
                 const quint64 inner = b.array(QList<quint64>(elements - 1, leaf));
                 // There are objects / elements - 1 references to the inner array. If each inner
                 // array counts as elements values together with its leaves, the expanded tree
                 // holds (objects / elements - 1) × elements values, at least elements fewer than
                 // objects.
                 return b.array(QList<quint64>(objects / elements - 1, inner));
             });
         }},
        {"binary: shared references one past the value limit",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 quint64 level = b.boolean(true);
                 // Six levels of eight references to the level below expand to 8^6 = 262,144
                 // references to the single boolean. The file stores only seven objects.
                 for (int i = 0; i < 6; ++i)
                     level = b.array(QList<quint64>(8, level));
                 return level;
             });
         }},
        {"binary: dictionary at the element limit",
         [] {
             // Built without binaryWith: the dictionary is passed to b.file directly as the root.
             BinaryBuilder b;
             QList<QPair<quint64, quint64>> pairs;
             const quint64 value = b.boolean(true);
             // Every key is its own string object ("key 0", "key 1" and so on), while every value
             // refers to the one boolean.
             for (qint64 i = 0; i < elements; ++i)
                 pairs.append({b.ascii("key " + QByteArray::number(i)), value});
             return b.file(b.dict(pairs));
         }},
        {"binary: dictionaries at the element limit up to the value limit",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 QList<QPair<quint64, quint64>> pairs;
                 const quint64 value = b.boolean(true);
                 // elements - 1 pairs with short numeric keys, all sharing one value object.
                 for (qint64 i = 0; i < elements - 1; ++i)
                     pairs.append({b.ascii(QByteArray::number(i)), value});
                 const quint64 dict = b.dict(pairs);
                 // A dictionary of elements - 1 pairs holds about 2 × elements keys and values.
                 // Repeating it objects / (2 × elements) - 1 times keeps the expanded count under
                 // objects, as in the shared-array case.
                 return b.array(QList<quint64>(objects / (2 * elements) - 1, dict));
             });
         }},
        {"binary: arrays at the element limit up to the value limit, distinct",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 QList<quint64> arrays;
                 // Same shape as the shared-array case, but each inner array gets its own elements
                 // - 1 booleans. Every value is therefore stored rather than shared, and the file
                 // itself is large.
                 for (qint64 a = 0; a < objects / elements - 1; ++a) {
                     const quint64 first = b.next();
                     for (qint64 i = 0; i < elements - 1; ++i)
                         b.boolean(i % 2);
                     arrays.append(b.array(range(first, elements - 1)));
                 }
                 return b.array(arrays);
             });
         }},
        {"binary: text at the byte limit, shared",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 // 200 references to one 10,000-character string expand to 200 × 10,000 =
                 // 2,000,000 bytes of text, from a file that holds the string once.
                 return b.array(QList<quint64>(200, b.ascii(QByteArray(10000, 'x'))));
             });
         }},
        {"binary: 2 MiB of distinct strings",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 const quint64 first = b.next();
                 // At 220 bytes allowed per 200-character string, limit / 220 strings bring the
                 // file near limit. The count is capped at the element limit because all the
                 // strings go into one array.
                 const qint64 count = std::min<qint64>(elements, limit / 220);
                 for (qint64 i = 0; i < count; ++i)
                     b.ascii(QByteArray(200, char('a' + i % 26)));
                 return b.array(range(first, count));
             });
         }},
        {"binary: nesting at the limit, wide",
         [] {
             return binaryWith([](BinaryBuilder &b) {
                 quint64 level = b.boolean(true);
                 // Builds maxNesting - 2 array levels over the boolean. Each level whose index is
                 // a multiple of eight holds two references to the level below instead of one, so
                 // the expanded tree doubles at those levels while each stored level is still a
                 // single object.
                 for (int i = 0; i < PlistFile::maxNesting - 2; ++i)
                     level = b.array(QList<quint64>(i % 8 == 0 ? 2 : 1, level));
                 return level;
             });
         }},
        {"binary: 2 MiB offset table",
         [] {
             // A minimal file whose root is a single boolean.
             QByteArray file = binaryWith([](BinaryBuilder &b) { return b.boolean(true); });
             // The last 32 bytes are the binary property list's trailer, and zero bytes are
             // inserted just before it. The total is (size - 32) + (limit - size) + 32 = limit
             // bytes.
             return file.left(file.size() - 32) + QByteArray(limit - file.size(), '\0')
                    + file.right(32);
         }},
        {"xml: values up to the limit in arrays at the element limit",
         [] {
             // Each "<true/>" is 7 bytes, so a target of 7 × (objects - 10) bytes yields fewer
             // than objects - 10 values once the array tags take their share.
             return xmlArrays("<true/>", elements - 1, 7 * (objects - 10));
         }},
        {"xml: 2 MiB of values (refused at the value limit)",
         [] {
             // Filled to limit bytes instead, the arrays hold about limit / 7 values; this case is
             // labelled as refused at the value limit.
             return xmlArrays("<true/>", elements - 1, limit);
         }},
        {"xml: 2 MiB of small integers (refused)",
         [] {
             // Each integer element is 20 bytes, in arrays of 1,000, so limit bytes hold about
             // limit / 20 integers.
             return xmlArrays("<integer>1</integer>", 1000, limit);
         }},
        {"xml: dictionary at the element limit",
         [] {
             QByteArray dict = "<dict>";
             // Keys run from "key 0" up to "key " followed by elements - 1, each paired with a
             // one-letter string value.
             for (qint64 i = 0; i < elements; ++i)
                 dict += "<key>key " + QByteArray::number(i) + "</key><string>v</string>";
             return xmlDocument(dict + "</dict>");
         }},
        {"xml: dictionaries at the element limit up to the value limit",
         [] {
             QByteArray dict = "<dict>";
             for (qint64 i = 0; i < elements - 1; ++i)
                 dict += "<key>" + QByteArray::number(i) + "</key><true/>";
             dict += "</dict>";
             // Same count as the binary dictionaries case: objects / (2 × elements) - 1 copies of
             // a dictionary holding elements - 1 pairs.
             return xmlDocument("<array>" + dict.repeated(objects / (2 * elements) - 1)
                                + "</array>");
         }},
        {"xml: one 2 MiB string",
         [] {
             // The wrapper is about 111 bytes (declaration, plist, dict, key and string tags), so
             // 200 bytes of headroom keep the document under limit with a single string of limit -
             // 200 characters.
             return xmlDocument("<string>" + QByteArray(limit - 200, 'x') + "</string>");
         }},
        {"xml: 2 MiB of entities",
         [] {
             // "&lt;" is 4 bytes, so (limit - 200) / 4 of them fill the same space. Each one is an
             // entity reference the parser must replace.
             return xmlDocument("<string>" + QByteArray("&lt;").repeated((limit - 200) / 4)
                                + "</string>");
         }},
        {"xml: references up to the limit, 2 MiB",
         [] {
             // Exactly maxReferences entity references at 4 bytes each, then plain characters for
             // the rest of the limit - 200 bytes. The string reaches full size while sitting at
             // the reference limit.
             return xmlDocument("<string>" + QByteArray("&lt;").repeated(PlistFile::maxReferences)
                                + QByteArray(limit - 200 - 4 * PlistFile::maxReferences, 'x')
                                + "</string>");
         }},
        {"xml: 1.5 MiB of data",
         [] {
             // Base64 turns every 3 bytes into 4, so limit × 3/4 - 200 raw bytes encode to about
             // limit - 267 bytes of text.
             return xmlDocument("<data>" + QByteArray(limit * 3 / 4 - 200, 'x').toBase64()
                                + "</data>");
         }},
        {"xml: 2 MiB of comments",
         [] {
             // XML forbids "--" inside a comment, so each "--" becomes "- ", turning the dashes
             // into "- - - …". The closing "-->" then ends the comment, and <true/> supplies the
             // value.
             return xmlDocument("<!--" + QByteArray(limit - 200, '-').replace("--", "- ")
                                + "--><true/>");
         }},
        {"xml: nesting at the limit, repeated",
         [] {
             // One block of maxNesting - 2 opening array tags followed by as many closing ones.
             // Each block reaches the nesting depth and comes back out.
             const QByteArray nest = QByteArray("<array>").repeated(PlistFile::maxNesting - 2)
                                     + QByteArray("</array>").repeated(PlistFile::maxNesting - 2);
             // limit / nest.size() - 1 blocks fill the document one block short of limit, leaving
             // room for the wrapping.
             return xmlDocument("<array>" + nest.repeated(limit / nest.size() - 1) + "</array>");
         }},
};

} // namespace

int main()
{
    std::printf("%-62s %8s %9s %8s  %s\n", "case", "bytes", "ms", "peak MB", "result");
    // Counts cases beyond the budget plus cases whose child sent no report; a nonzero count makes
    // the exit status 1.
    int over = 0;
    for (const Case &c : cases) {
        // Built in the parent, before the fork, so the child starts with the input already in
        // memory.
        const QByteArray data = c.make();
        // The child's one-line report comes back over this pipe.
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return 2;
        // fork returns 0 in the child. If the fork fails (-1), the parent path runs alone: its
        // read sees end of file once the write end is closed, and the case is reported as failed.
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            double worst = 0;
            QString error;
            bool loaded = false;
            // Parses three times and keeps the slowest, so one quick run cannot hide a slow one.
            // loaded and error reflect the last run.
            for (int run = 0; run < 3; ++run) {
                QElapsedTimer timer;
                timer.start();
                // has_value means the data loaded; otherwise error carries the refusal text.
                loaded = PlistFile::parse(data, &error).has_value();
                worst = std::max(worst, timer.nsecsElapsed() / 1e6);
            }
            // ru_maxrss is in kilobytes on Linux, so dividing by 1024 below gives megabytes.
            struct rusage usage = {};
            ::getrusage(RUSAGE_SELF, &usage);
            // The report reads "ms MB result", for example "12.3 45.6 loaded" or "3.1 8.0 refused:
            // …", with the reason cut to 70 characters.
            const QByteArray line = QByteArray::number(worst, 'f', 1) + ' '
                                    + QByteArray::number(usage.ru_maxrss / 1024.0, 'f', 1) + ' '
                                    + (loaded ? QByteArray("loaded")
                                              : "refused: " + error.left(70).toUtf8());
            (void)!::write(pipeFds[1], line.constData(), size_t(line.size()));
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        // Zero-filled, and read with at most size - 1 bytes, so the text stays null-terminated for
        // QByteArray(buffer) below.
        char buffer[512] = {};
        // The parent has closed its write end, so this read returns 0 when the child exits without
        // writing.
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer - 1);
        ::close(pipeFds[0]);
        ::waitpid(child, nullptr, 0);
        // A failed read (-1) is clamped to an empty array.
        const QList<QByteArray> parts = QByteArray(buffer, std::max<ssize_t>(got, 0)).split(' ');
        // Fewer than three fields means the child sent no full report; this case counts toward
        // over.
        if (parts.size() < 3) {
            std::printf("%-62s child failed\n", c.name);
            ++over;
            continue;
        }
        const double ms = parts[0].toDouble();
        const double mb = parts[1].toDouble();
        // The bool adds 1 for a case beyond 200 ms or 100 MB.
        over += ms > 200 || mb > 100;
        // The result text is everything after the first two fields and their spaces. For "12.3
        // 45.6 loaded", mid(4 + 4 + 2) gives "loaded"; reading it this way keeps the spaces inside
        // a refusal reason that split broke apart.
        std::printf("%-62s %8lld %9.1f %8.1f  %s\n",
                    c.name,
                    static_cast<long long>(data.size()),
                    ms,
                    mb,
                    QByteArray(buffer).mid(parts[0].size() + parts[1].size() + 2).constData());
    }
    std::printf("%d case(s) beyond 0.2 s or 100 MB\n", over);
    return over == 0 ? 0 : 1;
}
