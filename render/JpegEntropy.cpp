#include "render/JpegEntropy.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "render/PixelMemory.h"
#include "render/ThreadPool.h"

namespace grel::detail {
namespace {

// ---------------------------------------------------------------------------------------
// The file's markers

// Widest and tallest picture libjpeg takes; anything larger is refused there too.
constexpr int largestDimension = 65500;
// Blocks in one MCU: more and libjpeg refuses the file.
constexpr int mostBlocksInMcu = 10;

struct HuffmanTable {
    bool defined = false;
    std::array<std::uint8_t, 17> counts{};  // codes of each length 1 to 16
    std::array<std::uint8_t, 256> symbols{};
};

struct QuantisationTable {
    bool defined = false;
    std::array<std::uint16_t, 64> values{};  // natural order
};

struct FrameComponent {
    int id = 0;
    int horizontalSampling = 1;
    int verticalSampling = 1;
    int quantisationTable = 0;
    int dcTable = 0;
    int acTable = 0;
    bool inScan = false;
};

struct Header {
    int width = 0;
    int height = 0;
    std::vector<FrameComponent> components;
    // Frame component indices in the scan's order (the order of the blocks in an MCU).
    std::vector<int> scanOrder;
    std::array<QuantisationTable, 4> quantisation{};
    std::array<HuffmanTable, 4> dcTables{};
    std::array<HuffmanTable, 4> acTables{};
    bool sawJfif = false;
    bool sawAdobe = false;
    int adobeTransform = 0;
    // MCUs between restart markers; 0: none.
    int restartInterval = 0;
    // Where the entropy-coded data starts.
    std::size_t dataStart = 0;
};


int bigEndian16(const std::uint8_t* p) { return (int(p[0]) << 8) | p[1]; }

bool isSkippedSegment(int marker) { return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE; }

// The marker at `at`, possibly after fill bytes, with `at` moved past it; -1 where
// anything else is there (libjpeg skips such bytes with a warning).
int readMarker(std::span<const std::uint8_t> bytes, std::size_t& at)
{
    if (at >= bytes.size() || bytes[at] != 0xFF)
        return -1;
    while (at < bytes.size() && bytes[at] == 0xFF)
        ++at;
    return at < bytes.size() ? bytes[at++] : -1;
}

// The segment at `at` (its length first), with `at` moved past it; false where it runs
// past the file's end.
bool readSegment(std::span<const std::uint8_t> bytes, std::size_t& at, std::span<const std::uint8_t>& segment)
{
    if (at + 2 > bytes.size())
        return false;
    const std::size_t length = std::size_t(bigEndian16(&bytes[at]));
    if (length < 2 || at + length > bytes.size())
        return false;
    segment = bytes.subspan(at + 2, length - 2);
    at += length;
    return true;
}

// Reads the markers up to the first scan's data; false where the file is anything this
// decoder does not take, or libjpeg would warn about it.
bool readHeader(std::span<const std::uint8_t> bytes, Header& header)
{
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8)
        return false;
    std::size_t at = 2;
    bool sawFrame = false;
    for (;;) {
        const int marker = readMarker(bytes, at);
        std::span<const std::uint8_t> content;
        if (marker < 0 || !readSegment(bytes, at, content))
            return false;
        const std::uint8_t* segment = content.data();
        const std::size_t segmentLength = content.size();

        if (isSkippedSegment(marker)) {
            if (marker == 0xE0 && segmentLength >= 14 && std::memcmp(segment, "JFIF", 5) == 0) {
                header.sawJfif = true;
                if (segment[5] != 1)  // a major version libjpeg warns about
                    return false;
            }
            if (marker == 0xEE && segmentLength >= 12 && std::memcmp(segment, "Adobe", 5) == 0) {
                header.sawAdobe = true;
                header.adobeTransform = segment[11];
            }
        } else if (marker == 0xDB) {
            std::size_t p = 0;
            while (p < segmentLength) {
                const int precision = segment[p] >> 4;
                const int id = segment[p] & 15;
                ++p;
                if (precision > 1 || id > 3)
                    return false;
                const std::size_t bytesPerValue = precision == 0 ? 1 : 2;
                if (p + 64 * bytesPerValue > segmentLength)
                    return false;
                QuantisationTable& table = header.quantisation[std::size_t(id)];
                for (std::size_t k = 0; k < 64; ++k) {
                    const std::uint16_t value = bytesPerValue == 1 ? segment[p + k]
                                                                   : std::uint16_t(bigEndian16(&segment[p + 2 * k]));
                    table.values[zigzagToNatural[k]] = value;
                }
                table.defined = true;
                p += 64 * bytesPerValue;
            }
        } else if (marker == 0xC4) {
            std::size_t p = 0;
            while (p < segmentLength) {
                if (p + 17 > segmentLength)
                    return false;
                const int tableClass = segment[p] >> 4;
                const int id = segment[p] & 15;
                if (tableClass > 1 || id > 3)
                    return false;
                HuffmanTable& table = (tableClass == 0 ? header.dcTables : header.acTables)[std::size_t(id)];
                std::size_t count = 0;
                for (std::size_t length = 1; length <= 16; ++length) {
                    table.counts[length] = segment[p + length];
                    count += segment[p + length];
                }
                p += 17;
                if (count > 256 || p + count > segmentLength)
                    return false;
                std::copy_n(segment + p, count, table.symbols.begin());
                p += count;
                table.defined = true;
            }
        } else if (marker == 0xDD) {
            if (segmentLength != 2)
                return false;
            header.restartInterval = bigEndian16(segment);
        } else if (marker == 0xC0 || marker == 0xC1) {
            if (sawFrame || segmentLength < 6)
                return false;
            sawFrame = true;
            if (segment[0] != 8)
                return false;
            header.height = bigEndian16(segment + 1);
            header.width = bigEndian16(segment + 3);
            const int count = segment[5];
            // No height (given later by a DNL marker) and sizes libjpeg refuses.
            if (header.height == 0 || header.width == 0 || header.height > largestDimension ||
                header.width > largestDimension)
                return false;
            if ((count != 1 && count != 3) || segmentLength != 6 + 3 * std::size_t(count))
                return false;
            for (int i = 0; i < count; ++i) {
                const std::uint8_t* c = segment + 6 + 3 * i;
                FrameComponent component;
                component.id = c[0];
                component.horizontalSampling = c[1] >> 4;
                component.verticalSampling = c[1] & 15;
                component.quantisationTable = c[2];
                if (component.horizontalSampling < 1 || component.horizontalSampling > 4 ||
                    component.verticalSampling < 1 || component.verticalSampling > 4 ||
                    component.quantisationTable > 3)
                    return false;
                for (const FrameComponent& other : header.components)
                    if (other.id == component.id)
                        return false;
                header.components.push_back(component);
            }
        } else if (marker == 0xDA) {
            if (!sawFrame || segmentLength < 1)
                return false;
            const std::size_t count = segment[0];
            if (count != header.components.size() || segmentLength != 4 + 2 * count)
                return false;
            for (std::size_t i = 0; i < count; ++i) {
                const int id = segment[1 + 2 * i];
                const int tables = segment[2 + 2 * i];
                auto found = std::find_if(header.components.begin(), header.components.end(),
                                          [&](const FrameComponent& c) { return c.id == id; });
                // In the frame's order, as libjpeg takes them only.
                if (found == header.components.end() || found->inScan ||
                    found - header.components.begin() != std::ptrdiff_t(i))
                    return false;
                found->inScan = true;
                found->dcTable = tables >> 4;
                found->acTable = tables & 15;
                if (found->dcTable > 3 || found->acTable > 3)
                    return false;
                header.scanOrder.push_back(int(found - header.components.begin()));
            }
            // A sequential scan of every coefficient at full precision.
            const std::uint8_t* tail = segment + 1 + 2 * count;
            if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0)
                return false;
            header.dataStart = at;
            return true;
        } else {
            // Progressive, lossless, arithmetic-coded and hierarchical frames, a second
            // start of image, and markers libjpeg does not know.
            return false;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Huffman decoding

// Bits looked up at once. A code up to this long is found in one step, and where its
// extra bits fit too, their value comes with it.
constexpr int lookupBits = 10;
// An entry of the lookup table: bits 0-4 how many bits to take (0: the code is longer
// than lookupBits), bit 7 set where the extra bits are included and bits 16-31 hold the
// value they give, bits 8-15 the symbol.
constexpr std::uint32_t completeEntry = 0x80;

struct DecodingTable {
    std::array<std::uint32_t, 1 << lookupBits> lookup{};
    // The longest codes: the largest code of each length (-1 and less: none), and the
    // index in `symbols` of a code of that length less the code.
    std::array<std::int32_t, 17> largestCode{};
    std::array<std::int32_t, 17> symbolOffset{};
    std::array<std::uint8_t, 256> symbols{};
};

int extended(int bits, int size) { return bits < (1 << (size - 1)) ? bits - (1 << size) + 1 : bits; }

// False where libjpeg would refuse the table: more codes of some length than fit beside
// the shorter ones (a code of all ones included), a DC difference wider than 15 bits.
bool buildDecodingTable(const HuffmanTable& table, bool isDc, DecodingTable& out)
{
    out.symbols = table.symbols;
    int code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        out.symbolOffset[std::size_t(length)] = index - code;
        for (int i = 0; i < table.counts[std::size_t(length)]; ++i, ++code, ++index) {
            const int symbol = table.symbols[std::size_t(index)];
            if (code + 1 >= (1 << length) || (isDc && symbol > 15))
                return false;
            if (length > lookupBits)
                continue;
            const int size = isDc ? symbol : symbol & 15;
            const int spare = lookupBits - length;
            for (int fill = 0; fill < (1 << spare); ++fill) {
                const int pattern = (code << spare) | fill;
                std::uint32_t entry = std::uint32_t(length) | (std::uint32_t(symbol) << 8);
                if ((isDc || size != 0) && length + size <= lookupBits) {
                    const int value =
                        size == 0 ? 0 : extended((pattern >> (spare - size)) & ((1 << size) - 1), size);
                    entry = std::uint32_t(length + size) | completeEntry | (std::uint32_t(symbol) << 8) |
                            (std::uint32_t(std::uint16_t(value)) << 16);
                }
                out.lookup[std::size_t(pattern)] = entry;
            }
        }
        out.largestCode[std::size_t(length)] = code - 1;
        code <<= 1;
    }
    return true;
}

std::uint64_t loadBigEndian64(const std::uint8_t* p)
{
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return __builtin_bswap64(value);
}

// The unstuffed data's bits, most significant first, from a 64-bit buffer refilled a
// whole word at a time (the data is followed by enough zero bytes for any overrun).
struct BitReader {
    const std::uint8_t* base = nullptr;
    const std::uint8_t* next = nullptr;
    std::uint64_t bits = 0;
    unsigned count = 0;

