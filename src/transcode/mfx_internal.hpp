// The Media SDK layer: one session per video pipeline, every Media SDK call
// through one table of the dispatcher's entry points, logged with its status;
// status texts and checks; debug dumps of the parameter structures; and the
// owning surface and bitstream wrappers with the picture copies between
// surfaces and frames.
#pragma once

#include "mp4_process.hpp"
#include "transcode/video_base.hpp"

#include <mfx/mfxvideo.h>
// after mfxvideo.h, whose definitions it uses
#include <mfx/mfxjpeg.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {


// The dispatcher's functions, filled from libmfx. Entries marked "never
// called" are kept so that the table mirrors the dispatcher's interface.
struct mfx_dispatch_table_t {
  decltype(&::MFXInit) MFXInit;  // never called
  decltype(&::MFXInitEx) MFXInitEx;
  decltype(&::MFXClose) MFXClose;
  decltype(&::MFXQueryIMPL) MFXQueryIMPL;
  decltype(&::MFXQueryVersion) MFXQueryVersion;
  decltype(&::MFXVideoCORE_SetHandle) MFXVideoCORE_SetHandle;  // never called
  decltype(&::MFXVideoCORE_SyncOperation) MFXVideoCORE_SyncOperation;
  decltype(&::MFXVideoDECODE_Query) MFXVideoDECODE_Query;
  decltype(&::MFXVideoDECODE_DecodeHeader) MFXVideoDECODE_DecodeHeader;
  decltype(&::MFXVideoDECODE_QueryIOSurf) MFXVideoDECODE_QueryIOSurf;
  decltype(&::MFXVideoDECODE_Init) MFXVideoDECODE_Init;
  decltype(&::MFXVideoDECODE_Reset) MFXVideoDECODE_Reset;  // never called
  decltype(&::MFXVideoDECODE_Close) MFXVideoDECODE_Close;
  decltype(&::MFXVideoDECODE_DecodeFrameAsync) MFXVideoDECODE_DecodeFrameAsync;
  decltype(&::MFXVideoENCODE_Query) MFXVideoENCODE_Query;
  decltype(&::MFXVideoENCODE_QueryIOSurf) MFXVideoENCODE_QueryIOSurf;
  decltype(&::MFXVideoENCODE_Init) MFXVideoENCODE_Init;
  decltype(&::MFXVideoENCODE_Reset) MFXVideoENCODE_Reset;  // never called
  decltype(&::MFXVideoENCODE_Close) MFXVideoENCODE_Close;
  decltype(&::MFXVideoENCODE_GetVideoParam) MFXVideoENCODE_GetVideoParam;
  decltype(&::MFXVideoENCODE_EncodeFrameAsync) MFXVideoENCODE_EncodeFrameAsync;
  decltype(&::MFXVideoVPP_Query) MFXVideoVPP_Query;
  decltype(&::MFXVideoVPP_QueryIOSurf) MFXVideoVPP_QueryIOSurf;
  decltype(&::MFXVideoVPP_Init) MFXVideoVPP_Init;
  decltype(&::MFXVideoVPP_Reset) MFXVideoVPP_Reset;  // never called
  decltype(&::MFXVideoVPP_Close) MFXVideoVPP_Close;
  decltype(&::MFXVideoVPP_GetVideoParam) MFXVideoVPP_GetVideoParam;  // never called
  decltype(&::MFXVideoVPP_GetVPPStat) MFXVideoVPP_GetVPPStat;        // never called
  decltype(&::MFXVideoVPP_RunFrameVPPAsync) MFXVideoVPP_RunFrameVPPAsync;
  decltype(&::MFXVideoVPP_RunFrameVPPAsyncEx) MFXVideoVPP_RunFrameVPPAsyncEx;  // never called
};

// The table of the linked dispatcher.
mfx_dispatch_table_t mfx_dispatcher_table();

// A zeroed extension buffer with its header filled.
template <class T>
T make_ext_buffer(mfxU32 id) {
  T buffer{};
  buffer.Header.BufferId = id;
  buffer.Header.BufferSz = sizeof buffer;
  return buffer;
}

// Parameters with their list of extension buffers. The buffers belong to
// whoever adds them; a copy points at its own list.
struct mfx_video_param_t : mfxVideoParam {
  mfx_video_param_t() : mfxVideoParam{} {}
  mfx_video_param_t(mfx_video_param_t const& other);
  mfx_video_param_t& operator=(mfx_video_param_t const& other);

  void add_ext_buffer(mfxExtBuffer* buffer);

  std::vector<mfxExtBuffer*> ext_buffers_;
};

// One Media SDK session, shared by the stages of one video pipeline.
class mfx_session_impl_t {
public:
  // implementation 2 asks for hardware, any other value for software.
  mfx_session_impl_t(mp4_process_context_t& context, int implementation);
  // The same on a given table (the dispatcher's, or a stand-in).
  mfx_session_impl_t(mp4_process_context_t& context, int implementation,
                     mfx_dispatch_table_t const& table);
  ~mfx_session_impl_t();
  mfx_session_impl_t(mfx_session_impl_t const&) = delete;
  mfx_session_impl_t& operator=(mfx_session_impl_t const&) = delete;

