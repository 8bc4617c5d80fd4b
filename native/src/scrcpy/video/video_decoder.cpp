#include "scrcpy/video/video_decoder.h"

#include "scrcpy/demuxer/decoder_packet.h"

#include "logging/log.h"
#include "scrcpy/video/frame_converter.h"
#include "scrcpy/video/frame_presenter.h"

#include <string>
#include <string_view>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

namespace kest {

namespace {

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead.
std::size_t utf8_sequence_length(unsigned char lead) {
    // Each test compares the fixed high bits of a lead byte. 0xC3 >> 5 is 6, so it starts two
    // bytes; the continuation byte 0xA9 matches no pattern and gives 0.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

// FFmpeg names are plain ASCII in practice; anything that is not valid UTF-8
// is shown as U+FFFD rather than passed on raw.
std::string text_of(const char* bytes) {
    std::string out;
    if (bytes == nullptr) return out;
    const std::string_view in(bytes);
    // The step depends on the outcome: a whole sequence when valid, one byte when not. For C3 28,
    // the second byte is no continuation, so C3 becomes U+FFFD and 28 is then read afresh as '('.
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t len = utf8_sequence_length(static_cast<unsigned char>(in[i]));
        // The bounds test must come before the continuation loop, which would otherwise read past
        // the end when a sequence is cut off.
        bool valid = len != 0 && i + len <= in.size();
        for (std::size_t k = 1; valid && k < len; ++k) {
            valid = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        }
        if (valid) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

struct HwDeviceAttempt {
    AVHWDeviceType type;
    const char* name;
};

// Order is preference: DXVA2 is tried only after D3D11VA has failed.
constexpr HwDeviceAttempt kHwDeviceAttempts[] = {
    {AV_HWDEVICE_TYPE_D3D11VA, "D3D11VA"},
    {AV_HWDEVICE_TYPE_DXVA2, "DXVA2"},
};

// An empty result is not an error; create takes it as the signal to decode on the CPU.
AvBufferRefPtr create_hw_device() {
    for (const auto& attempt : kHwDeviceAttempts) {
        AVBufferRef* raw = nullptr;
        const int ret = av_hwdevice_ctx_create(&raw, attempt.type, nullptr, nullptr, 0);
        AvBufferRefPtr device(raw);
        if (ret == 0 && device) {
            log_info(log_target::kDecoder, "Hardware acceleration '{}' initialized successfully", attempt.name);
            return device;
        }
        log_warn(log_target::kDecoder, "Hardware acceleration '{}' unavailable (ret={})", attempt.name, ret);
    }
    return {};
}

// A download carries the pixels only; the conversion also needs what the
// surface says about its colours. Field by field, since copying all of the
// frame's properties would allocate its side data on every frame.
void copy_colour_description(AVFrame& downloaded, const AVFrame& surface) {
    downloaded.color_range = surface.color_range;
    downloaded.colorspace = surface.colorspace;
    downloaded.color_primaries = surface.color_primaries;
    downloaded.color_trc = surface.color_trc;
    downloaded.chroma_location = surface.chroma_location;
}

}  // namespace

// Only the surface formats that belong to the two device types tried above count. VAAPI and
// VideoToolbox have log names but are not treated as hardware here.
bool is_hardware_pixel_format(int format) { return format == AV_PIX_FMT_D3D11 || format == AV_PIX_FMT_DXVA2_VLD; }

const char* pixel_format_log_name(int format) {
    switch (format) {
        case AV_PIX_FMT_YUV420P: return "YUV420P";
        case AV_PIX_FMT_NV12: return "NV12";
        case AV_PIX_FMT_VAAPI: return "VAAPI";
        case AV_PIX_FMT_DXVA2_VLD: return "DXVA2_VLD (DirectX Surface)";
        case AV_PIX_FMT_VIDEOTOOLBOX: return "VideoToolbox";
        case AV_PIX_FMT_D3D11: return "D3D11 (Direct3D 11 Surface)";
        default: return "Unknown/Other";
    }
}

AVPixelFormat select_hw_pixel_format(AVCodecContext* /*context*/, const AVPixelFormat* formats) {
    if (formats == nullptr) return AV_PIX_FMT_NONE;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        if (is_hardware_pixel_format(*f)) return *f;
    }
    // If the list holds nothing but its terminator, this returns that terminator, AV_PIX_FMT_NONE.
    return formats[0];
}

Result<VideoDecoder> VideoDecoder::create(AVCodecID codec_id) {
    const int id = static_cast<int>(codec_id);
    log_info(log_target::kDecoder, "Finding FFmpeg decoder for codec ID: {}", id);
    const AVCodec* codec = avcodec_find_decoder(codec_id);
    if (codec == nullptr) return failf("FFmpeg decoder not found for codec ID: {}", id);
    log_info(log_target::kDecoder, "Found decoder: '{}'", text_of(codec->name));

    VideoDecoder decoder;
    decoder.context_.reset(avcodec_alloc_context3(codec));
    if (!decoder.context_) return fail("Failed to allocate FFmpeg AVCodecContext");
    AVCodecContext* ctx = decoder.context_.get();
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_FAST;

    decoder.hw_device_ = create_hw_device();
    if (decoder.hw_device_) {
        log_info(log_target::kDecoder, "Attaching hardware device context and get_format callback to codec context");
        ctx->hw_device_ctx = av_buffer_ref(decoder.hw_device_.get());
        ctx->get_format = select_hw_pixel_format;
        ctx->thread_count = 1;
        ctx->thread_type = 0;
    } else {
        log_info(log_target::kDecoder, "No hardware acceleration context available, running CPU software decoding");
        ctx->thread_count = 0;
        ctx->thread_type = FF_THREAD_SLICE;
    }

    // On any failure below, `decoder` frees what it holds in release order.
    const int opened = avcodec_open2(ctx, codec, nullptr);
    if (opened < 0) return failf("Failed to open FFmpeg codec context (code: {})", opened);

    decoder.packet_.reset(av_packet_alloc());
    for (auto& frame : decoder.frames_) frame.reset(av_frame_alloc());
    decoder.sw_frame_.reset(av_frame_alloc());
    if (!decoder.packet_ || !decoder.frames_[0] || !decoder.frames_[1] || !decoder.sw_frame_) {
        return fail("Failed to allocate FFmpeg packet or frame buffers");
    }
    log_info(log_target::kDecoder, "FFmpeg codec context successfully opened");
    return decoder;
}

VideoDecoder::~VideoDecoder() = default;

Status VideoDecoder::decode(std::span<const std::uint8_t> payload, bool discard, FrameSink& sink) {
    if (payload.empty()) return {};
    const int allocated = fill_decoder_packet(*packet_, payload);
    if (allocated < 0) return failf("av_new_packet failed with code {}", allocated);

    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    // Frames already decoded are handled whatever the answer.
    receive_frames(discard, sink);
    if (sent >= 0) return {};
    // Any refusal but "try again" means FFmpeg has consumed the packet (a
    // corrupt one, for example): sending it again would decode it twice.
    if (sent != AVERROR(EAGAIN)) return failf("avcodec_send_packet failed with code {}", sent);
    // Frames were waiting to be taken; now that they are, the packet fits.
    const int resent = avcodec_send_packet(context_.get(), packet_.get());
    if (resent < 0) return failf("avcodec_send_packet failed with code {}", resent);
    receive_frames(discard, sink);
    return {};
}

void VideoDecoder::receive_frames(bool discard, FrameSink& sink) {
    // FFmpeg clears the frame it receives into: never the one in flight.
    while (avcodec_receive_frame(context_.get(), frames_[receiving_].get()) == 0) {
        if (handle_frame(*frames_[receiving_], discard, sink)) receiving_ ^= 1;
    }
}

bool VideoDecoder::handle_frame(const AVFrame& frame, bool discard, FrameSink& sink) {
    const int format = frame.format;
    const bool hardware = is_hardware_pixel_format(format);
    if (format != last_pixel_format_) {
        last_pixel_format_ = format;
        last_frame_was_hardware_ = hardware;
        log_info(log_target::kDecoder, "FFmpeg verified frame pixel format: {} (code={}, is_hw={})",
                 pixel_format_log_name(format), format, hardware);
    }
    if (discard) return false;
    if (!hardware || zero_copy_) return present_frame(sink, frame);
    sink.converter.finish();  // the download before may still be converting
    av_frame_unref(sw_frame_.get());
    // A surface without its frames context cannot be downloaded (FFmpeg would
    // dereference the missing context); treat it as a failed download.
    const int transferred = frame.hw_frames_ctx != nullptr ? av_hwframe_transfer_data(sw_frame_.get(), &frame, 0)
                                                           : AVERROR(EINVAL);
    if (transferred != 0) {
        log_warn(log_target::kDecoder, "av_hwframe_transfer_data failed with code {}; skipping hardware frame",
                 transferred);
        return false;
    }
    copy_colour_description(*sw_frame_, frame);
    (void)present_frame(sink, *sw_frame_);
    return false;
}

}  // namespace kest