    void seek(std::uint64_t position)
    {
        next = base + (position >> 3);
        bits = 0;
        count = 0;
        refill();
        consume(unsigned(position & 7));
    }
    // At least 56 bits in the buffer afterwards.
    void refill()
    {
        bits |= loadBigEndian64(next) >> count;
        next += (63 - count) >> 3;
        count |= 56;
    }
    std::uint64_t position() const { return std::uint64_t(next - base) * 8 - count; }
    unsigned peek(unsigned n) const { return unsigned(bits >> (64 - n)); }
    void consume(unsigned n)
    {
        bits <<= n;
        count -= n;
    }
    // A code longer than lookupBits; -1 where the bits are no code of the table.
    int slowSymbol(const DecodingTable& table)
    {
        const int code16 = int(peek(16));
        for (int length = lookupBits + 1; length <= 16; ++length) {
            const int code = code16 >> (16 - length);
            if (code <= table.largestCode[std::size_t(length)]) {
                consume(unsigned(length));
                return table.symbols[std::size_t(table.symbolOffset[std::size_t(length)] + code) & 255];
            }
        }
        return -1;
    }
    // The symbol of the next code, its extra bits left; -1 where it is no code.
    int symbol(const DecodingTable& table, std::uint32_t entry)
    {
        if (entry & 31) {
            consume(entry & 31);
            return int((entry >> 8) & 255);
        }
        return slowSymbol(table);
    }
    int receive(int size)
    {
        const int value = int(peek(unsigned(size)));
        consume(unsigned(size));
        return extended(value, size);
    }
};

// ---------------------------------------------------------------------------------------
// The scan

struct Scan {
    int kept = 8;
    // Records the pieces may still make between them, taken a thousand at a time.
    mutable std::atomic<std::ptrdiff_t> recordBudget{0};
    // By block of the MCU: its component's frequencies folded (JpegCoefficients.h), how
    // many it keeps (its side squared) and where they start in the MCU.
    std::vector<FrequencyFolds> folds;
    std::vector<int> blockSquare;
    std::vector<std::size_t> blockStart;
    std::vector<const DecodingTable*> dcTable;  // by block of the MCU
    std::vector<const DecodingTable*> acTable;
    std::vector<int> component;  // frame index, by block of the MCU
    std::vector<int> horizontalOffset;
    std::vector<int> verticalOffset;
    // The block of each component last in the MCU (whose DC the next MCU predicts from).
    std::vector<int> lastBlockOf;
    int blocksInMcu = 0;
    std::size_t mcuSize = 0;  // coefficients of one MCU
    int mcusAcross = 0;
    int mcusDown = 0;
    std::size_t mcuCount = 0;
    // The unstuffed data and its length in bits.
    std::vector<std::uint8_t> clean;
    std::uint64_t bitCount = 0;
    // With restart markers: MCUs between them, and where in `clean` each interval starts.
    int restartInterval = 0;
    std::vector<std::size_t> restarts;
};

using Predictions = std::array<std::uint16_t, 3>;

// The first `square` sums (1, 4, 16 or 64) and the dropped frequencies' zeroed, by a
// fixed number of stores for each size: a loop over the size, the compiler makes a call of
// memset, for every block (a tenth of one thread's decoding).
template <std::size_t... Quad>
inline void clearQuads(float* sums, std::index_sequence<Quad...>)
{
#if defined(__SSE2__)
    (_mm_storeu_ps(sums + 4 * Quad, _mm_setzero_ps()), ...);
#else
    ((std::fill_n(sums + 4 * Quad, 4, 0.0f)), ...);
#endif
}

inline void clearSums(float* sums, int square)
{
    switch (square) {
    case 64:
        clearQuads(sums, std::make_index_sequence<16>{});
        break;
    case 16:
        clearQuads(sums, std::make_index_sequence<4>{});
        break;
    case 4:
        clearQuads(sums, std::make_index_sequence<1>{});
        break;
    default:
        sums[0] = 0.0f;
    }
    sums[droppedFrequency] = 0.0f;
}

// A block's `square` folded frequencies (1, 4, 16 or 64) from their sums, as foldedValue
// makes each: four at a time where the processor has SSE2 (every x86-64 one), saturated
// before they are rounded to the nearest (ties to even, as lrint).
inline void storeFolded(const float* sums, int square, std::int16_t* out)
{
#if defined(__SSE2__)
    if (square >= 4) {
        const __m128 low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
        for (int i = 0; i < square; i += 4) {
            const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(sums + i), low), high);
            const __m128i values = _mm_cvtps_epi32(clamped);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(values, values));
        }
        return;
    }
