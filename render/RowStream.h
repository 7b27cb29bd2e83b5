#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include <vips/vips8>

namespace grel::detail {

// The rows of a picture that is read top to bottom, decoded ahead of its readers by a
// thread of its own. A file opened for one pass (an export) is decoded by one thread
// at a time however many threads read it; decoding it ahead keeps that thread busy
// while the readers compute, and spares each reader a walk through the decoder's
// pipeline of regions and buffers for every strip.
//
// Every row is kept until `beginStreaming`, so that a first pass over the whole
// picture (the reduced copy of a recipe's wide blurs) and the pass of the strips that
// follows both read the one decode. From then on the readers are expected to move down
// the picture as a writer's strips do: the memory of rows far behind the furthest read
// is given back, and decoding keeps only a bounded distance ahead of it.
class RowStream {
public:
    // Starts decoding `image`, whose pixels are `pixelBytes` bytes each. Throws
    // std::bad_alloc when no address space is left for the rows.
    RowStream(vips::VImage image, std::size_t pixelBytes);
    ~RowStream();
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;

    // Rows [y, y + count) of the picture, `rowBytes()` apart, from column 0: waits
    // until they are decoded and keeps them until `release(y)`. Nothing (and nothing
    // kept) when the decoder failed before them, or their memory was given back.
    const std::uint8_t* acquire(int y, int count);
    void release(int y);
    std::size_t rowBytes() const { return rowBytes_; }

    // Reads from now on move down the picture (see above).
    void beginStreaming();

    // Whether a read was refused: the decoder failed, or rows were asked for again
    // after their memory was given back.
    bool failed() const;

    // How far behind the furthest read rows are still kept, and how far ahead of it
    // decoding may run, while streaming. A writer's strips in flight span a few hundred
    // rows at most.
    static constexpr int keptBehind = 2048;
    static constexpr int decodedAhead = 1024;
    // Rows asked of libvips at a time: its decoders' pipelines reuse their buffers for
    // strips of this height, and allocate (and clear) new ones for taller requests.
    static constexpr int readRows = 16;

private:
    void decode();
    // Gives back the memory of the rows that no read can need any more. Called with
    // the lock held.
    void recycle();

    vips::VImage image_;
    const int width_;
    const int height_;
    const std::size_t rowBytes_;
    // Address space for every row, committed as rows are decoded: no allocation, and
    // no clearing, per band. (Huge pages fault less often but clear memory ahead of
    // the rows: on the development machine they cost more time than they saved.)
    std::uint8_t* rows_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t givenBack_ = 0;  // bytes from the start whose memory is given back

    mutable std::mutex lock_;
    std::condition_variable changed_;
    int decoded_ = 0;        // rows decoded so far
    int furthestStart_ = 0;  // the largest y asked for
    int furthestEnd_ = 0;    // the largest y + count asked for
    int firstKept_ = 0;      // rows above this are gone
    std::multiset<int> held_;  // start rows of the reads in use
    bool streaming_ = false;
    bool decodeFailed_ = false;
    bool refused_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace grel::detail
