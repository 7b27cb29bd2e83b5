#include "render/JpegBands.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <new>
#include <vector>

#include <jpeglib.h>


namespace grel::detail {

namespace {

constexpr std::uint8_t markerByte = 0xFF;
constexpr std::uint8_t firstRestart = 0xD0;  // RST0; RST7 is 0xD7
constexpr std::uint8_t endOfPicture = 0xD9;
constexpr std::uint8_t startOfScan = 0xDA;

// One thread's encoder, kept from band to band: libjpeg's state, the band's samples and
// its compressed bytes.
struct BandEncoder {
    jpeg_compress_struct info{};
    struct Errors {
        jpeg_error_mgr manager{};
        std::jmp_buf jump{};
    } errors;
    jpeg_destination_mgr destination{};
    std::vector<JOCTET> compressed;
    std::vector<std::uint8_t> samples;
    std::vector<JSAMPROW> rows;
    bool created = false;

    ~BandEncoder()
    {
        if (created)
            jpeg_destroy_compress(&info);
    }
};

BandEncoder& encoderOf(j_compress_ptr info) { return *static_cast<BandEncoder*>(info->client_data); }

[[noreturn]] void jumpBack(j_common_ptr info)
{
    auto* errors = reinterpret_cast<BandEncoder::Errors*>(info->err);
    std::longjmp(errors->jump, 1);
}

void stayQuiet(j_common_ptr) {}

// The compressed bytes go into a growing buffer of the encoder's own.
void startBuffer(j_compress_ptr info)
{
    BandEncoder& e = encoderOf(info);
    if (e.compressed.size() < 65536)
        e.compressed.resize(65536);
    e.destination.next_output_byte = e.compressed.data();
    e.destination.free_in_buffer = e.compressed.size();
}

boolean growBuffer(j_compress_ptr info)
{
    BandEncoder& e = encoderOf(info);
    const std::size_t used = e.compressed.size();
    e.compressed.resize(2 * used);
    e.destination.next_output_byte = e.compressed.data() + used;
    e.destination.free_in_buffer = e.compressed.size() - used;
    return TRUE;
}

void endBuffer(j_compress_ptr info)
{
    BandEncoder& e = encoderOf(info);
    e.compressed.resize(e.compressed.size() - e.destination.free_in_buffer);
}

// Sets up libjpeg as libvips's writer does for these options: the quality's tables,
// libjpeg's standard Huffman tables, the chroma halved both ways, and a restart
// marker after every row of MCUs.
bool create(BandEncoder& e, const JpegBandLayout& layout, std::string& failure)
{
    e.info.err = jpeg_std_error(&e.errors.manager);
    e.errors.manager.error_exit = jumpBack;
    e.errors.manager.output_message = stayQuiet;
    if (setjmp(e.errors.jump)) {
        char text[JMSG_LENGTH_MAX];
        (*e.info.err->format_message)(reinterpret_cast<j_common_ptr>(&e.info), text);
        failure = text;
        return false;
    }
    jpeg_create_compress(&e.info);
    e.created = true;
    e.info.client_data = &e;
    e.destination.init_destination = startBuffer;
    e.destination.empty_output_buffer = growBuffer;
    e.destination.term_destination = endBuffer;
    e.info.dest = &e.destination;
    e.info.image_width = static_cast<JDIMENSION>(layout.width);
    e.info.image_height = static_cast<JDIMENSION>(layout.mcuRows());
    e.info.input_components = layout.components;
    e.info.in_color_space = layout.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&e.info);
    jpeg_set_quality(&e.info, layout.quality, TRUE);
    if (layout.components == 3) {
        e.info.comp_info[0].h_samp_factor = 2;
        e.info.comp_info[0].v_samp_factor = 2;
        for (int c = 1; c < 3; ++c) {
            e.info.comp_info[c].h_samp_factor = 1;
            e.info.comp_info[c].v_samp_factor = 1;
        }
    }
    e.info.write_JFIF_header = FALSE;
    e.info.optimize_coding = FALSE;
    e.info.restart_interval = static_cast<unsigned>(layout.restartInterval());
    return true;
}

// Encodes `count` rows of samples; leaves in `compressed` the band's compressed data,
// its own restart markers numbered from RST0.
bool encodeBand(BandEncoder& e, int count, std::string& failure)
{
    if (setjmp(e.errors.jump)) {
        char text[JMSG_LENGTH_MAX];
        (*e.info.err->format_message)(reinterpret_cast<j_common_ptr>(&e.info), text);
        failure = text;
        jpeg_abort_compress(&e.info);
        return false;
    }
    e.info.image_height = static_cast<JDIMENSION>(count);
    jpeg_start_compress(&e.info, TRUE);
    for (int done = 0; done < count;)
        done += static_cast<int>(jpeg_write_scanlines(&e.info, e.rows.data() + done, static_cast<JDIMENSION>(count - done)));
    jpeg_finish_compress(&e.info);
    return true;
}

// The band's compressed data as it stands in the whole file: after its own header and
// before its end marker, its restart markers renumbered to follow the `intervalsBefore`
// intervals above it.
std::string_view bandData(std::vector<JOCTET>& compressed, int intervalsBefore)
{
    const std::string_view all(reinterpret_cast<const char*>(compressed.data()), compressed.size());
    const std::size_t from = jpegHeaderEnd(all);
    std::size_t to = compressed.size();
    if (from == 0 || to < from + 2)
        return {};
    to -= 2;  // the end marker
    const int shift = intervalsBefore % 8;
    if (shift != 0) {
        // In the compressed data a 0xFF byte is followed by 0 (a stuffed byte) or starts a
        // marker: here only restart markers.
        for (std::size_t i = from; i + 1 < to; ++i)
            if (compressed[i] == markerByte) {
                const std::uint8_t next = compressed[i + 1];
                if (next >= firstRestart && next <= firstRestart + 7)
                    compressed[i + 1] = std::uint8_t(firstRestart + (next - firstRestart + shift) % 8);
                ++i;
            }
    }
    return all.substr(from, to - from);
}

}  // namespace