#endif
    for (int i = 0; i < square; ++i)
        out[i] = foldedValue(sums[i]);
}

// One MCU into `out` (mcuSize coefficients); false on a bad code or a coefficient past
// the block's end.
[[gnu::always_inline]] inline bool decodeMcu(const Scan& scan, BitReader& reader, Predictions& predictions,
                                             std::int16_t* out)
{
    bool good = true;
    for (int b = 0; b < scan.blocksInMcu && good; ++b) {
        const int square = scan.blockSquare[std::size_t(b)];
        const FrequencyFold* fold = scan.folds[std::size_t(b)].data();
        // The folded frequencies' sums, and one place for those that drop out.
        std::array<float, 65> sums;
        clearSums(sums.data(), square);
        const DecodingTable& dc = *scan.dcTable[std::size_t(b)];
        const DecodingTable& ac = *scan.acTable[std::size_t(b)];
        reader.refill();
        std::uint32_t entry = dc.lookup[reader.peek(lookupBits)];
        int difference;
        if (entry & completeEntry) [[likely]] {
            reader.consume(entry & 31);
            difference = std::int16_t(entry >> 16);
        } else {
            const int size = reader.symbol(dc, entry);
            if (size < 0) {
                good = false;
                break;
            }
            difference = size == 0 ? 0 : reader.receive(size);
        }
        std::uint16_t& prediction = predictions[std::size_t(scan.component[std::size_t(b)])];
        prediction = std::uint16_t(prediction + difference);

        // A coefficient past the block's end drops out and ends the block, which is then
        // refused.
        int k = 1;
        do {
            reader.refill();
            entry = ac.lookup[reader.peek(lookupBits)];
            if (entry & completeEntry) [[likely]] {
                k += int(entry >> 12) & 15;
                reader.consume(entry & 31);
                sums[fold[k].slot] += fold[k].weight * float(std::int16_t(entry >> 16));
                ++k;
                continue;
            }
            const int symbol = reader.symbol(ac, entry);
            if (symbol < 0) {
                good = false;
                break;
            }
            const int run = symbol >> 4;
            const int size = symbol & 15;
            if (size == 0) {
                if (run != 15)
                    break;  // the rest of the block is zero
                k += 16;
                continue;
            }
            k += run;
            sums[fold[k].slot] += fold[k].weight * float(reader.receive(size));
            ++k;
        } while (k < 64);
        if (k > 64)
            good = false;
        storeFolded(sums.data(), square, out);
        out[0] = std::int16_t(prediction);
        out += square;
    }
    return good;
}

