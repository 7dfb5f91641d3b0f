// The software runtime, always reached through the stock dispatcher (the
// test environment sets INTEL_MEDIA_RUNTIME=MSDK and the runtime's folder).
#include "mfxsw_test_util.hpp"

#include <gtest/gtest.h>

using namespace mfxsw_test;

namespace {

TEST(mfxsw_session, software_session_reports_runtime_version) {
  for (int round = 0; round < 2; ++round) {  // the dispatcher unloads at every close
    session_t s;
    ASSERT_EQ(s.status_, MFX_ERR_NONE);
    mfxIMPL impl = 0;
    ASSERT_EQ(MFXQueryIMPL(s, &impl), MFX_ERR_NONE);
    EXPECT_EQ(MFX_IMPL_BASETYPE(impl), MFX_IMPL_SOFTWARE);
    mfxVersion v{};
    ASSERT_EQ(MFXQueryVersion(s, &v), MFX_ERR_NONE);
    EXPECT_EQ(v.Major, 1);
    EXPECT_EQ(v.Minor, 35);
  }
}

TEST(mfxsw_session, newer_api_than_runtime_is_refused) {
  session_t s(MFX_IMPL_SOFTWARE, 36);
  EXPECT_LT(s.status_, MFX_ERR_NONE);
}

// The hardware runtime may open a session without a device; it then refuses
// the decoder. Either way the answer is an error status.
TEST(mfxsw_session, hardware_session_fails_without_device) {
  session_t s(MFX_IMPL_HARDWARE_ANY, 11);
  if (s.status_ != MFX_ERR_NONE) {
    EXPECT_LT(s.status_, MFX_ERR_NONE);
    return;
  }
  mfxVideoParam par{};
  par.AsyncDepth = 1;
  par.IOPattern = MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.FrameInfo = nv12_info(176, 100);
  mfxFrameAllocRequest request{};
  mfxStatus st = MFXVideoDECODE_Query(s, &par, &par);
  if (st >= MFX_ERR_NONE)
    st = MFXVideoDECODE_QueryIOSurf(s, &par, &request);
  if (st >= MFX_ERR_NONE)
    st = MFXVideoDECODE_Init(s, &par);
  EXPECT_LT(st, MFX_ERR_NONE);
}

}  // namespace