  mp4_process_context_t& context() const { return context_; }
  // The base type (low byte) of the implementation the session runs on.
  int32_t implementation() const { return implementation_; }

  // The range of the chain's decoded pictures, as the decoder found it in
  // the stream's header: full range (0-255) when true, else video range
  // (also when the stream or the Media SDK does not say). The decoder marks
  // its frames with it (frame_t::full_range_); the stages after it read
  // the frames'.
  bool video_full_range() const { return video_full_range_; }
  void set_video_full_range(bool full) { video_full_range_ = full; }

  // Waits up to 10 x 1000 milliseconds while the operation is in execution.
  mfxStatus sync_operation(mfxSyncPoint syncp);

  mfxStatus decode_query(mfxVideoParam* in, mfxVideoParam* out);
  mfxStatus decode_header(mfxBitstream* bs, mfxVideoParam* par);
  mfxStatus decode_query_io_surf(mfxVideoParam* par, mfxFrameAllocRequest* request);
  mfxStatus decode_init(mfxVideoParam* par);
  mfxStatus decode_frame_async(mfxBitstream* bs, mfxFrameSurface1* surface_work,
                               mfxFrameSurface1** surface_out, mfxSyncPoint* syncp);
  mfxStatus decode_close();

  mfxStatus encode_query(mfxVideoParam* in, mfxVideoParam* out);
  mfxStatus encode_query_io_surf(mfxVideoParam* par, mfxFrameAllocRequest* request);
  mfxStatus encode_init(mfxVideoParam* par);
  mfxStatus encode_get_video_param(mfxVideoParam* par);
  mfxStatus encode_frame_async(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                               mfxBitstream* bs, mfxSyncPoint* syncp);
  mfxStatus encode_close();

  mfxStatus vpp_query(mfxVideoParam* in, mfxVideoParam* out);
  mfxStatus vpp_query_io_surf(mfxVideoParam* par, mfxFrameAllocRequest request[2]);
  mfxStatus vpp_init(mfxVideoParam* par);
  mfxStatus vpp_run_frame_async(mfxFrameSurface1* in, mfxFrameSurface1* out,
                                mfxExtVppAuxData* aux, mfxSyncPoint* syncp);
  mfxStatus vpp_close();

private:
  bool debug() const { return context_.verbose_ >= 4; }
  // The debug line (what and the status text), then the status line when
  // the debug line was not written.
  void log_after(char const* what, mfxStatus status);
  // The same, and a warning when a close fails: its status reaches no caller.
  void log_close(char const* what, mfxStatus status);

  mp4_process_context_t& context_;
  std::unique_ptr<mfx_dispatch_table_t> table_;
  mfxSession session_ = nullptr;
  int32_t implementation_ = 0;
  bool video_full_range_ = false;
};

// Opens a session: hardware-any with API 1.11 for choice 2, software with
// API 1.19 otherwise; anything but success fails.
mfxSession create_session(mp4_process_context_t& context, mfx_dispatch_table_t const& table,
                          int implementation);
// The session's implementation base type; logs the implementation line.
int32_t mfx_query_impl(mp4_process_context_t& context, mfxSession session,
                       mfx_dispatch_table_t const& table);

std::string mfx_status_string(mfxStatus status);
// The status line of a call: "mfx_internal: ", the call, the status text, at
// debug level from verbosity 3 (MFX_ERR_MORE_DATA at trace from verbosity
// 5; nothing for success). The caller
// decides what a status means: it gets past it, or fails with the text.
void mfx_log_status(mp4_process_context_t& context, mfxStatus status, std::string_view call = {});
// Fail (code 13, "what: status text") unless the status is success...
void mfx_check(mfxStatus status, char const* what);
// ...or only for an error (a negative status).
void mfx_check_error(mfxStatus status, char const* what);

std::ostream& dump_mfx_video_param(std::ostream& os, mfxVideoParam const& par, bool codec,
                                   bool decoder);
std::ostream& dump_mfx_frame_info(std::ostream& os, mfxFrameInfo const& info);
std::ostream& dump_mfx_frame_alloc_request(std::ostream& os, mfxFrameAllocRequest const& request);
std::ostream& dump_mfx_frame_type(std::ostream& os, mfxU16 frame_type);

// The largest picture side we hand to the Media SDK: its structures hold
// sizes in 16 bits and no implementation takes more than this.
inline constexpr uint32_t mfx_max_picture_side = 16384;

// An NV12 surface in system memory owning one block for both planes: pitch
// = width rounded up to 128, luma rows = height rounded up to 64, chroma
// behind luma; new surfaces are black.
struct mfx_frame_surface1_t : mfxFrameSurface1 {
  struct paint_later_t {};

