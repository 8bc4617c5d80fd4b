#pragma once

#include <cstdint>
#include <memory>

#include "core/channel.h"
#include "core/error.h"
#include "core/thread.h"
#include "platform/socket.h"
#include "scrcpy/demuxer/media_packet.h"
#include "scrcpy/media_types.h"

// Reads the device's video and audio streams and hands MediaPacket records to
// the decode loops. A start operation reads the stream header on the caller's
// thread, then one demux thread reads packets until the stream ends, the owner
// clears its running flag, or the decode side drops the packet receiver.
//
// From the call on, the demuxer owns the socket: a failed start closes it, and
// the demux thread closes it when it ends.

namespace kest {

// Packets waiting between a demux thread and its decode loop.
inline constexpr std::size_t kPacketChannelCapacity = 8;

struct AudioDemuxer {
    Receiver<MediaPacket> packets;
    CodecId codec_id = codec_id::kRaw;  // raw when the device sent no stream header
    NamedThread thread;                 // "scrcpy-audio-demux"; the owner joins it
};

struct VideoDemuxer {
    Receiver<MediaPacket> packets;
    CodecId codec_id = codec_id::kH264;  // h264 when the device sent no stream header
    std::uint32_t initial_width = 0;     // from the size header, else 0
    std::uint32_t initial_height = 0;
    NamedThread thread;  // "scrcpy-video-demux"; the owner joins it
};

Result<AudioDemuxer> audio_demuxer_start(platform::TcpStream socket, RunningFlag running);

// The demuxer writes `dims` only for session packets; publishing the initial
// size is the caller's job.
Result<VideoDemuxer> video_demuxer_start(platform::TcpStream socket, RunningFlag running,
                                         std::shared_ptr<VideoDims> dims);

}  // namespace kest
