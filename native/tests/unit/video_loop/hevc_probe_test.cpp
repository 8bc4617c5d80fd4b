#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scrcpy/video/hevc_probe.h"

namespace kest {
namespace {

struct ProbeCase {
    std::string name;
    std::vector<std::uint8_t> payload;
    bool finds_hevc;
};

class HevcProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HevcProbe, FindsOnlyAVideoParameterSetAtAScannedStartCode) {
    EXPECT_EQ(payload_announces_hevc(GetParam().payload), GetParam().finds_hevc);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, HevcProbe,
    ::testing::Values(
        ProbeCase{"FourByteStartCodeVps", {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C}, true},
        ProbeCase{"ThreeByteStartCodeVps", {0x00, 0x00, 0x01, 0x40, 0x01, 0x0C}, true},
        // Bit 0 of the first header byte is the layer id's top bit; the mask ignores it.
        ProbeCase{"VpsWithLayerBit", {0x00, 0x00, 0x00, 0x01, 0x41, 0x01, 0x0C}, true},
        // The forbidden bit is outside the mask too.
        ProbeCase{"VpsWithForbiddenBit", {0x00, 0x00, 0x00, 0x01, 0xC0, 0x01, 0x0C}, true},
        ProbeCase{"H264SpsPpsIdr",
                  {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x00, 0x00, 0x01, 0x65, 0x88},
                  false},
        ProbeCase{"HevcSpsOnly", {0x00, 0x00, 0x00, 0x01, 0x42, 0x01, 0x01, 0x01}, false},
        ProbeCase{"VpsAfterAnH264Unit", {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C}, true},
        ProbeCase{"NoStartCode", {0x40, 0x01, 0x0C, 0x40, 0x01, 0x0C}, false},
        ProbeCase{"FourBytesAreNotScanned", {0x00, 0x00, 0x01, 0x40}, false},
        ProbeCase{"Empty", {}, false},
        ProbeCase{"FiveBytesScanned", {0x00, 0x00, 0x01, 0x40, 0x01}, true},
        // A 3-byte start code at size - 4: its header byte is the last one, never examined.
        ProbeCase{"StartCodeAtSizeMinusFour", {0x11, 0x22, 0x00, 0x00, 0x01, 0x40}, false},
        // The same start code one byte earlier is examined.
        ProbeCase{"StartCodeAtSizeMinusFive", {0x11, 0x00, 0x00, 0x01, 0x40, 0x22}, true}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kest
