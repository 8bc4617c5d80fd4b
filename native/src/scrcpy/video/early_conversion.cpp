#include "scrcpy/video/early_conversion.h"

#include "scrcpy/video/frame_converter.h"
#include "scrcpy/video/frame_sink.h"

#include <cstddef>
#include <utility>

namespace kest {

namespace {

// FFmpeg's picture structure for a whole (not field) picture.
constexpr int kFramePicture = 3;
// A picture decoded in sequence with its loop filter on reports its first
// 12 rows once the second macroblock row is filtered (the filter still
// changes the 4 rows above an unfiltered row). Any other first report is a
// picture whose rows may change later (deferred filtering) or one not
// decoded in sequence.
constexpr int kFirstFilteredRows = 12;

}  // namespace

bool EarlyConversion::suits(const AVCodecContext& context) {
    return context.codec_id == AV_CODEC_ID_H264 && context.hw_device_ctx == nullptr &&
           (context.active_thread_type & FF_THREAD_SLICE) != 0;
}

void EarlyConversion::install(AVCodecContext& context) {
    context.opaque = this;
    context.draw_horiz_band = on_rows;
    context.get_buffer2 = on_buffer;
}

void EarlyConversion::arm(FrameSink* sink) {
    sink_ = sink;
    decode_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void EarlyConversion::disarm() {
    if (converting_) drop();
    sink_ = nullptr;
}

void EarlyConversion::on_rows(AVCodecContext* context, const AVFrame* picture, int* /*offset*/, int y, int type,
                              int height) {
    auto* self = static_cast<EarlyConversion*>(context->opaque);
    if (self != nullptr && picture != nullptr) self->rows_reported(*context, *picture, y, type, height);
}

int EarlyConversion::on_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    // A new picture may take the buffer of one whose rows are still being
    // read (or free it with its pool): those bands end first.
    auto* self = static_cast<EarlyConversion*>(context->opaque);
    if (self != nullptr && self->on_decode_thread() && self->converting_) self->drop();
    return avcodec_default_get_buffer2(context, frame, flags);
}

void EarlyConversion::rows_reported(const AVCodecContext& context, const AVFrame& picture, int y, int type,
                                    int height) {
    // Slice threads report too; their rows are not taken (see the class),
    // and they touch nothing else here.
    if (!on_decode_thread() || sink_ == nullptr) return;
    if (y == 0) {
        if (converting_) drop();
        if (height == kFirstFilteredRows && type == kFramePicture) begin(context, picture);
    }
    if (!converting_ || y != next_row_ || picture.data[0] != planes_[0]) {
        next_row_ = -1;  // out of sequence: the rows converted so far stay, no more are
        return;
    }
    next_row_ = y + height;
    if (next_row_ >= height_) {
        sink_->converter.complete_rows();
    } else {
        sink_->converter.rows_final(next_row_);
    }
}

void EarlyConversion::begin(const AVCodecContext& context, const AVFrame& picture) {
    // The frame that shows the picture is cropped to the context's size.
    if (context.width <= 0 || context.height <= 0 || context.width > picture.width ||
        context.height > picture.height) {
        return;
    }
    const yuv::Converter* conversion = sink_->converter.converter_for(picture, sink_->bgra_output);
    if (conversion == nullptr) return;
    yuv::Picture planes = picture_of(picture);
    planes.width = context.width;
    planes.height = context.height;
    pixels_ = sink_->pool->take(static_cast<std::size_t>(context.width) * static_cast<std::size_t>(context.height) * 4);
    if (!sink_->converter.begin_rows(*conversion, planes, pixels_)) {
        sink_->pool->give_back(std::move(pixels_));
        return;
    }
    for (int i = 0; i < 3; ++i) {
        planes_[i] = picture.data[i];
        line_sizes_[i] = picture.linesize[i];
    }
    width_ = context.width;
    height_ = context.height;
    format_ = picture.format;
    colorspace_ = picture.colorspace;
    range_ = picture.color_range;
    converting_ = true;
    next_row_ = 0;
}

bool EarlyConversion::shows_picture(const AVFrame& frame) const {
    for (int i = 0; i < 3; ++i) {
        if (frame.data[i] != planes_[i] || frame.linesize[i] != line_sizes_[i]) return false;
    }
    return frame.width == width_ && frame.height == height_ && frame.format == format_ &&
           frame.colorspace == colorspace_ && frame.color_range == range_ && frame.decode_error_flags == 0 &&
           (frame.flags & AV_FRAME_FLAG_CORRUPT) == 0;
}

ConvertedRows EarlyConversion::take(const AVFrame& frame) {
    if (!converting_ || sink_ == nullptr) return {};
    sink_->converter.finish();
    converting_ = false;
    const int rows = sink_->converter.rows_converted();
    if (rows <= 0 || !shows_picture(frame)) {
        sink_->pool->give_back(std::move(pixels_));
        return {};
    }
    ++frames_with_rows_;
    if (rows >= height_) ++whole_frames_;
    return {std::move(pixels_), rows};
}

void EarlyConversion::drop() {
    sink_->converter.finish();
    sink_->pool->give_back(std::move(pixels_));
    converting_ = false;
}

}  // namespace kest
