#pragma once

#include <cstdint>

// The function ids of the library's bridge interface, as the host's bindings
// number them: greet, the two asynchronous functions, then the scrcpy_
// functions in alphabetical order.

namespace kest::test::api {

enum FuncId : std::int32_t {
    kGreet = 1,
    kLibraryInit = 2,
    kCreateLogStream = 3,
    kClose = 4,
    kConnect = 5,
    kGetDimensions = 6,
    kHasFirstFrame = 7,
    kHasSession = 8,
    kResetVideo = 9,
    kResizeDisplay = 10,
    kSendBack = 11,
    kSendKeycode = 12,
    kSendRaw = 13,
    kSendScroll = 14,
    kSendText = 15,
    kSendTouch = 16,
    kSetVolume = 17,
    kStartApp = 18,
    kStartRecording = 19,
    kStopRecording = 20,
};

}  // namespace kest::test::api