std::size_t jpegHeaderEnd(std::string_view bytes)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    if (bytes.size() < 2 || byte(0) != markerByte || byte(1) != 0xD8)
        return 0;
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (byte(at) != markerByte)
            return 0;
        if (byte(at + 1) == markerByte) {  // fill bytes before a marker
            ++at;
            continue;
        }
        const std::size_t length = std::size_t(byte(at + 2)) << 8 | byte(at + 3);
        if (length < 2)
            return 0;
        const std::size_t end = at + 2 + length;
        if (byte(at + 1) == startOfScan)
            return end <= bytes.size() ? end : 0;
        at = end;
    }
    return 0;
}

bool encodeJpegBands(const JpegBandLayout& layout, int bandRows, int threads,
                     const std::function<void(int, int, std::uint8_t*, std::ptrdiff_t)>& render,
                     const std::function<bool(const std::uint8_t*, std::size_t)>& write, std::string& failure)
{
    // Room for any failure's text, made first: when memory runs out, telling so must not
    // need more of it.
    failure.clear();
    failure.reserve(JMSG_LENGTH_MAX);
    const int mcu = layout.mcuRows();
    bandRows = std::max(mcu, bandRows / mcu * mcu);
    const int bands = (layout.height + bandRows - 1) / bandRows;
    const int intervalsPerBand = bandRows / mcu;
    const std::ptrdiff_t rowBytes = std::ptrdiff_t(layout.width) * layout.components;

    std::mutex lock;
    std::condition_variable rendered;
    // Bands are rendered in order down the picture, none `threads` bands or more below
    // the first one still being rendered: the rows the renders read stay within those
    // kept behind the furthest read. A band's compressed data waits for the bands above
    // it to be written; whoever finishes the band that is next writes what follows it.
    std::vector<char> renderDone(static_cast<std::size_t>(bands), 0);
    int firstUnrendered = 0;
    std::vector<std::string> compressedBands(static_cast<std::size_t>(bands));
    std::vector<char> encoded(static_cast<std::size_t>(bands), 0);
    int written = 0;
    std::atomic<bool> failed{false};
    threads = std::max(1, std::min(threads, bands));
    std::atomic<int> next{0};

    const auto writeBand = [&](int band) {
        // The restart marker that ends the band above, the band's data, and after the
        // last band the end of the picture.
        const std::uint8_t restart[2] = {markerByte, std::uint8_t(firstRestart + (band * intervalsPerBand + 7) % 8)};
        const std::string& data = compressedBands[std::size_t(band)];
        bool ok = (band == 0 || write(restart, 2)) &&
                  write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        if (ok && band == bands - 1) {
            const std::uint8_t end[2] = {markerByte, endOfPicture};
            ok = write(end, 2);
        }
        std::string().swap(compressedBands[std::size_t(band)]);
        return ok;
    };

    // Every thread goes through its bands to the end whatever fails, for the others wait
    // for each band to be marked rendered and encoded: a failure, lack of memory
    // included, only stops the bands' work and their writing.
    const auto encodeBands = [&] {
        BandEncoder e;
        std::string why;
        bool outOfMemory = false;  // rather than a message made where there is no memory
        bool ok = false;
        try {
            why.reserve(JMSG_LENGTH_MAX);
            ok = create(e, layout, why);
            e.samples.resize(std::size_t(rowBytes) * std::size_t(bandRows));
            for (int r = 0; r < bandRows; ++r)
                e.rows.push_back(e.samples.data() + std::ptrdiff_t(r) * rowBytes);
        } catch (const std::bad_alloc&) {
            ok = false;
            outOfMemory = true;
        }
        for (int band = next++; band < bands; band = next++) {
            const int y = band * bandRows;
            const int count = std::min(bandRows, layout.height - y);
            {
                std::unique_lock hold(lock);
                rendered.wait(hold, [&] { return band < firstUnrendered + threads; });
            }
            ok = ok && !failed.load();
            if (ok) {
                try {
                    render(y, count, e.samples.data(), rowBytes);
                } catch (const std::bad_alloc&) {
                    ok = false;
                    outOfMemory = true;
                } catch (...) {
                    ok = false;
                    why.assign("the picture could not be computed");
                }
            }
            {
                const std::lock_guard hold(lock);
                renderDone[std::size_t(band)] = 1;
                while (firstUnrendered < bands && renderDone[std::size_t(firstUnrendered)])
                    ++firstUnrendered;
            }
            rendered.notify_all();
            std::string_view data;
            try {
                ok = ok && encodeBand(e, count, why);
                data = ok ? bandData(e.compressed, band * intervalsPerBand) : std::string_view();
            } catch (const std::bad_alloc&) {
                ok = false;
                outOfMemory = true;
            }
            ok = ok && !data.empty();
            const std::lock_guard hold(lock);
            if (ok && !failed.load()) {
                try {
                    compressedBands[std::size_t(band)].assign(data);
                } catch (const std::bad_alloc&) {
                    ok = false;
                    outOfMemory = true;
                }
            }
            if (!ok && !failed.load()) {
                failed = true;
                // Within the room made for it.
                if (outOfMemory)
                    failure.assign(notEnoughMemory);
                else if (why.empty())
                    failure.assign("the encoder failed");
                else
                    failure.assign(why, 0, JMSG_LENGTH_MAX);
            }
            encoded[std::size_t(band)] = 1;
            while (written < bands && encoded[std::size_t(written)]) {
                if (!failed.load() && !writeBand(written))
                    failed = true;
                ++written;
            }
        }
    };
    // Threads of the export's own, as libvips's writer has, so that the engine's pool
    // stays free for whatever else renders meanwhile (the app's previews). One that
    // cannot be started leaves its bands to the others.
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(encodeBands);
        } catch (const std::exception&) {  // no thread, or no memory for one
            break;
        }
    }
    encodeBands();
    for (std::thread& helper : helpers)
        helper.join();
    return !failed;
}

}  // namespace grel::detail
