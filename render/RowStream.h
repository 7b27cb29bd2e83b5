#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "render/PixelMemory.h"

namespace grel::detail {

// Decodes a picture's rows, top to bottom, into memory its caller gives.
class RowReader {
public:
    virtual ~RowReader() = default;
    // Rows [y, y + count) into rows[0 ... count - 1], each as wide as the picture; y is
    // where the previous read ended. False when they cannot be decoded.
    virtual bool read(int y, int count, std::uint8_t* const* rows) = 0;
    // Whether the last failed read failed for want of memory rather than of the file.
    virtual bool ranOutOfMemory() const { return false; }
};

// The rows of a picture that is read top to bottom, decoded ahead of its readers by a
// thread of its own. A file opened for one pass (an export) is decoded by one thread
// at a time however many threads read it; decoding it ahead in tall bands keeps that
// thread busy while the readers compute, and spares each reader a walk through the
// decoder's pipeline of regions and buffers for every strip.
//
// Every row is kept until `beginStreaming`. From then on the readers are expected to
// move down the picture as a writer's strips do: rows far behind the furthest read are
// recycled, and decoding keeps only a bounded distance ahead of it.
class RowStream {
public:
    // Starts decoding `image`, whose pixels are `pixelBytes` bytes each, through libvips
    // or, when given, `reader` (which decodes the same pixels itself).
    RowStream(vips::VImage image, std::size_t pixelBytes, std::unique_ptr<RowReader> reader = nullptr);
    ~RowStream();
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;

    // Rows [y, y + count) of the picture, left to right from column 0: waits until they
    // are decoded and keeps them until `release(y)`. False (nothing kept) when the
    // decoder failed before them, or they were recycled.
    bool acquire(int y, int count, std::vector<const std::uint8_t*>& rows);
    void release(int y);

    // Reads from now on move down the picture (see above); some read up to
    // `readsAhead` rows below the rows that others still need.
    void beginStreaming(int readsAhead = 0);
    // Reads from now on come from one reader only that moves down the picture, each
    // read released before the next: the rows above its last read are recycled at once.
    void beginSingleReader();

    // Whether a read was refused: the decoder failed, or rows were asked for again
    // after they had been recycled (here or, told by refuse(), in what a reader keeps
    // of them).
    bool failed() const;
    void refuse();
    // Whether the decoder stopped for want of memory (for its rows or its own buffers),
    // not at damage in the file.
    bool ranOutOfMemory() const;

    // How far behind the furthest read rows are still kept while streaming, for a
    // picture `width` pixels wide: libvips's disc writer computes the strips of two
    // buffers of rows at most (each as tall as its vips_get_tile_size gives for this
    // width and thread count). Readers that read further below the strips (the margins
    // of neighbourhood steps, a reduced copy built ahead) say so to `beginStreaming`.
    static int rowsKeptBehind(int width);
    // How far ahead of the furthest read decoding may run while streaming, for rows of
    // `rowBytes` bytes: the decoder is the slowest part of an export, and the reduced
    // copy's build reads its rows in steps, so a lead of some megabytes keeps it busy
    // where a short one had it wait for each step (and the step for it).
    static int rowsDecodedAhead(std::size_t rowBytes);
    // Rows are kept in bands of this height, allocated once and reused. (One mapping
    // of every row, its pages given back behind the strips or moved ahead of them,
    // measured slower on the development machine.)
    static constexpr int bandRows = 64;
    // Rows asked of libvips at a time: its decoders' pipelines reuse their buffers for
    // strips of this height, and allocate (and clear) new ones for taller requests.
    static constexpr int readRows = 16;
    static_assert(bandRows % readRows == 0, "every read of libvips starts on a multiple of readRows");

private:
    void decode();
    void failDecoding(bool outOfMemory);
    // Streaming from now on, rows kept `keptBehind` rows behind the furthest read.
    void streamKeeping(int keptBehind);
    // Recycles the bands that no read can need any more. Called with the lock held.
    void recycle();

    std::unique_ptr<RowReader> reader_;
    const int width_;
    const int height_;
    const std::size_t rowBytes_;
    const int decodedAhead_;
    int keptBehind_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    // A band's memory, cut from blocks of huge pages: a page fault for every 2 MB the
    // decoder writes instead of a page made present for every 4 KB (a band mapped on
    // its own with its pages present; that already took about 40 % less time than a
    // page fault for every 4 KB).
    using Band = std::shared_ptr<std::uint8_t[]>;
    Band newBand();
    PixelBlocks blocks_;

    std::vector<Band> bands_;  // by band index; empty once recycled
    std::vector<Band> spare_;  // recycled bands, for reuse
    int decoded_ = 0;                                     // rows decoded so far
    int furthestStart_ = 0;                               // the largest y asked for
    int furthestEnd_ = 0;                                 // the largest y + count asked for
    int firstKept_ = 0;                                   // rows above this are recycled
    std::multiset<int> held_;                             // start rows of the reads in use
    bool streaming_ = false;
    bool decodeFailed_ = false;
    bool outOfMemory_ = false;
    bool refused_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// `source` as a libvips image whose pixels are decoded ahead of their readers by a
// RowStream (through `reader` when given), every row kept: for a pipeline that reads
// it top to bottom, such as a thumbnail's resampling. The readers of a sequential
// decoder otherwise take turns decoding and then wait while each computes; ahead of
// them, the decoder runs on while they compute. Fields and metadata as the source's.
vips::VImage readAheadImage(const vips::VImage& source, std::unique_ptr<RowReader> reader = nullptr);

}  // namespace grel::detail
