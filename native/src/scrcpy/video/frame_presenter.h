#pragma once

#include "scrcpy/video/frame_sink.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace kest {

// Converts one decoded frame in system memory to an RGBA PooledFrame and
// submits it to the sink's regulator (or, with a GPU surface sink and a
// Direct3D 11 frame, hands the surface on unconverted). Never fails. First
// waits for the frame presented before. True when it returned while the last
// bands of this one are still converting: the frame's planes must then stay
// untouched until sink.converter.finish(), and it is submitted once they are
// done.
bool present_frame(FrameSink& sink, const AVFrame& frame);

}  // namespace kest
