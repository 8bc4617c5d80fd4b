#pragma once

// Wine runs the Windows test programs but lacks some facilities (D3D11VA and
// DXVA2 video decoding). Tests that need one skip there, saying why.

namespace kest::test {

// True when scripts/wine-run.sh started this program (it sets KEST_UNDER_WINE=1).
bool running_under_wine();

}  // namespace kest::test

// Skips the current test under wine with the given reason printed.
#define KEST_SKIP_UNDER_WINE(reason)                                        \
    do {                                                                    \
        if (::kest::test::running_under_wine()) {                           \
            GTEST_SKIP() << "needs what wine lacks: " << (reason);         \
        }                                                                   \
    } while (false)