// MCUs decoded one after another, with where each starts and ends in the data.
struct Records {
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> ends;
    // mcuSize a record, and one spare; in huge pages, and not zeroed before the decoding
    // zeroes each MCU.
    std::vector<std::int16_t, PixelAllocator<std::int16_t>> coefficients;

    std::size_t size() const { return starts.size(); }
    // Room for `records` MCUs and the attempt at one more.
    void reserve(std::size_t records, std::size_t mcuSize)
    {
        starts.reserve(records);
        ends.reserve(records);
        coefficients.reserve((records + 1) * mcuSize + 1);
    }
};

enum class Outcome { stopped, ranOut, failed, full };

// A block's `square` folded frequencies (1, 4, 16 or 64) copied by a copy of a fixed size
// for each: one of the size itself is a call of memcpy for every block.
inline void copyBlock(const std::int16_t* from, std::size_t square, std::int16_t* to)
{
    switch (square) {
    case 64:
        std::memcpy(to, from, 64 * sizeof(std::int16_t));
        break;
    case 16:
        std::memcpy(to, from, 16 * sizeof(std::int16_t));
        break;
    case 4:
        std::memcpy(to, from, 4 * sizeof(std::int16_t));
        break;
    default:
        to[0] = from[0];
    }
}

// MCU `mcu`'s blocks from `from` to their places in their components' planes, with
// `dcOffset` added to each DC.
void placeMcu(const Scan& scan, std::size_t mcu, const std::int16_t* from, const Predictions& dcOffset,
              JpegCoefficients& result)
{
    const std::size_t mx = mcu % std::size_t(scan.mcusAcross);
    const std::size_t my = mcu / std::size_t(scan.mcusAcross);
    for (int b = 0; b < scan.blocksInMcu; ++b) {
        const std::size_t c = std::size_t(scan.component[std::size_t(b)]);
        const std::size_t square = std::size_t(scan.blockSquare[std::size_t(b)]);
        JpegComponent& component = result.components[c];
        const std::size_t bx =
            mx * std::size_t(component.horizontalSampling) + std::size_t(scan.horizontalOffset[std::size_t(b)]);
        const std::size_t by =
            my * std::size_t(component.verticalSampling) + std::size_t(scan.verticalOffset[std::size_t(b)]);
        std::int16_t* to = &component.coefficients[(by * std::size_t(component.blocksWide) + bx) * square];
        copyBlock(from, square, to);
        to[0] = std::int16_t(std::uint16_t(to[0]) + dcOffset[c]);
        from += square;
    }
}

