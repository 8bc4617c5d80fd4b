#pragma once

#include "scrcpy/video/frame_pool.h"

#include <atomic>
#include <cstdint>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kest {

struct FrameSink;

// Rows of a frame's RGBA picture written before the frame left the decoder.
struct ConvertedRows {
    FramePool::Buffer pixels;  // the whole picture's buffer, from the sink's pool
    int rows = 0;              // written from the top; 0 when nothing was
};

// Converts the rows of a picture that FFmpeg's H.264 decoder reports final
// (its draw_horiz_band callback) on the conversion helpers while the decode
// thread decodes the rows below, so that little is left to convert when the
// frame comes out. Only rows reported on the decode thread, in order from
// the top, as a picture decoded in sequence reports them, are converted:
// slices decoded on FFmpeg's other threads report rows before the slice
// above them is done. A frame that turns out not to be that picture (other
// planes, size or colours, or flagged as damaged) is converted in full as
// before. Owned by the decoder, at a fixed address that the codec context
// points at; used on the decode thread.
class EarlyConversion {
public:
    // Whether the opened context reports rows this way: H.264 decoded in
    // software with slice threads, where FFmpeg's error concealment (which
    // rewrites finished rows) is off.
    static bool suits(const AVCodecContext& context);

    // Sets the callbacks on a context that suits; `this` must outlive its use.
    void install(AVCodecContext& context);

    // For one submission to the decoder: rows reported meanwhile are
    // converted through `sink` (its converter, pool and colour order); none
    // with a null sink, when the frames will be dropped.
    void arm(FrameSink* sink);
    // After the submission and its frames: drops a conversion no frame took.
    void disarm();

    // What was converted for the picture `frame` shows; nothing when it
    // shows another one. Waits for the bands still being converted.
    ConvertedRows take(const AVFrame& frame);

    // Frames that left the decoder with rows converted, and of them those
    // wholly converted (for the benchmarks and tests).
    std::uint64_t frames_with_rows() const { return frames_with_rows_; }
    std::uint64_t whole_frames() const { return whole_frames_; }

private:
    static void on_rows(AVCodecContext* context, const AVFrame* picture, int offset[AV_NUM_DATA_POINTERS], int y,
                        int type, int height);
    static int on_buffer(AVCodecContext* context, AVFrame* frame, int flags);

    void rows_reported(const AVCodecContext& context, const AVFrame& picture, int y, int type, int height);
    void begin(const AVCodecContext& context, const AVFrame& picture);
    bool shows_picture(const AVFrame& frame) const;
    // Waits for the bands in flight, drops the rest and the buffer.
    void drop();

    // Any thread may ask; only the one that armed gets a yes. Relaxed: a
    // slice thread sees either id, and neither is its own.
    bool on_decode_thread() const {
        return std::this_thread::get_id() == decode_thread_.load(std::memory_order_relaxed);
    }

    // The only member FFmpeg's other threads read.
    std::atomic<std::thread::id> decode_thread_{};
    FrameSink* sink_ = nullptr;
    bool converting_ = false;  // a picture's rows are being converted
    int next_row_ = 0;         // the first row not yet reported, while converting
    // The picture being converted, as the frame that shows it must be.
    std::uint8_t* planes_[3] = {};
    int line_sizes_[3] = {};
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;
    int colorspace_ = 0;
    int range_ = 0;
    FramePool::Buffer pixels_;
    std::uint64_t frames_with_rows_ = 0;
    std::uint64_t whole_frames_ = 0;
};

}  // namespace kest
