// The Media SDK session layer: opening sessions on the real dispatcher and
// runtime, and, through a stand-in table, the answers the runtime here never
// gives (warnings from MFXInitEx, hardware implementations, endless waits).
#include "transcode/mfx_internal.hpp"
#include "transcode/video_factory.hpp"

#include <gtest/gtest.h>

#include "mfx_test_util.hpp"
#include "request_context.hpp"
#include "test_checks.hpp"

namespace orvex {
namespace {

using orvex_test::request_context_t;

// Choices 0, 1 and 7 each open a software session on the real runtime at verbosity 3. Each must
// log exactly one line, at level 3, whose text starts with the software implementation and "1.",
// while the minor version is whatever the runtime reports.
TEST(mfx_internal, software_session_on_the_runtime) {
  for (int choice : {0, 1, 7}) {
    request_context_t log(3);
    {
      mfx_session_impl_t session(log.context_, choice);
      EXPECT_EQ(session.implementation(), MFX_IMPL_SOFTWARE);
    }
    // Exactly the implementation line; the runtime reports its own version.
    ASSERT_EQ(log.lines_.size(), 1u) << choice;
    EXPECT_EQ(log.levels_[0], 3);
    EXPECT_EQ(log.lines_[0].rfind("Intel QuickSync (software 1.", 0), 0u) << log.lines_[0];
  }
  // At verbosity 0, opening and closing a session must write nothing to the log.
  request_context_t quiet(0);
  { mfx_session_impl_t session(quiet.context_, 0); }
  EXPECT_TRUE(quiet.lines_.empty());
}

TEST(mfx_internal, hardware_session_never_falls_back_to_software) {
  // Without an Intel GPU the hardware runtime either refuses the session or
  // opens one whose components all fail; neither runs on our software one.
  request_context_t log(0);
  // Either outcome passes. If construction throws, the error is a 500 whose text starts with the
  // init prefix. If a session opens, it must not be software, and a VPP query for a 64x64 NV12
  // system-memory pipeline must return a negative status.
  try {
    mfx_session_impl_t session(log.context_, 2);
    EXPECT_NE(session.implementation(), MFX_IMPL_SOFTWARE);
    mfx_video_param_t par;
    par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY;
    par.vpp.In = par.vpp.Out = orvex_test::nv12_info(64, 64);
    mfx_video_param_t out = par;
    EXPECT_LT(session.vpp_query(&par, &out), MFX_ERR_NONE);
  } catch (exception const& e) {
    EXPECT_EQ(e.code_, ORVEX_500);
    EXPECT_EQ(std::string(e.what()).rfind("Can't initialize Media SDK: ", 0), 0u) << e.what();
  }
}

// A stand-in dispatcher: what it answers and what it was asked.
struct fake_t {
  // The table's lambdas capture nothing, so every answer they give and every count they keep lives
  // in these statics, shared by all tests in this file.
  static inline mfxInitParam init_{};
  static inline mfxStatus init_status_ = MFX_ERR_NONE;
  static inline mfxIMPL impl_ = MFX_IMPL_SOFTWARE;
  static inline mfxStatus sync_status_ = MFX_ERR_NONE;
  static inline int sync_calls_ = 0;
  static inline int close_calls_ = 0;