// MCUs from `bit` on into `records`, until stopAt(an MCU's start) says so, the data
// ends, or (where not restartOnError) a code is bad. A guess at an MCU start that meets a
// bad code is given up for the next guess. With `placed`, the records hold no
// coefficients: record r is MCU r of the picture (the decoding from the data's first
// bit), its blocks put straight into the planes.
template <class StopAt>
Outcome decodeRecords(const Scan& scan, Records& records, std::uint64_t& bit, Predictions& predictions,
                      bool restartOnError, StopAt&& stopAt, JpegCoefficients* placed = nullptr)
{
    std::array<std::int16_t, mostBlocksInMcu * 64 + 1> mcu;
    BitReader reader;
    reader.base = scan.clean.data();
    reader.seek(bit);
    const std::size_t mcuSize = scan.mcuSize;
    if (records.coefficients.empty())
        records.coefficients.resize(1);
    std::ptrdiff_t allowance = 0;  // records this call may still keep without asking the budget
    for (;;) {
        const std::uint64_t start = reader.position();
        bit = start;
        if (stopAt(start))
            return Outcome::stopped;
        if (start >= scan.bitCount)
            return Outcome::ranOut;
        if (records.size() >= scan.mcuCount)
            return Outcome::full;
        const std::size_t used = placed ? 0 : records.size() * mcuSize;
        if (!placed)
            records.coefficients.resize(used + mcuSize + 1);
        std::int16_t* out = placed ? mcu.data() : &records.coefficients[used];
        if (!decodeMcu(scan, reader, predictions, out)) {
            records.coefficients.resize(used + 1);
            if (!restartOnError)
                return Outcome::failed;
            const std::uint64_t next = std::max(reader.position(), start + 1);
            predictions = {};
            reader.seek(std::min(next, scan.bitCount));
            continue;
        }
        const std::uint64_t end = reader.position();
        if (end > scan.bitCount) {
            records.coefficients.resize(used + 1);
            bit = end;
            return Outcome::ranOut;
        }
        // Every piece's records together are the true decoding's MCUs and each piece's
        // guesses before it falls in step: data that decodes as far more MCUs than the
        // picture has is damaged, and would fill every piece's buffer with them (a 7 MB
        // file took 1.25 GB on 15 threads). Only records kept count: guesses given up
        // are not records, and counting them refused clean files at some thread counts.
        if (allowance == 0) {
            if (scan.recordBudget.fetch_sub(1024, std::memory_order_relaxed) < std::ptrdiff_t(1024)) {
                records.coefficients.resize(used + 1);
                return Outcome::full;
            }
            allowance = 1024;
        }
        --allowance;
        if (placed)
            placeMcu(scan, records.size(), out, Predictions{}, *placed);
        records.starts.push_back(start);
        records.ends.push_back(end);
    }
}


// One thread's piece of the data: the MCUs it found from its first bit to its last, and
// those it decoded past its end until it met an MCU start a later piece found too.
struct Piece {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    Records found;
    bool endedCleanly = false;  // found's last MCU reaches the piece's end
    std::uint64_t resumeAt = 0;
    Predictions resumePredictions{};
    Records carried;
    int syncPiece = -1;  // where carried met a later piece's MCU start
    std::size_t syncRecord = 0;
    Predictions syncPredictions{};
};

// The stretch of a piece's records (found, then carried) that is the true decoding of
// MCUs firstMcu on, and what to add to each component's DC there.
struct Segment {
    int piece = 0;
    std::size_t firstRecord = 0;
    std::size_t count = 0;
    std::size_t firstMcu = 0;
    Predictions dcOffset{};
};

// The DC predictions a piece's decoding had at the start of found record `r`.
Predictions predictionsBefore(const Scan& scan, const Records& records, std::size_t r)
{
    Predictions p{};
    if (r == 0 || records.starts[r] != records.ends[r - 1])
        return p;
    const std::int16_t* previous = &records.coefficients[(r - 1) * scan.mcuSize];
    for (std::size_t c = 0; c < scan.lastBlockOf.size(); ++c)
        if (scan.lastBlockOf[c] >= 0)
            p[c] = std::uint16_t(previous[scan.blockStart[std::size_t(scan.lastBlockOf[c])]]);
    return p;
}

// Follows the true decoding from piece 0's first MCU through the pieces it synchronised
// with; nothing where it breaks off or gives other than the picture's MCU count, or
// leaves a whole byte of data unread.
std::optional<std::vector<Segment>> trueSegments(const Scan& scan, const std::vector<Piece>& pieces)
{
    std::vector<Segment> segments;
    int p = 0;
    std::size_t record = 0;
    Predictions offset{};
    std::size_t produced = 0;
    // Where the true decoding has reached: each MCU it takes must start there, within a
    // piece and from one piece to the next alike. A piece whose decoding broke off just
    // before its end guesses its next MCU start past that end, and may meet the next
    // piece there; the bits between would be skipped.
    std::uint64_t reached = 0;
    for (;;) {
        const Piece& piece = pieces[std::size_t(p)];
        const std::size_t foundCount = piece.found.size();
        const std::size_t total = foundCount + (piece.endedCleanly ? piece.carried.size() : 0);
        auto startOf = [&](std::size_t r) {
            return r < foundCount ? piece.found.starts[r] : piece.carried.starts[r - foundCount];
        };
        auto endOf = [&](std::size_t r) {
            return r < foundCount ? piece.found.ends[r] : piece.carried.ends[r - foundCount];
        };
        Segment segment{p, record, 0, produced, offset};
        std::size_t r = record;
        bool broken = false;
        while (r < total && produced + segment.count < scan.mcuCount) {
            if (startOf(r) != reached) {
                broken = true;
                break;
            }
            reached = endOf(r);
            ++segment.count;
            ++r;
        }
        if (segment.count > 0)
            segments.push_back(segment);
        produced += segment.count;
        if (produced == scan.mcuCount) {
            if (segment.count == 0 || scan.bitCount - reached >= 8)
                return std::nullopt;
            return segments;
        }
        if (broken || !piece.endedCleanly || piece.syncPiece < 0 || piece.syncPiece <= p)
            return std::nullopt;
        const Piece& next = pieces[std::size_t(piece.syncPiece)];
        const Predictions theirs = predictionsBefore(scan, next.found, piece.syncRecord);
        for (std::size_t c = 0; c < offset.size(); ++c)
            offset[c] = std::uint16_t(piece.syncPredictions[c] + offset[c] - theirs[c]);
        p = piece.syncPiece;
        record = piece.syncRecord;
    }
}