  // Refuses (ORVEX_400) a picture side of 0 or above mfx_max_picture_side.
  explicit mfx_frame_surface1_t(mfxFrameInfo const& info);
  // The same, but painted black only by paint(): until then the block's
  // pages are not touched, so a surface of a pool that is never handed out
  // costs no memory.
  mfx_frame_surface1_t(mfxFrameInfo const& info, paint_later_t);
  ~mfx_frame_surface1_t();
  mfx_frame_surface1_t(mfx_frame_surface1_t const&) = delete;
  mfx_frame_surface1_t& operator=(mfx_frame_surface1_t const&) = delete;

  uint32_t pitch() const { return (uint32_t{Data.PitchHigh} << 16) | Data.PitchLow; }
  uint32_t luma_rows() const { return rows_; }
  // Paints the planes black the first time; later calls do nothing.
  void paint();

private:
  uint32_t rows_ = 0;
  bool painted_ = false;
};

// A bitstream owning its buffer (aligned to 32 bytes).
struct mfx_bitstream_t : mfxBitstream {
  explicit mfx_bitstream_t(uint32_t capacity);
  ~mfx_bitstream_t();
  mfx_bitstream_t(mfx_bitstream_t const&) = delete;
  mfx_bitstream_t& operator=(mfx_bitstream_t const&) = delete;

  // Appends behind the valid bytes: moves them to the front when that makes
  // room, else grows the buffer to hold them, by half its capacity at least.
  void append(uint8_t const* data, std::size_t size);
  // Moves the data into a buffer of the new capacity (never smaller).
  void resize(uint32_t size);

  bool empty() const { return DataLength == 0; }
  uint32_t size() const { return DataLength; }
  uint32_t capacity() const { return MaxLength; }
  void set_complete_frame() { DataFlag |= MFX_BITSTREAM_COMPLETE_FRAME; }
  void set_end_of_stream() { DataFlag |= MFX_BITSTREAM_EOS; }
};

// Progressive NV12 4:2:0 frame information of a width x height picture:
// the frame rounded up to 16 (in 16 bits), the crop rectangle the picture at
// (0, 0), frame rate rate_n / rate_d, square pixels.
mfxFrameInfo mfx_nv12_frame_info(uint32_t width, uint32_t height, mfxU32 rate_n, mfxU32 rate_d);

// The surfaces a component works on, in the order they are searched.
using mfx_surface_pool_t = std::vector<std::unique_ptr<mfx_frame_surface1_t>>;

// Fills the pool with NumFrameSuggested + extra (a 16-bit sum) new surfaces
// of the request's frame information, painted when first handed out.
void make_surface_pool(mfx_surface_pool_t& pool, mfxFrameAllocRequest const& request,
                       mfxU16 extra);
// The first surface the Media SDK does not hold, black when it is new;
// "Can't find free surface" (code 13) when there is none.
mfx_frame_surface1_t& find_free_surface(mfx_surface_pool_t& pool);

enum class mfx_codec_kind_t { decoder, encoder };

// An initialised Media SDK decoder or encoder (AVC or JPEG) with its
// surfaces: AsyncDepth + NumFrameSuggested of them. Destruction closes the
// component; a failed initialisation (an error, not a warning) leaves nothing.
template <mfx_codec_kind_t kind>
struct mfx_codec_session_t {
  mfx_codec_session_t(std::shared_ptr<mfx_session_impl_t> session, mfxVideoParam& par,
                      mfxFrameAllocRequest const& request);
  ~mfx_codec_session_t();
  mfx_codec_session_t(mfx_codec_session_t const&) = delete;
  mfx_codec_session_t& operator=(mfx_codec_session_t const&) = delete;

  std::shared_ptr<mfx_session_impl_t> session_;
  mfx_surface_pool_t pool_;
};

using mfx_decoder_session_t = mfx_codec_session_t<mfx_codec_kind_t::decoder>;
using mfx_encoder_session_t = mfx_codec_session_t<mfx_codec_kind_t::encoder>;

// True when a w x h rectangle at (x, y) lies inside the surface's frame and
// that frame inside the planes the surface owns.
bool mfx_surface_holds(mfx_frame_surface1_t const& surface, uint64_t x, uint64_t y, uint64_t w,
                       uint64_t h);

// The surface's crop rectangle as a frame (pts = the surface's TimeStamp),
// in a buffer from the pool when one is given (the frame gives it back).
// A crop rectangle outside the surface's planes is refused (code 13).
video::frame_t frame_from_mfx_surface(
    mfx_session_impl_t& session, mfx_frame_surface1_t const& surface, uint32_t timescale,
    bool keyframe, std::shared_ptr<video::frame_buffer_pool_t> const& pool = nullptr);
// Writes the frame at the surface's crop origin and stamps it with the pts.
// A frame that does not fit the surface's planes is refused (code 13) before
// any byte is copied.
void mfx_surface_from_frame(mfx_session_impl_t& session, video::frame_t const& frame,
                            mfx_frame_surface1_t& surface);

}  // namespace orvex