  static mfx_dispatch_table_t table() {
    init_ = {};
    init_status_ = MFX_ERR_NONE;
    impl_ = MFX_IMPL_SOFTWARE;
    sync_status_ = MFX_ERR_NONE;
    sync_calls_ = close_calls_ = 0;
    mfx_dispatch_table_t t = mfx_dispatcher_table();
    // Records the init parameters for the test to inspect, hands back the address of init_ as a
    // non-null session handle, and answers with whatever status the test chose.
    t.MFXInitEx = [](mfxInitParam par, mfxSession* session) {
      init_ = par;
      *session = reinterpret_cast<mfxSession>(&init_);
      return init_status_;
    };
    t.MFXClose = [](mfxSession) {
      ++close_calls_;
      return MFX_ERR_NONE;
    };
    t.MFXQueryIMPL = [](mfxSession, mfxIMPL* impl) {
      *impl = impl_;
      return MFX_ERR_NONE;
    };
    t.MFXQueryVersion = [](mfxSession, mfxVersion* version) {
      version->Major = 1;
      version->Minor = 35;
      return MFX_ERR_NONE;
    };
    // Every wait the session passes must be 1000; the calls are counted so the retry test can
    // check how often the session waited.
    t.MFXVideoCORE_SyncOperation = [](mfxSession, mfxSyncPoint, mfxU32 wait) {
      EXPECT_EQ(wait, 1000u);
      ++sync_calls_;
      return sync_status_;
    };
    // Always answers MFX_ERR_MORE_DATA, the status the flush test expects to see logged.
    t.MFXVideoENCODE_EncodeFrameAsync = [](mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*,
                                           mfxBitstream*, mfxSyncPoint*) {
      return MFX_ERR_MORE_DATA;
    };
    return t;
  }
};

// Choice 2 asks MFXInitEx for any hardware implementation at API 1.11, and choices 0, 1 and 3 ask
// for software at 1.19. Every choice turns GPU copy off, sets ExternalThreads to 0 and passes no
// extended parameters.
TEST(mfx_internal, init_parameters_per_choice) {
  struct {
    int choice;
    mfxIMPL impl;
    mfxU16 minor;
  } const cases[] = {{2, MFX_IMPL_HARDWARE_ANY, 11},
                     {0, MFX_IMPL_SOFTWARE, 19},
                     {1, MFX_IMPL_SOFTWARE, 19},
                     {3, MFX_IMPL_SOFTWARE, 19}};
  for (auto const& c : cases) {
    request_context_t log(0);
    mfx_session_impl_t session(log.context_, c.choice, fake_t::table());
    EXPECT_EQ(fake_t::init_.Implementation, c.impl) << c.choice;
    EXPECT_EQ(fake_t::init_.Version.Major, 1);
    EXPECT_EQ(fake_t::init_.Version.Minor, c.minor) << c.choice;
    EXPECT_EQ(fake_t::init_.GPUCopy, MFX_GPUCOPY_OFF);
    EXPECT_EQ(fake_t::init_.ExternalThreads, 0);
    EXPECT_EQ(fake_t::init_.NumExtParam, 0);
  }
}

// A warning from MFXInitEx is not taken as success: construction throws a 500 carrying the
// warning's text, and the handle already obtained is closed exactly once.
TEST(mfx_internal, init_warning_fails_construction_and_closes) {
  request_context_t log(0);
  auto const table = fake_t::table();
  fake_t::init_status_ = MFX_WRN_PARTIAL_ACCELERATION;
  expect_error([&] { mfx_session_impl_t session(log.context_, 0, table); }, ORVEX_500,
               "Can't initialize Media SDK: partial hardware acceleration (warning)");
  EXPECT_EQ(fake_t::close_calls_, 1);
}

// The reported implementation is reduced to its base type. Hardware_any with the VAAPI flag is
// stored as 4 and named hardware_any. A value of 9, which has no name, is kept and printed as a
// number. MFX_IMPL_RUNTIME is stored as 8 and named runtime. The version always comes from
// MFXQueryVersion, so every line ends in 1.35.
TEST(mfx_internal, implementation_named_by_its_base_type) {
  struct {
    mfxIMPL impl;
    int32_t stored;
    char const* line;
  } const cases[] = {
      {MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_VAAPI, 4, "Intel QuickSync (hardware_any 1.35)"},
      {9, 9, "Intel QuickSync (9 1.35)"},
      {MFX_IMPL_RUNTIME, 8, "Intel QuickSync (runtime 1.35)"},
  };
  for (auto const& c : cases) {
    request_context_t log(3);
    auto const table = fake_t::table();
    fake_t::impl_ = c.impl;
    mfx_session_impl_t session(log.context_, 0, table);
    EXPECT_EQ(session.implementation(), c.stored);
    ASSERT_EQ(log.lines_.size(), 1u);
    EXPECT_EQ(log.lines_[0], c.line);
  }
}

// An in-execution warning is retried: after 10 calls the warning itself is returned. Success or an
// error returns after a single call.
TEST(mfx_internal, sync_operation_waits_at_most_ten_times) {
  struct {
    mfxStatus answer;
    int calls;
  } const cases[] = {{MFX_WRN_IN_EXECUTION, 10}, {MFX_ERR_NONE, 1}, {MFX_ERR_ABORTED, 1}};
  for (auto const& c : cases) {
    request_context_t log(0);
    mfx_session_impl_t session(log.context_, 0, fake_t::table());
    fake_t::sync_status_ = c.answer;
    EXPECT_EQ(session.sync_operation(nullptr), c.answer);
    EXPECT_EQ(fake_t::sync_calls_, c.calls) << c.answer;
  }
}

TEST(mfx_internal, flush_debug_line_replaces_the_status_line) {
  request_context_t log(5);
  mfx_session_impl_t session(log.context_, 0, fake_t::table());
  // Discards the session's opening line, so only lines from the encode call are counted.
  log.take_lines();
  mfxSyncPoint sync = nullptr;
  mfx_bitstream_t bs(16);
  EXPECT_EQ(session.encode_frame_async(nullptr, nullptr, &bs, &sync), MFX_ERR_MORE_DATA);
  ASSERT_EQ(log.lines_.size(), 1u);
  EXPECT_EQ(log.levels_[0], 4);
  EXPECT_EQ(log.lines_[0], "MFXVideoENCODE_EncodeFrameAsync(flush): expect more data at input");
  log.take_lines();
  log.context_.verbose_ = 3;  // below 4: the status line, at its own level, if any
  session.encode_frame_async(nullptr, nullptr, &bs, &sync);
  EXPECT_TRUE(log.lines_.empty());
}

// Through a session's call: a request at the module's debug verbosity (3)
// gets the status line at debug level, one at 0 none.
TEST(mfx_internal, a_debug_request_gets_the_status_lines) {
  // A device failure from sync writes nothing at verbosity 0. At verbosity 3 it writes one
  // LOG_LEVEL_DEBUG line, prefixed with the module name and the call.
  for (int32_t const verbose : {0, 3}) {
    request_context_t log(verbose);
    mfx_session_impl_t session(log.context_, 0, fake_t::table());
    log.take_lines();
    fake_t::sync_status_ = MFX_ERR_DEVICE_FAILED;
    session.sync_operation(nullptr);
    if (verbose == 0) {
      EXPECT_TRUE(log.lines_.empty());
      continue;
    }
    ASSERT_EQ(log.lines_.size(), 1u);
    EXPECT_EQ(log.levels_[0], LOG_LEVEL_DEBUG);
    EXPECT_EQ(log.lines_[0], "mfx_internal: MFXVideoCORE_SyncOperation(): device operation failure");
  }
}

TEST(mfx_internal, status_texts) {
  EXPECT_EQ(mfx_status_string(MFX_ERR_NONE), "success");
  EXPECT_EQ(mfx_status_string(MFX_WRN_IN_EXECUTION),
            "the previous asynchrous operation is in execution (warning)");
  EXPECT_EQ(mfx_status_string(MFX_ERR_UNSUPPORTED), "undeveloped feature");
  EXPECT_EQ(mfx_status_string(MFX_ERR_REALLOC_SURFACE), "bigger output surface required");
  EXPECT_EQ(mfx_status_string(MFX_ERR_MORE_DATA_SUBMIT_TASK),
            "return MFX_ERR_MORE_DATA but submit internal asynchronous task");
  EXPECT_EQ(mfx_status_string(static_cast<mfxStatus>(12)), "invalid error code (12)");
  EXPECT_EQ(mfx_status_string(static_cast<mfxStatus>(-23)), "invalid error code (-23)");
}

// Every caller gets past a status or fails with its text: the status line
// is a record for debugging, whatever the status, and names its writer and
// the call; only a close that fails, whose status reaches no caller, warns.
// The lines are made from verbosity 3, the module's at a server's debug
// level, so that they reach its log there.
TEST(mfx_internal, status_lines_are_debug_records) {
  // Per status: MFX_ERR_NONE is never written, and MORE_DATA is written only from verbosity 5, at
  // level 5. Every other status, including the unknown -23, is written from verbosity 3 at level
  // 4. For example, MFX_WRN_DEVICE_BUSY writes nothing at verbosity 2 and one level-4 line at
  // verbosity 4.
  struct {
    mfxStatus status;
    int32_t from;   // the least verbosity that writes it; -1: never written
    int32_t level;
  } const cases[] = {{MFX_ERR_NONE, -1, 0},         {MFX_ERR_MORE_DATA, 5, 5},
                     {MFX_ERR_MORE_SURFACE, 3, 4},  {MFX_WRN_DEVICE_BUSY, 3, 4},
                     {MFX_ERR_NOT_ENOUGH_BUFFER, 3, 4}, {MFX_ERR_UNSUPPORTED, 3, 4},
                     {MFX_WRN_IN_EXECUTION, 3, 4},  {MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, 3, 4},
                     {static_cast<mfxStatus>(-23), 3, 4}};
  for (auto const& c : cases)
    for (int32_t verbose = 0; verbose <= 5; ++verbose) {
      request_context_t log(verbose);
      mfx_log_status(log.context_, c.status, "MFXVideoENCODE_EncodeFrameAsync(): ");
      if (c.from < 0 || verbose < c.from) {
        EXPECT_TRUE(log.lines_.empty()) << c.status << " at " << verbose;
      } else {
        ASSERT_EQ(log.lines_.size(), 1u) << c.status << " at " << verbose;
        EXPECT_EQ(log.levels_[0], c.level);
        EXPECT_EQ(log.lines_[0], "mfx_internal: MFXVideoENCODE_EncodeFrameAsync(): " + mfx_status_string(c.status));
      }
    }
  // A close's status: a failure warns at any verbosity, success says nothing.
  for (mfxStatus const closed : {MFX_ERR_NONE, MFX_ERR_NOT_INITIALIZED}) {
    request_context_t log(0);
    mfx_dispatch_table_t table = fake_t::table();
    // Static so the capture-free lambda below can read it; it is reassigned on every pass before
    // the session is opened.
    static mfxStatus answer;
    answer = closed;
    table.MFXVideoDECODE_Close = [](mfxSession) { return answer; };
    mfx_session_impl_t session(log.context_, 0, table);
    // decode_close returns the runtime's status unchanged. Only a failure is logged, at level 1,
    // even though the verbosity is 0.
    EXPECT_EQ(session.decode_close(), closed);
    if (closed == MFX_ERR_NONE) {
      EXPECT_TRUE(log.lines_.empty());
    } else {
      ASSERT_EQ(log.lines_.size(), 1u);
      EXPECT_EQ(log.levels_[0], 1);
      EXPECT_EQ(log.lines_[0], "mfx_internal: MFXVideoDECODE_Close(): member function called before initialization");
    }
  }
}

// A request for hardware on a machine that has none to give is one this
// server cannot serve (501, said in words), whether the session does not
// open or opens on a runtime whose components all refuse; a software session
// is not probed, and a hardware one that decodes is kept.
TEST(mfx_internal, hardware_session_that_cannot_serve_is_not_implemented) {
  // The expected refusals are built from these pieces: the prefix, then why the session cannot
  // serve, then the software hint. For example, a query answering MFX_ERR_UNSUPPORTED gives
  // not_on_hardware + "undeveloped feature" + software.
  std::string const no_runtime = "transcode_hw: no hardware media runtime on this server (";
  std::string const software = "); without transcode_hw the software runtime serves the request";
  std::string const not_on_hardware = no_runtime + "its session does not decode AVC on hardware: ";
  struct {
    char const* name;
    int choice;
    mfxStatus init, query, surfaces;
    std::string refusal;  // empty: the session opens
  } const cases[] = {
      {"does not open", 2, MFX_ERR_UNSUPPORTED, MFX_ERR_NONE, MFX_ERR_NONE,
       no_runtime + "the session does not open: Can't initialize Media SDK: undeveloped feature" + software},
      {"refuses the query", 2, MFX_ERR_NONE, MFX_ERR_UNSUPPORTED, MFX_ERR_NONE,
       not_on_hardware + "undeveloped feature" + software},
      {"would fall to software", 2, MFX_ERR_NONE, MFX_WRN_PARTIAL_ACCELERATION, MFX_ERR_NONE,
       not_on_hardware + "partial hardware acceleration (warning)" + software},
      {"has no surfaces", 2, MFX_ERR_NONE, MFX_ERR_NONE, MFX_ERR_UNSUPPORTED,
       not_on_hardware + "undeveloped feature" + software},
      {"decodes", 2, MFX_ERR_NONE, MFX_ERR_NONE, MFX_ERR_NONE, ""},
      {"corrects", 2, MFX_ERR_NONE, MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, MFX_ERR_NONE, ""},
      {"software is not probed", 1, MFX_ERR_NONE, MFX_ERR_UNSUPPORTED, MFX_ERR_UNSUPPORTED, ""},
  };
  // Each case sets the init status, the reported implementation, and the answers for the decode
  // query and QueryIOSurf. The shared counter shows that a hardware session makes both probes (2
  // calls) and a software session makes none.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    request_context_t log(0);
    mfx_dispatch_table_t table = fake_t::table();
    fake_t::init_status_ = c.init;
    fake_t::impl_ = c.choice == 2 ? MFX_IMPL_HARDWARE : MFX_IMPL_SOFTWARE;
    static mfxStatus query, surfaces;
    static int calls;
    query = c.query;
    surfaces = c.surfaces;
    calls = 0;
    // The probe must ask about AVC decoding, which is the codec named in the refusal text.
    table.MFXVideoDECODE_Query = [](mfxSession, mfxVideoParam* in, mfxVideoParam*) {
      ++calls;
      EXPECT_EQ(in->mfx.CodecId, MFX_CODEC_AVC);
      return query;
    };
    table.MFXVideoDECODE_QueryIOSurf = [](mfxSession, mfxVideoParam*, mfxFrameAllocRequest*) {
      ++calls;
      return surfaces;
    };
    // An empty refusal means create_mfx_session must return a session. Otherwise it must throw
    // ORVEX_NOT_IMPLEMENTED with the exact text and close the handle once.
    if (c.refusal.empty()) {
      auto const session = video::create_mfx_session(log.context_, c.choice, table);
      EXPECT_EQ(calls, c.choice == 2 ? 2 : 0);
    } else {
      expect_error([&] { video::create_mfx_session(log.context_, c.choice, table); }, ORVEX_NOT_IMPLEMENTED,
                   c.refusal);
      // The session that opened is closed again.
      EXPECT_EQ(fake_t::close_calls_, 1);
    }
    // No case may write a log line at verbosity 0, whether it is refused or served.
    EXPECT_TRUE(log.lines_.empty()) << log.lines_.front();
  }
}

// mfx_check throws on warnings as well as errors, while mfx_check_error lets warnings through and
// throws on negative statuses such as MORE_DATA. Both throw a 500 whose text is "<context>:
// <status text>".
TEST(mfx_internal, check_and_check_error) {
  EXPECT_NO_THROW(mfx_check(MFX_ERR_NONE, "x"));
  EXPECT_NO_THROW(mfx_check_error(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, "x"));
  expect_error([] { mfx_check(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM, "unit: step"); }, ORVEX_500,
               "unit: step: incompatible video parameters (warning)");
  expect_error([] { mfx_check_error(MFX_ERR_MORE_DATA, "unit: step"); }, ORVEX_500,
               "unit: step: expect more data at input");
}

TEST(mfx_internal, dumps) {
  std::ostringstream type;
  dump_mfx_frame_type(type, MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR |
                                MFX_FRAMETYPE_xP);
  EXPECT_EQ(type.str(), "I REF IDR xP ");
  std::ostringstream none;
  EXPECT_EQ(dynamic_cast<std::ostringstream&>(dump_mfx_frame_type(none, 0)).str(), "unknown ");

  mfx_video_param_t par;
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.TargetKbps = 1500;
  par.mfx.FrameInfo = orvex_test::nv12_info(1280, 720);
  // An extended buffer whose id the dumper does not know is still counted in NumExtParam, but its
  // contents are reported as not dumpable.
  mfxExtBuffer unknown{0x12345678, sizeof(mfxExtBuffer)};
  par.add_ext_buffer(&unknown);
  std::ostringstream os;
  dump_mfx_video_param(os, par, true, false);
  std::string const text = os.str();
  // Colons in column 20.
  EXPECT_NE(text.find("\n TargetKbps        : 1500\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  FourCC           : NV12\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n CodecId           : AVC \n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nNumExtParam        : 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   (unknown BufferId, cannot dump)\n"), std::string::npos) << text;
  // With these arguments, the dump leaves out DecodedOrder.
  EXPECT_EQ(text.find("DecodedOrder"), std::string::npos);
}

}  // namespace
}  // namespace orvex