// MCUs first to last of the true decoding, each block to its place in its component's
// plane, the DC made absolute.
void placeBlocks(const Scan& scan, const std::vector<Piece>& pieces, const std::vector<Segment>& truth,
                 std::size_t first, std::size_t last, JpegCoefficients& result)
{
    auto segment = std::upper_bound(truth.begin(), truth.end(), first,
                                    [](std::size_t mcu, const Segment& s) { return mcu < s.firstMcu; }) -
                   1;
    for (std::size_t mcu = first; mcu < last; ++mcu) {
        while (mcu >= segment->firstMcu + segment->count)
            ++segment;
        const Piece& piece = pieces[std::size_t(segment->piece)];
        const std::size_t r = segment->firstRecord + (mcu - segment->firstMcu);
        if (segment->piece == 0 && r < piece.found.size())
            continue;  // placed as the first piece decoded it
        const std::int16_t* from = r < piece.found.size()
                                       ? &piece.found.coefficients[r * scan.mcuSize]
                                       : &piece.carried.coefficients[(r - piece.found.size()) * scan.mcuSize];
        placeMcu(scan, mcu, from, segment->dcOffset, result);
    }
}

// Restart intervals first to last (each from its first byte with no DC predictions, as
// many MCUs as the interval holds, ending in its last byte) straight into the planes;
// false where one is damaged.
bool decodeIntervals(const Scan& scan, std::size_t first, std::size_t last, JpegCoefficients& result)
{
    std::vector<std::int16_t> mcu(scan.mcuSize + 1);
    const std::size_t interval = std::size_t(scan.restartInterval);
    BitReader reader;
    reader.base = scan.clean.data();
    for (std::size_t i = first; i < last; ++i) {
        const std::uint64_t end =
            i + 1 < scan.restarts.size() ? std::uint64_t(scan.restarts[i + 1]) * 8 : scan.bitCount;
        reader.seek(std::uint64_t(scan.restarts[i]) * 8);
        Predictions predictions{};
        const std::size_t firstMcu = i * interval;
        const std::size_t count = std::min(interval, scan.mcuCount - firstMcu);
        for (std::size_t m = 0; m < count; ++m) {
            if (!decodeMcu(scan, reader, predictions, mcu.data()) || reader.position() > end)
                return false;
            placeMcu(scan, firstMcu + m, mcu.data(), Predictions{}, result);
        }
        if (end - reader.position() >= 8)
            return false;
    }
    return true;
}

// The entropy-coded data from `start` with its stuffed zero bytes taken out, up to the
// marker that ends it, and the position of that marker; false where no marker ends it.
// Where `restarts` are expected, they are taken out too, each where it belongs in the
// cycle of eight, and where each interval starts is noted.
bool unstuff(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t padding, bool restarts,
             std::vector<std::uint8_t>& clean, std::vector<std::size_t>& intervals, std::size_t& markerAt)
{
    clean.clear();
    intervals.assign(1, 0);
    clean.reserve(bytes.size() - start + padding);
    std::size_t at = start;
    const std::size_t size = bytes.size();
    for (;;) {
        const void* found = std::memchr(bytes.data() + at, 0xFF, size - at);
        if (!found)
            return false;
        const std::size_t ff = std::size_t(static_cast<const std::uint8_t*>(found) - bytes.data());
        clean.insert(clean.end(), bytes.data() + at, bytes.data() + ff);
        std::size_t after = ff + 1;
        while (after < size && bytes[after] == 0xFF)
            ++after;
        if (after >= size)
            return false;
        // Fill bytes belong before a marker only: libjpeg's decoders read FF FF 00 in
        // two different ways.
        if (bytes[after] == 0 && after > ff + 1)
            return false;
        if (bytes[after] == 0) {
            clean.push_back(0xFF);
            at = after + 1;
            continue;
        }
        if (restarts && bytes[after] == 0xD0 + (intervals.size() - 1) % 8) {
            intervals.push_back(clean.size());
            at = after + 1;
            continue;
        }
        markerAt = after - 1;
        return true;
    }
}

// What follows the data: only comments and application segments before the end marker.
bool endsProperly(std::span<const std::uint8_t> bytes, std::size_t at)
{
    for (;;) {
        const int marker = readMarker(bytes, at);
        if (marker == 0xD9)
            return true;
        std::span<const std::uint8_t> skipped;
        if (!isSkippedSegment(marker) || !readSegment(bytes, at, skipped))
            return false;
    }
}

// The picture's colour space, where libjpeg settles it without a warning.
std::optional<bool> storedAsRgb(const Header& header)
{
    if (header.components.size() != 3)
        return header.sawAdobe && header.adobeTransform > 1 ? std::nullopt : std::optional<bool>(false);
    if (header.sawJfif)
        return header.sawAdobe && header.adobeTransform != 1 ? std::nullopt : std::optional<bool>(false);
    if (header.sawAdobe) {
        if (header.adobeTransform > 1)
            return std::nullopt;
        return header.adobeTransform == 0;
    }
    const FrameComponent* c = header.components.data();
    return c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B';
}

}  // namespace

