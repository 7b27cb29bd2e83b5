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
// is reused for rows ahead, and decoding keeps only a bounded distance ahead of it.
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
    // after their memory was reused.
    bool failed() const;

    // How far behind the furthest read rows are still kept while streaming: libvips's
    // disc writer computes the strips of two buffers of rows at most (each as tall as
    // its vips_get_tile_size gives for this width and thread count), plus room for the
    // margins that neighbourhood steps read.
    static int rowsKeptBehind(int width);
    // How far ahead of the furthest read decoding may run while streaming.
    static constexpr int decodedAhead = 512;
    // Rows asked of libvips at a time: its decoders' pipelines reuse their buffers for
    // strips of this height, and allocate (and clear) new ones for taller requests.
    static constexpr int readRows = 16;

private:
    void decode();
    // Moves the memory of the rows that no read can need any more to rows not yet
    // decoded. Called with the lock held.
    void recycle();

    vips::VImage image_;
    const int width_;
    const int height_;
    const std::size_t rowBytes_;
    const int keptBehind_;
    // Address space for every row. Memory is committed as rows are first written, and
    // once the strips are past a piece of it, that piece's pages are moved (mremap) to
    // rows not yet decoded: a picture of any height then touches only the pages of a
    // window of rows, and a fresh page costs a fault and its clearing (several
    // microseconds each on the development machine, the decoder's largest cost after
    // the decoding itself). Huge pages fault less often but clear 2 MB at a time ahead
    // of the rows, on memory the process has not touched: they cost more than they saved.
    std::uint8_t* rows_ = nullptr;
    std::size_t mapped_ = 0;
    std::size_t reused_ = 0;      // bytes from the start whose pages have moved on
    std::size_t nextTarget_ = 0;  // where the next moved piece goes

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