std::optional<JpegCoefficients> decodeJpegCoefficients(std::span<const std::uint8_t> bytes, int kept, int threads)
{
    if (kept != 1 && kept != 2 && kept != 4 && kept != 8)
        return std::nullopt;
    Header header;
    if (!readHeader(bytes, header))
        return std::nullopt;
    const std::optional<bool> rgb = storedAsRgb(header);
    if (!rgb)
        return std::nullopt;

    JpegCoefficients result;
    result.width = header.width;
    result.height = header.height;
    result.kept = kept;
    result.storedAsRgb = *rgb;

    Scan scan;
    scan.kept = kept;

    // The tables the scan uses, each built once.
    std::array<DecodingTable, 4> dcTables;
    std::array<DecodingTable, 4> acTables;
    std::array<bool, 8> built{};
    int maxH = 1;
    int maxV = 1;
    for (const FrameComponent& c : header.components) {
        maxH = std::max(maxH, c.horizontalSampling);
        maxV = std::max(maxV, c.verticalSampling);
    }
    const bool grey = header.components.size() == 1;
    if (grey && (maxH != 1 || maxV != 1))
        return std::nullopt;
    for (const FrameComponent& c : header.components) {
        // Sampling that the pixels can be put back from: whole ratios to the largest.
        if (maxH % c.horizontalSampling != 0 || maxV % c.verticalSampling != 0)
            return std::nullopt;
        if (!header.quantisation[std::size_t(c.quantisationTable)].defined ||
            !header.dcTables[std::size_t(c.dcTable)].defined || !header.acTables[std::size_t(c.acTable)].defined)
            return std::nullopt;
        if (!built[std::size_t(c.dcTable)]) {
            if (!buildDecodingTable(header.dcTables[std::size_t(c.dcTable)], true, dcTables[std::size_t(c.dcTable)]))
                return std::nullopt;
            built[std::size_t(c.dcTable)] = true;
        }
        if (!built[4 + std::size_t(c.acTable)]) {
            if (!buildDecodingTable(header.acTables[std::size_t(c.acTable)], false, acTables[std::size_t(c.acTable)]))
                return std::nullopt;
            built[4 + std::size_t(c.acTable)] = true;
        }
    }

    scan.mcusAcross = (header.width + 8 * maxH - 1) / (8 * maxH);
    scan.mcusDown = (header.height + 8 * maxV - 1) / (8 * maxV);
    scan.mcuCount = std::size_t(scan.mcusAcross) * std::size_t(scan.mcusDown);
    scan.lastBlockOf.assign(header.components.size(), -1);
    std::vector<int> sides(header.components.size());
    for (std::size_t i = 0; i < header.components.size(); ++i) {
        const FrameComponent& c = header.components[i];
        sides[i] = reducedBlockSide(kept, maxH, maxV, c.horizontalSampling, c.verticalSampling);
    }
    for (const int index : header.scanOrder) {
        const FrameComponent& c = header.components[std::size_t(index)];
        const int side = sides[std::size_t(index)];
        const FrequencyFolds folds =
            frequencyFolds(header.quantisation[std::size_t(c.quantisationTable)].values, side);
        for (int v = 0; v < c.verticalSampling; ++v)
            for (int h = 0; h < c.horizontalSampling; ++h) {
                scan.folds.push_back(folds);
                scan.blockStart.push_back(scan.mcuSize);
                scan.blockSquare.push_back(side * side);
                scan.mcuSize += std::size_t(side) * std::size_t(side);
                scan.lastBlockOf[std::size_t(index)] = scan.blocksInMcu++;
                scan.dcTable.push_back(&dcTables[std::size_t(c.dcTable)]);
                scan.acTable.push_back(&acTables[std::size_t(c.acTable)]);
                scan.component.push_back(index);
                scan.horizontalOffset.push_back(h);
                scan.verticalOffset.push_back(v);
            }
    }
    if (scan.blocksInMcu > mostBlocksInMcu)
        return std::nullopt;

    // Room after the data for an MCU decoded from past its end (at most 64 codes of 31
    // bits a block) and the bit reader's last word.
    const std::size_t padding = std::size_t(mostBlocksInMcu) * 64 * 4 + 1024;
    std::size_t markerAt = 0;
    scan.restartInterval = header.restartInterval;
    if (!unstuff(bytes, header.dataStart, padding, scan.restartInterval > 0, scan.clean, scan.restarts, markerAt) ||
        !endsProperly(bytes, markerAt))
        return std::nullopt;
    scan.bitCount = std::uint64_t(scan.clean.size()) * 8;
    // Every block takes two bits at least (a DC code and an end of block): data too
    // short for the picture's blocks is damaged, and nothing is allocated for them.
    if (std::uint64_t(scan.mcuCount) * std::uint64_t(scan.blocksInMcu) * 2 > scan.bitCount)
        return std::nullopt;
    scan.clean.resize(scan.clean.size() + padding, 0);

    const int pieceCount = std::clamp(threads, 1, 64);
    auto allocatePlanes = [&] {
        for (std::size_t i = 0; i < header.components.size(); ++i) {
            const FrameComponent& c = header.components[i];
            JpegComponent component;
            component.kept = sides[i];
            component.horizontalSampling = c.horizontalSampling;
            component.verticalSampling = c.verticalSampling;
            component.blocksWide = scan.mcusAcross * c.horizontalSampling;
            component.blocksHigh = scan.mcusDown * c.verticalSampling;
            component.quantisation = header.quantisation[std::size_t(c.quantisationTable)].values;
            component.coefficients.resize(std::size_t(component.blocksWide) * std::size_t(component.blocksHigh) *
                                          std::size_t(component.kept) * std::size_t(component.kept));
            result.components.push_back(std::move(component));
        }
    };

    if (scan.restartInterval > 0) {
        // The intervals split the data exactly: each thread decodes a run of them.
        const std::size_t intervals =
            (scan.mcuCount + std::size_t(scan.restartInterval) - 1) / std::size_t(scan.restartInterval);
        if (scan.restarts.size() != intervals)
            return std::nullopt;
        allocatePlanes();
        std::atomic<bool> damaged{false};
        parallelFor(pieceCount, [&](int j) {
            const std::size_t first = intervals * std::size_t(j) / std::size_t(pieceCount);
            const std::size_t last = intervals * std::size_t(j + 1) / std::size_t(pieceCount);
            if (!decodeIntervals(scan, first, last, result))
                damaged = true;
        });
        if (damaged)
            return std::nullopt;
        return result;
    }
    // Twice the picture's MCUs, and for each piece room for its first guesses and checks.
    scan.recordBudget = std::ptrdiff_t(2 * scan.mcuCount) + std::ptrdiff_t(4096) * pieceCount;
    std::vector<Piece> pieces(static_cast<std::size_t>(pieceCount));
    // The first piece places its blocks as it decodes them, which the others leave to the
    // end and do as a copy, shared out: it takes 7 eighths of the others' share of the
    // data (with equal shares it took 38 to 43 ms where the second took 32 to 37, on two
    // threads).
    const std::uint64_t shares = 8 * std::uint64_t(pieceCount) - 1;
    auto pieceStart = [&](int j) { return j == 0 ? 0 : scan.bitCount * (8 * std::uint64_t(j) - 1) / shares; };
    for (int j = 0; j < pieceCount; ++j) {
        pieces[std::size_t(j)].begin = pieceStart(j);
        pieces[std::size_t(j)].end = j + 1 < pieceCount ? pieceStart(j + 1) : scan.bitCount;
    }
    const std::size_t expectedRecords =
        std::size_t(std::uint64_t(scan.mcuCount) * 8 / shares) + scan.mcuCount / 64 + 16;

    // The first piece's decoding is the true one from its first MCU on: its blocks go
    // straight into the planes.
    allocatePlanes();
    parallelFor(pieceCount, [&](int j) {
        Piece& piece = pieces[std::size_t(j)];
        piece.found.reserve(std::min(expectedRecords, scan.mcuCount), j == 0 ? 0 : scan.mcuSize);
        std::uint64_t bit = piece.begin;
        Predictions predictions{};
        const Outcome outcome = decodeRecords(
            scan, piece.found, bit, predictions, j > 0, [&](std::uint64_t at) { return at >= piece.end; },
            j == 0 ? &result : nullptr);
        if (outcome == Outcome::stopped && j + 1 < pieceCount) {
            piece.endedCleanly = true;
            piece.resumeAt = bit;
            piece.resumePredictions = predictions;
        }
    });

    parallelFor(pieceCount - 1, [&](int j) {
        Piece& piece = pieces[std::size_t(j)];
        if (!piece.endedCleanly)
            return;
        int other = j + 1;
        std::size_t index = 0;
        auto synchronised = [&](std::uint64_t at) {
            while (other < pieceCount) {
                const Piece& later = pieces[std::size_t(other)];
                if (at >= later.end) {
                    ++other;
                    index = 0;
                    continue;
                }
                const std::vector<std::uint64_t>& starts = later.found.starts;
                while (index < starts.size() && starts[index] < at)
                    ++index;
                if (index < starts.size() && starts[index] == at) {
                    piece.syncPiece = other;
                    piece.syncRecord = index;
                    return true;
                }
                return false;
            }
            return false;
        };
        std::uint64_t bit = piece.resumeAt;
        Predictions predictions = piece.resumePredictions;
        piece.carried.reserve(64, scan.mcuSize);
        if (decodeRecords(scan, piece.carried, bit, predictions, false, synchronised) == Outcome::stopped)
            piece.syncPredictions = predictions;
        else
            piece.syncPiece = -1;
    });

    const std::optional<std::vector<Segment>> segments = trueSegments(scan, pieces);
    if (!segments) {
        // Where data repeat (a flat picture's MCUs all alike) a piece can lock into a wrong
        // phase that never meets the true MCU starts: every piece then carries on past its
        // end, their records use up the budget, and the true decoding stops short of the
        // picture. A file refused because the budget ran out is decoded as one piece,
        // whose answer is the same on every core count.
        if (pieceCount > 1 && scan.recordBudget.load(std::memory_order_relaxed) < 0) {
            pieces = {};
            result = {};
            scan.clean = {};
            return decodeJpegCoefficients(bytes, kept, 1);
        }
        return std::nullopt;
    }

    // The first piece placed its own MCUs as it decoded them: the threads share out the
    // rest alone (split over every MCU, the first thread found nearly all of its share
    // placed and waited on the others' copies).
    const std::size_t placedAlready = std::min(pieces[0].found.size(), scan.mcuCount);
    const std::size_t unplaced = scan.mcuCount - placedAlready;
    parallelFor(pieceCount, [&](int j) {
        const std::size_t first = placedAlready + unplaced * std::size_t(j) / std::size_t(pieceCount);
        const std::size_t last = placedAlready + unplaced * std::size_t(j + 1) / std::size_t(pieceCount);
        if (first < last)
            placeBlocks(scan, pieces, *segments, first, last, result);
    });
    return result;
}

}  // namespace grel::detail
