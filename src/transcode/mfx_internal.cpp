/*
 * Wraps the Media SDK calls the transcoder uses, reaching them through a table of function
 * pointers held by mfx_session_impl_t. Each wrapper logs the returned status at a level set by the
 * request's verbosity, or dumps the parameters in full when debug() is on. Codec sessions open a
 * decoder or encoder on an already queried session and own the surface pool they hand to it; they
 * close the codec before freeing those surfaces. Surfaces and bitstreams own aligned buffers, and
 * must be freed with the same alignment they were allocated with. Frames move between NV12
 * surfaces and tightly packed buffers by copying the crop rectangle row by row.
 */
#include "mfx_internal.hpp"

#include "mp4_error.hpp"

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <new>
#include <ostream>
#include <sstream>
#include <utility>

namespace orvex {

// Points each entry at the global Media SDK function of the same name. The second session
// constructor accepts any table, so calls can be routed elsewhere without changing the wrappers.
mfx_dispatch_table_t mfx_dispatcher_table() {
  return {
      ::MFXInit,
      ::MFXInitEx,
      ::MFXClose,
      ::MFXQueryIMPL,
      ::MFXQueryVersion,
      ::MFXVideoCORE_SetHandle,
      ::MFXVideoCORE_SyncOperation,
      ::MFXVideoDECODE_Query,
      ::MFXVideoDECODE_DecodeHeader,
      ::MFXVideoDECODE_QueryIOSurf,
      ::MFXVideoDECODE_Init,
      ::MFXVideoDECODE_Reset,
      ::MFXVideoDECODE_Close,
      ::MFXVideoDECODE_DecodeFrameAsync,
      ::MFXVideoENCODE_Query,
      ::MFXVideoENCODE_QueryIOSurf,
      ::MFXVideoENCODE_Init,
      ::MFXVideoENCODE_Reset,
      ::MFXVideoENCODE_Close,
      ::MFXVideoENCODE_GetVideoParam,
      ::MFXVideoENCODE_EncodeFrameAsync,
      ::MFXVideoVPP_Query,
      ::MFXVideoVPP_QueryIOSurf,
      ::MFXVideoVPP_Init,
      ::MFXVideoVPP_Reset,
      ::MFXVideoVPP_Close,
      ::MFXVideoVPP_GetVideoParam,
      ::MFXVideoVPP_GetVPPStat,
      ::MFXVideoVPP_RunFrameVPPAsync,
      ::MFXVideoVPP_RunFrameVPPAsyncEx,
  };
}

// mfx_video_param_t

mfx_video_param_t::mfx_video_param_t(mfx_video_param_t const& other)
    : mfxVideoParam(other), ext_buffers_(other.ext_buffers_) {
  // The copied base still points at the other object's vector. Repointing it at this object's own
  // copy keeps the ExtParam array alive as long as this object is. The buffers themselves are
  // shared between the copies, because only the pointers are copied.
  ExtParam = ext_buffers_.empty() ? nullptr : ext_buffers_.data();
}

// The self-check matters: without it, reassigning the vector from itself and then repointing would
// be needless work.
mfx_video_param_t& mfx_video_param_t::operator=(mfx_video_param_t const& other) {
  if (this != &other) {
    static_cast<mfxVideoParam&>(*this) = other;
    ext_buffers_ = other.ext_buffers_;
    ExtParam = ext_buffers_.empty() ? nullptr : ext_buffers_.data();
  }
  return *this;
}

void mfx_video_param_t::add_ext_buffer(mfxExtBuffer* buffer) {
  ext_buffers_.push_back(buffer);
  // push_back may reallocate the vector, so ExtParam is reset after every add. The count is kept
  // in step so the SDK reads exactly the buffers added.
  ExtParam = ext_buffers_.data();
  NumExtParam = static_cast<mfxU16>(ext_buffers_.size());
}

// Status texts, log lines and checks

std::string mfx_status_string(mfxStatus status) {
  // Maps each known status to a fixed text. Callers append this text to a call name, as in
  // "MFXVideoDECODE_Init(): invalid video parameters".
  switch (status) {
    case MFX_ERR_NONE: return "success";
    case MFX_WRN_IN_EXECUTION: return "the previous asynchrous operation is in execution (warning)";
    case MFX_WRN_DEVICE_BUSY: return "hardware device is busy (warning)";
    case MFX_WRN_VIDEO_PARAM_CHANGED:
      return "the video parameters are changed during decoding (warning)";
    case MFX_WRN_PARTIAL_ACCELERATION: return "partial hardware acceleration (warning)";
    case MFX_WRN_INCOMPATIBLE_VIDEO_PARAM: return "incompatible video parameters (warning)";
    case MFX_WRN_VALUE_NOT_CHANGED: return "the value is saturated based on its valid range (warning)";
    case MFX_WRN_OUT_OF_RANGE: return "the value is out of valid range (warning)";
    case MFX_TASK_WORKING: return "there is some more work to do";
    case MFX_TASK_BUSY: return "task is waiting for resources";
    case MFX_WRN_FILTER_SKIPPED: return "one of requested filters has been skipped (warning)";
    case MFX_WRN_INCOMPATIBLE_AUDIO_PARAM: return "incompatible audio parameters (warning)";
    case MFX_ERR_UNKNOWN: return "unknown error";
    case MFX_ERR_NULL_PTR: return "null pointer";
    case MFX_ERR_UNSUPPORTED: return "undeveloped feature";
    case MFX_ERR_MEMORY_ALLOC: return "failed to allocate memory";
    case MFX_ERR_NOT_ENOUGH_BUFFER: return "insufficient buffer at input/output";
    case MFX_ERR_INVALID_HANDLE: return "invalid handle";
    case MFX_ERR_LOCK_MEMORY: return "failed to lock the memory block";
    case MFX_ERR_NOT_INITIALIZED: return "member function called before initialization";
    case MFX_ERR_NOT_FOUND: return "the specified object is not found";
    case MFX_ERR_MORE_DATA: return "expect more data at input";
    case MFX_ERR_MORE_SURFACE: return "expect more surface at output";
    case MFX_ERR_ABORTED: return "operation aborted";
    case MFX_ERR_DEVICE_LOST: return "lose the HW acceleration device";
    case MFX_ERR_INCOMPATIBLE_VIDEO_PARAM: return "incompatible video parameters (error)";
    case MFX_ERR_INVALID_VIDEO_PARAM: return "invalid video parameters";
    case MFX_ERR_UNDEFINED_BEHAVIOR: return "undefined behavior";
    case MFX_ERR_DEVICE_FAILED: return "device operation failure";
    case MFX_ERR_MORE_BITSTREAM: return "expect more bitstream buffers at output";
    case MFX_ERR_INCOMPATIBLE_AUDIO_PARAM: return "incompatible audio parameters";
    case MFX_ERR_INVALID_AUDIO_PARAM: return "invalid audio parameters";
    case MFX_ERR_GPU_HANG: return "device operation failure caused by GPU hang";
    case MFX_ERR_REALLOC_SURFACE: return "bigger output surface required";
    case MFX_ERR_MORE_DATA_SUBMIT_TASK:
      return "return MFX_ERR_MORE_DATA but submit internal asynchronous task";
    default:
      break;
  }
  // A status outside the list still yields readable text, carrying its numeric value.
  return "invalid error code (" + std::to_string(static_cast<int>(status)) + ")";
}

void mfx_log_status(mp4_process_context_t& context, mfxStatus status, std::string_view call) {
  // Every caller either gets past a status (more data, a larger bitstream, a
  // new decoder, corrected parameters) or fails the request with its text in
  // the reason: the line is a record of the call, never an error or a
  // warning of its own.
  // A request's verbosity is 3 when the server logs debug records: the
  // lines are made from there, and the sink's level decides what is kept.
  // "More data" comes with every sample and stays a trace.
  if (status == MFX_ERR_NONE)
    return;
  // For example, at verbosity 3 a MFX_WRN_DEVICE_BUSY status is logged at debug level, while
  // MFX_ERR_MORE_DATA is dropped until verbosity reaches 5.
  bool const more_data = status == MFX_ERR_MORE_DATA;
  if (context.verbose_ >= (more_data ? 5 : 3))
    log_message(context, more_data ? LOG_LEVEL_TRACE : LOG_LEVEL_DEBUG,
                "mfx_internal: " + std::string(call) + mfx_status_string(status));
}

namespace {

// Every failure raised through here is a 500. The reason text is the caller's words followed by
// the status text.
[[noreturn]] void throw_status(mfxStatus status, char const* what) {
  throw exception(ORVEX_500, std::string(what) + ": " + mfx_status_string(status));
}

}  // namespace

// Throws on any status except MFX_ERR_NONE, which includes the positive warnings.
void mfx_check(mfxStatus status, char const* what) {
  if (status != MFX_ERR_NONE)
    throw_status(status, what);
}

// Throws only on negative statuses, so warnings such as MFX_WRN_PARTIAL_ACCELERATION pass through
// to the caller.
void mfx_check_error(mfxStatus status, char const* what) {
  if (status < MFX_ERR_NONE)
    throw_status(status, what);
}

// Opening and querying sessions

mfxSession create_session(mp4_process_context_t& context, mfx_dispatch_table_t const& table,
                          int implementation) {
  if (context.verbose_ >= 4)
    log_debug(context, "MFXInitEx");
  // Only implementation 2 asks for any hardware implementation; every other value opens the
  // software one. The minimum API version requested differs between the two, 1.11 for hardware and
  // 1.19 for software.
  bool const hardware = implementation == 2;
  mfxInitParam init{};
  init.Implementation = hardware ? MFX_IMPL_HARDWARE_ANY : MFX_IMPL_SOFTWARE;
  init.Version.Major = 1;
  init.Version.Minor = hardware ? 11 : 19;
  init.GPUCopy = MFX_GPUCOPY_OFF;
  mfxSession session = nullptr;
  mfxStatus const status = table.MFXInitEx(init, &session);
  if (status != MFX_ERR_NONE) {
    // A dispatcher that opened something despite the status keeps nothing.
    if (session != nullptr)
      table.MFXClose(session);
    throw_status(status, "Can't initialize Media SDK");
  }
  // A status of success must come with a session, because every later call is made on it.
  ORVEX_CHECK(session != nullptr);
  return session;
}

namespace {

// Names a base type by its position in the list. A base type beyond the list is shown as its
// number, so the log line can never index past the end.
std::string implementation_name(uint32_t base_type) {
  static char const* const names[] = {"auto",         "software",  "hardware",
                                      "auto_any",     "hardware_any", "hardware2",
                                      "hardware3",    "hardware4", "runtime"};
  if (base_type < std::size(names))
    return names[base_type];
  return std::to_string(base_type);
}

}  // namespace

// The session must already be open. The returned base type is stored by mfx_session_impl_t as its
// implementation. Either failed query throws a 500.
int32_t mfx_query_impl(mp4_process_context_t& context, mfxSession session,
                       mfx_dispatch_table_t const& table) {
  mfxIMPL impl = 0;
  mfxStatus status = table.MFXQueryIMPL(session, &impl);
  if (status != MFX_ERR_NONE)
    throw_status(status, "Can't query implementation");
  mfxVersion version{};
  status = table.MFXQueryVersion(session, &version);
  if (status != MFX_ERR_NONE)
    throw_status(status, "Can't query version");
  auto const base_type = static_cast<int32_t>(MFX_IMPL_BASETYPE(impl));
  if (context.verbose_ >= 3)
    log_info(context, "Intel QuickSync (" + implementation_name(static_cast<uint32_t>(base_type)) +
                          " " + std::to_string(version.Major) + "." +
                          std::to_string(version.Minor) + ")");
  return base_type;
}

// mfx_session_impl_t

mfx_session_impl_t::mfx_session_impl_t(mp4_process_context_t& context, int implementation)
    : mfx_session_impl_t(context, implementation, mfx_dispatcher_table()) {}

// Copies the table into owned storage, so the caller's table need not outlive the session. The
// copy is kept behind a pointer.
mfx_session_impl_t::mfx_session_impl_t(mp4_process_context_t& context, int implementation,
                                       mfx_dispatch_table_t const& table)
    : context_(context), table_(std::make_unique<mfx_dispatch_table_t>(table)) {
  session_ = create_session(context_, *table_, implementation);
  // A constructor that throws never runs its destructor. So a failed query must close the session
  // here, or the session would be left open.
  try {
    implementation_ = mfx_query_impl(context_, session_, *table_);
  } catch (...) {
    table_->MFXClose(session_);
    throw;
  }
}

// The close status is not checked: the destructor has nothing to report it to.
mfx_session_impl_t::~mfx_session_impl_t() {
  if (debug())
    log_debug(context_, "MFXClose");
  table_->MFXClose(session_);
}

// With debug() on, every status is logged, including success. Otherwise the filtering of
// mfx_log_status applies.
void mfx_session_impl_t::log_after(char const* what, mfxStatus status) {
  if (debug())
    log_debug(context_, what + mfx_status_string(status));
  else
    mfx_log_status(context_, status, what);
}

// Close statuses go through log_after first, so debug output stays uniform with other calls. A
// negative status is also repeated as a warning.
void mfx_session_impl_t::log_close(char const* what, mfxStatus status) {
  log_after(what, status);
  // Nobody acts on a close's status: one that fails may leave the runtime's
  // state behind, and is said.
  if (status < MFX_ERR_NONE)
    log_warning(context_, std::string("mfx_internal: ") + what + mfx_status_string(status));
}

namespace {

// Gathers a multi-line dump into one string, so it becomes a single log record rather than
// several.
template <class F>
std::string dump_text(F&& dump) {
  std::ostringstream os;
  dump(os);
  return os.str();
}

}  // namespace

// Waits on one sync point for up to 1000 ms per call. It retries only while the status stays
// MFX_WRN_IN_EXECUTION, for at most 10 calls. After 10 such results the caller receives that
// warning, not an error.
mfxStatus mfx_session_impl_t::sync_operation(mfxSyncPoint syncp) {
  mfxStatus status;
  int calls = 0;
  do {
    status = table_->MFXVideoCORE_SyncOperation(session_, syncp, 1000);
    ++calls;
    log_after("MFXVideoCORE_SyncOperation(): ", status);
  } while (status == MFX_WRN_IN_EXECUTION && calls < 10);
  return status;
}

mfxStatus mfx_session_impl_t::decode_query(mfxVideoParam* in, mfxVideoParam* out) {
  mfxStatus const status = table_->MFXVideoDECODE_Query(session_, in, out);
  log_after("MFXVideoDECODE_Query(): ", status);
  return status;
}

mfxStatus mfx_session_impl_t::decode_header(mfxBitstream* bs, mfxVideoParam* par) {
  mfxStatus const status = table_->MFXVideoDECODE_DecodeHeader(session_, bs, par);
  log_after("MFXVideoDECODE_DecodeHeader(): ", status);
  return status;
}

// In debug mode the request is dereferenced whatever the status, so the caller must pass a valid
// request.
mfxStatus mfx_session_impl_t::decode_query_io_surf(mfxVideoParam* par,
                                                   mfxFrameAllocRequest* request) {
  mfxStatus const status = table_->MFXVideoDECODE_QueryIOSurf(session_, par, request);
  if (debug())
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoDECODE_QueryIOSurf(): " << mfx_status_string(status) << '\n';
                dump_mfx_frame_alloc_request(os, *request);
              }));
  else
    mfx_log_status(context_, status, "MFXVideoDECODE_QueryIOSurf(): ");
  return status;
}

// The parameters are dumped before the call, showing what was asked rather than what the SDK
// changed.
mfxStatus mfx_session_impl_t::decode_init(mfxVideoParam* par) {
  if (debug())
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoDECODE_Init: \n";
                dump_mfx_video_param(os, *par, true, true);
              }));
  mfxStatus const status = table_->MFXVideoDECODE_Init(session_, par);
  mfx_log_status(context_, status, "MFXVideoDECODE_Init(): ");
  return status;
}

mfxStatus mfx_session_impl_t::decode_frame_async(mfxBitstream* bs, mfxFrameSurface1* surface_work,
                                                 mfxFrameSurface1** surface_out,
                                                 mfxSyncPoint* syncp) {
  mfxStatus const status =
      table_->MFXVideoDECODE_DecodeFrameAsync(session_, bs, surface_work, surface_out, syncp);
  // A null bitstream is the flush call that drains buffered frames; the log says so.
  log_after(bs == nullptr ? "MFXVideoDECODE_DecodeFrameAsync(flush): "
                          : "MFXVideoDECODE_DecodeFrameAsync(): ",
            status);
  return status;
}

mfxStatus mfx_session_impl_t::decode_close() {
  mfxStatus const status = table_->MFXVideoDECODE_Close(session_);
  log_close("MFXVideoDECODE_Close(): ", status);
  return status;
}

// The dump is skipped for a null input, which is the only call here that checks its pointer before
// dumping.
mfxStatus mfx_session_impl_t::encode_query(mfxVideoParam* in, mfxVideoParam* out) {
  if (debug() && in != nullptr)
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoENCODE_Query: \n";
                dump_mfx_video_param(os, *in, true, false);
              }));
  mfxStatus const status = table_->MFXVideoENCODE_Query(session_, in, out);
  log_after("MFXVideoENCODE_Query(): ", status);
  return status;
}

mfxStatus mfx_session_impl_t::encode_query_io_surf(mfxVideoParam* par,
                                                   mfxFrameAllocRequest* request) {
  mfxStatus const status = table_->MFXVideoENCODE_QueryIOSurf(session_, par, request);
  if (debug())
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoENCODE_QueryIOSurf(): " << mfx_status_string(status) << '\n';
                dump_mfx_frame_alloc_request(os, *request);
              }));
  else
    mfx_log_status(context_, status, "MFXVideoENCODE_QueryIOSurf(): ");
  return status;
}

mfxStatus mfx_session_impl_t::encode_init(mfxVideoParam* par) {
  if (debug())
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoENCODE_Init: \n";
                dump_mfx_video_param(os, *par, true, false);
              }));
  mfxStatus const status = table_->MFXVideoENCODE_Init(session_, par);
  mfx_log_status(context_, status, "MFXVideoENCODE_Init(): ");
  return status;
}

mfxStatus mfx_session_impl_t::encode_get_video_param(mfxVideoParam* par) {
  mfxStatus const status = table_->MFXVideoENCODE_GetVideoParam(session_, par);
  if (debug())
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoENCODE_GetVideoParam(): " << mfx_status_string(status) << '\n';
                dump_mfx_video_param(os, *par, true, false);
              }));
  else
    mfx_log_status(context_, status, "MFXVideoENCODE_GetVideoParam(): ");
  return status;
}

mfxStatus mfx_session_impl_t::encode_frame_async(mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                                                 mfxBitstream* bs, mfxSyncPoint* syncp) {
  mfxStatus const status = table_->MFXVideoENCODE_EncodeFrameAsync(session_, ctrl, surface, bs, syncp);
  // A null surface asks the encoder to flush the frames it still holds.
  log_after(surface == nullptr ? "MFXVideoENCODE_EncodeFrameAsync(flush): "
                               : "MFXVideoENCODE_EncodeFrameAsync(): ",
            status);
  return status;
}

mfxStatus mfx_session_impl_t::encode_close() {
  mfxStatus const status = table_->MFXVideoENCODE_Close(session_);
  log_close("MFXVideoENCODE_Close() ", status);
  return status;
}

mfxStatus mfx_session_impl_t::vpp_query(mfxVideoParam* in, mfxVideoParam* out) {
  if (debug())
    log_debug(context_, "MFXVideoVPP_Query");
  mfxStatus const status = table_->MFXVideoVPP_Query(session_, in, out);
  mfx_log_status(context_, status, "MFXVideoVPP_Query(): ");
  return status;
}

// The request array holds two entries, input then output, as the VPP query fills them.
mfxStatus mfx_session_impl_t::vpp_query_io_surf(mfxVideoParam* par, mfxFrameAllocRequest request[2]) {
  if (debug())
    log_debug(context_, "MFXVideoVPP_QueryIOSurf");
  mfxStatus const status = table_->MFXVideoVPP_QueryIOSurf(session_, par, request);
  mfx_log_status(context_, status, "MFXVideoVPP_QueryIOSurf(): ");
  return status;
}

mfxStatus mfx_session_impl_t::vpp_init(mfxVideoParam* par) {
  if (debug())
    log_debug(context_, dump_text([&](std::ostream& os) {
                os << "MFXVideoVPP_Init: \n";
                dump_mfx_video_param(os, *par, false, false);
              }));
  mfxStatus const status = table_->MFXVideoVPP_Init(session_, par);
  mfx_log_status(context_, status, "MFXVideoVPP_Init(): ");
  return status;
}

// There is no debug dump here. Only the filtered status line is written, because this runs once
// per frame.
mfxStatus mfx_session_impl_t::vpp_run_frame_async(mfxFrameSurface1* in, mfxFrameSurface1* out,
                                                  mfxExtVppAuxData* aux, mfxSyncPoint* syncp) {
  mfxStatus const status = table_->MFXVideoVPP_RunFrameVPPAsync(session_, in, out, aux, syncp);
  mfx_log_status(context_, status, "MFXVideoVPP_RunFrameVPPAsync(): ");
  return status;
}

mfxStatus mfx_session_impl_t::vpp_close() {
  if (debug())
    log_debug(context_, "MFXVideoVPP_Close");
  mfxStatus const status = table_->MFXVideoVPP_Close(session_);
  log_close("MFXVideoVPP_Close(): ", status);
  return status;
}

// Dumps

namespace {

// One "label: value" line; the label, indentation included, is padded so
// that the colon lands in the given column.
struct dumper_t {
  // The stream every line is written to.
  std::ostream& os_;
  // The 1-based column where the colon lands; the default is 20.
  int column_ = 20;

  // Prints pointers as addresses, signed values as long long and unsigned values as unsigned long
  // long. An 8-bit field therefore shows as a number, not as a character. For example, label "
  // BufferId" is padded to 19 characters, so the colon sits in column 20.
  template <class T>
  void field(char const* label, T value) {
    os_ << std::left << std::setw(column_ - 1) << label << std::right << ": ";
    if constexpr (std::is_pointer_v<T>)
      os_ << static_cast<void const*>(value);
    else if constexpr (std::is_signed_v<T>)
      os_ << static_cast<long long>(value);
    else
      os_ << static_cast<unsigned long long>(value);
    os_ << '\n';
  }
  // A heading line with no value, aligned like the fields.
  void header(char const* label) { os_ << std::left << std::setw(column_ - 1) << label << ":\n"; }
};

// Shows the four bytes of the code in the order they are stored in memory, without reordering
// them.
std::string fourcc_text(uint32_t code) {
  char text[4];
  std::memcpy(text, &code, 4);  // memory order
  return std::string(text, 4);
}

// The address is printed first, so a null entry in the ExtParam array still appears as one line.
void dump_ext_buffer(std::ostream& os, mfxExtBuffer const* buffer) {
  os << " mfxExtParam object at " << static_cast<void const*>(buffer) << ":\n";
  if (buffer == nullptr)
    return;
  dumper_t d{os};
  d.field("  BufferId", buffer->BufferId);
  d.field("  BufferSz", buffer->BufferSz);
  // Nested fields use the deeper column 25, so their colons line up under longer labels.
  dumper_t e{os, 25};
  switch (buffer->BufferId) {
    case MFX_EXTBUFF_CODING_OPTION: {
      // Each known id is read as its structure only when BufferSz covers that structure. A smaller
      // buffer falls through to the "unknown" line instead of being read past its end.
      if (buffer->BufferSz < sizeof(mfxExtCodingOption))
        break;
      auto const& c = *reinterpret_cast<mfxExtCodingOption const*>(buffer);
      os << "  mfxExtCodingOption:\n";
      e.field("   RateDistortionOpt", c.RateDistortionOpt);
      e.field("   MECostType", c.MECostType);
      e.field("   MESearchType", c.MESearchType);
      // Written by hand with width 24, so the colon matches column 25 of e.
      os << std::left << std::setw(24) << "   MVSearchWindow" << ": {" << c.MVSearchWindow.x << ","
         << c.MVSearchWindow.y << "}\n";
      e.field("   EndOfSequence", c.EndOfSequence);
      e.field("   FramePicture", c.FramePicture);
      e.field("   CAVLC", c.CAVLC);
      e.field("   RecoveryPointSEI", c.RecoveryPointSEI);
      e.field("   ViewOutput", c.ViewOutput);
      e.field("   NalHrdConformance", c.NalHrdConformance);
      e.field("   SingleSeiNalUnit", c.SingleSeiNalUnit);
      e.field("   VuiVclHrdParameters", c.VuiVclHrdParameters);
      e.field("   RefPicListReordering", c.RefPicListReordering);
      e.field("   ResetRefList", c.ResetRefList);
      e.field("   RefPicMarkRep", c.RefPicMarkRep);
      e.field("   FieldOutput", c.FieldOutput);
      e.field("   IntraPredBlockSize", c.IntraPredBlockSize);
      e.field("   InterPredBlockSize", c.InterPredBlockSize);
      e.field("   MVPrecision", c.MVPrecision);
      e.field("   MaxDecFrameBuffering", c.MaxDecFrameBuffering);
      e.field("   AUDelimiter", c.AUDelimiter);
      e.field("   EndOfStream", c.EndOfStream);
      e.field("   PicTimingSEI", c.PicTimingSEI);
      e.field("   VuiNalHrdParameters", c.VuiNalHrdParameters);
      return;
    }
    case MFX_EXTBUFF_CODING_OPTION2: {
      if (buffer->BufferSz < sizeof(mfxExtCodingOption2))
        break;
      auto const& c = *reinterpret_cast<mfxExtCodingOption2 const*>(buffer);
      os << "  mfxExtCodingOption2:\n";
      e.field("   IntRefType", c.IntRefType);
      e.field("   IntRefCycleSize", c.IntRefCycleSize);
      e.field("   IntRefQPDelta", c.IntRefQPDelta);
      e.field("   MaxFrameSize", c.MaxFrameSize);
      e.field("   MaxSliceSize", c.MaxSliceSize);
      e.field("   BitrateLimit", c.BitrateLimit);
      e.field("   MBBRC", c.MBBRC);
      e.field("   ExtBRC", c.ExtBRC);
      e.field("   LookAheadDepth", c.LookAheadDepth);
      e.field("   Trellis", c.Trellis);
      e.field("   RepeatPPS", c.RepeatPPS);
      e.field("   BRefType", c.BRefType);
      e.field("   AdaptiveI", c.AdaptiveI);
      e.field("   AdaptiveB", c.AdaptiveB);
      e.field("   LookAheadDS", c.LookAheadDS);
      e.field("   NumMbPerSlice", c.NumMbPerSlice);
      e.field("   SkipFrame", c.SkipFrame);
      e.field("   MinQPI", c.MinQPI);
      e.field("   MaxQPI", c.MaxQPI);
      e.field("   MinQPP", c.MinQPP);
      e.field("   MaxQPP", c.MaxQPP);
      e.field("   MinQPB", c.MinQPB);
      e.field("   MaxQPB", c.MaxQPB);
      e.field("   FixedFrameRate", c.FixedFrameRate);
      e.field("   DisableDeblockingIdc", c.DisableDeblockingIdc);
      return;
    }
    case MFX_EXTBUFF_CODING_OPTION_SPSPPS: {
      if (buffer->BufferSz < sizeof(mfxExtCodingOptionSPSPPS))
        break;
      auto const& c = *reinterpret_cast<mfxExtCodingOptionSPSPPS const*>(buffer);
      os << "  mfxExtCodingOptionSPSPPS:\n";
      d.field("    SPSBuffer", c.SPSBuffer);
      d.field("    PPSBuffer", c.PPSBuffer);
      d.field("    SPSBufSize", c.SPSBufSize);
      d.field("    PPSBufSize", c.PPSBufSize);
      d.field("    SPSId", c.SPSId);
      d.field("    PPSId", c.PPSId);
      return;
    }
    case MFX_EXTBUFF_VPP_COMPOSITE: {
      if (buffer->BufferSz < sizeof(mfxExtVPPComposite))
        break;
      auto const& c = *reinterpret_cast<mfxExtVPPComposite const*>(buffer);
      os << "  mfxExtVPPComposite:\n";
      d.field("    Y", c.Y);
      d.field("    U", c.U);
      d.field("    V", c.V);
      d.field("    NumInputStream", c.NumInputStream);
      // The per-stream entries are read only when the array pointer is set, and only up to
      // NumInputStream of them.
      for (mfxU16 i = 0; c.InputStream != nullptr && i < c.NumInputStream; ++i) {
        mfxVPPCompInputStream const& s = c.InputStream[i];
        os << "    InputStream[" << i << "]:\n";
        e.field("      DstX", s.DstX);
        e.field("      DstY", s.DstY);
        e.field("      DstW", s.DstW);
        e.field("      DstH", s.DstH);
        e.field("      LumaKeyEnable", s.LumaKeyEnable);
        e.field("      LumaKeyMin", s.LumaKeyMin);
        e.field("      LumaKeyMax", s.LumaKeyMax);
        e.field("      GlobalAlphaEnable", s.GlobalAlphaEnable);
        e.field("      GlobalAlpha", s.GlobalAlpha);
        e.field("      PixelAlphaEnable", s.PixelAlphaEnable);
      }
      return;
    }
    default:
      break;
  }
  // Reached both for ids not listed above and for known ids whose size is too small.
  os << "   (unknown BufferId, cannot dump)\n";
}

}  // namespace

// Writes one labelled line per field under a " mfxFrameInfo" heading. The four FrameId members are
// grouped under their own heading.
std::ostream& dump_mfx_frame_info(std::ostream& os, mfxFrameInfo const& info) {
  dumper_t d{os};
  d.header(" mfxFrameInfo");
  d.field("  BitDepthLuma", info.BitDepthLuma);
  d.field("  BitDepthChroma", info.BitDepthChroma);
  d.field("  Shift", info.Shift);
  d.header("  mfxFrameId");
  d.field("   TemporalId", info.FrameId.TemporalId);
  d.field("   PriorityId", info.FrameId.PriorityId);
  d.field("   DependencyId", info.FrameId.DependencyId);
  d.field("   QualityId", info.FrameId.QualityId);
  // Width 19 matches d's column 20. The code is printed as text, not as a number.
  os << std::left << std::setw(19) << "  FourCC" << ": " << fourcc_text(info.FourCC) << '\n';
  d.field("  Width", info.Width);
  d.field("  Height", info.Height);
  d.field("  CropX", info.CropX);
  d.field("  CropY", info.CropY);
  d.field("  CropW", info.CropW);
  d.field("  CropH", info.CropH);
  d.field("  FrameRateExtN", info.FrameRateExtN);
  d.field("  FrameRateExtD", info.FrameRateExtD);
  d.field("  AspectRatioW", info.AspectRatioW);
  d.field("  AspectRatioH", info.AspectRatioH);
  d.field("  PicStruct", info.PicStruct);
  d.field("  ChromaFormat", info.ChromaFormat);
  return os;
}

std::ostream& dump_mfx_frame_alloc_request(std::ostream& os, mfxFrameAllocRequest const& request) {
  os << "Dump of mfxFrameAllocRequest object at " << static_cast<void const*>(&request) << ":\n";
  dumper_t d{os};
  d.field("AllocId", request.AllocId);
  d.header("Info");
  dump_mfx_frame_info(os, request.Info);
  d.field("Type", request.Type);
  d.field("NumFrameMin", request.NumFrameMin);
  d.field("NumFrameSuggested", request.NumFrameSuggested);
  return os;
}

// The codec flag picks which view of the parameter union is read, the mfx codec fields or the vpp
// In/Out frame infos. The decoder flag picks decode-side or encode-side fields for AVC and JPEG.
// Other codecs show only the common fields.
std::ostream& dump_mfx_video_param(std::ostream& os, mfxVideoParam const& par, bool codec,
                                   bool decoder) {
  os << "Dump of mfxVideoParam object at " << static_cast<void const*>(&par) << ":\n";
  dumper_t d{os};
  d.field("AllocId", par.AllocId);
  d.field("AsyncDepth", par.AsyncDepth);
  if (codec) {
    mfxInfoMFX const& m = par.mfx;
    d.header("mfx");
    d.field(" LowPower", m.LowPower);
    d.field(" BRCParamMultiplier", m.BRCParamMultiplier);
    d.header(" FrameInfo");
    dump_mfx_frame_info(os, m.FrameInfo);
    os << std::left << std::setw(19) << " CodecId" << ": " << fourcc_text(m.CodecId) << '\n';
    d.field(" CodecProfile", m.CodecProfile);
    d.field(" CodecLevel", m.CodecLevel);
    d.field(" NumThread", m.NumThread);
    // The decode and encode fields share storage in the union, so printing the wrong set would
    // show meaningless values.
    if (m.CodecId == MFX_CODEC_AVC && decoder) {
      d.field(" DecodedOrder", m.DecodedOrder);
      d.field(" ExtendedPicStruct", m.ExtendedPicStruct);
      d.field(" TimeStampCalc", m.TimeStampCalc);
      d.field(" SliceGroupsPresent", m.SliceGroupsPresent);
    } else if (m.CodecId == MFX_CODEC_AVC) {
      d.field(" TargetUsage", m.TargetUsage);
      d.field(" GopPicSize", m.GopPicSize);
      d.field(" GopRefDist", m.GopRefDist);
      d.field(" GopOptFlag", m.GopOptFlag);
      d.field(" IdrInterval", m.IdrInterval);
      d.field(" RateControlMethod", m.RateControlMethod);
      d.field(" InitialDelayInKB", m.InitialDelayInKB);
      d.field(" BufferSizeInKB", m.BufferSizeInKB);
      d.field(" TargetKbps", m.TargetKbps);
      d.field(" MaxKbps", m.MaxKbps);
      d.field(" NumSlice", m.NumSlice);
      d.field(" NumRefFrame", m.NumRefFrame);
      d.field(" EncodedOrder", m.EncodedOrder);
    } else if (m.CodecId == MFX_CODEC_JPEG && decoder) {
      d.field(" JPEGChromaFormat", m.JPEGChromaFormat);
      d.field(" Rotation", m.Rotation);
      d.field(" JPEGColorFormat", m.JPEGColorFormat);
      d.field(" InterleavedDec", m.InterleavedDec);
    } else if (m.CodecId == MFX_CODEC_JPEG) {
      d.field(" Interleaved", m.Interleaved);
      d.field(" Quality", m.Quality);
      d.field(" RestartInterval", m.RestartInterval);
    }
  } else {
    d.header("vpp");
    d.header(" In");
    dump_mfx_frame_info(os, par.vpp.In);
    d.header(" Out");
    dump_mfx_frame_info(os, par.vpp.Out);
  }
  d.field("Protected", par.Protected);
  d.field("IOPattern", par.IOPattern);
  d.field("ExtParam", par.ExtParam);
  d.field("NumExtParam", par.NumExtParam);
  // Each attached buffer is dumped in order; a null array stops the loop before any entry is read.
  for (mfxU16 i = 0; par.ExtParam != nullptr && i < par.NumExtParam; ++i)
    dump_ext_buffer(os, par.ExtParam[i]);
  return os;
}

// Prints the name of every flag that is set, in table order. For example, 0x81 gives "I IDR " and
// 0xC1 gives "I REF IDR ". Zero gives "unknown ". Bits that are not in the table print nothing.
std::ostream& dump_mfx_frame_type(std::ostream& os, mfxU16 frame_type) {
  if (frame_type == 0)
    return os << "unknown ";
  static constexpr struct {
    mfxU16 flag;
    char const* name;
  } names[] = {{0x1, "I "},     {0x2, "P "},     {0x4, "B "},      {0x8, "S "},
               {0x40, "REF "},  {0x80, "IDR "},  {0x100, "xI "},   {0x200, "xP "},
               {0x400, "xB "},  {0x800, "xS "},  {0x4000, "xREF "}, {0x8000, "xIDR "}};
  for (auto const& n : names)
    if (frame_type & n.flag)
      os << n.name;
  return os;
}

// Surfaces

namespace {

// The same alignment must be passed to the matching operator delete, which is why each alignment
// is a single named constant.
constexpr std::align_val_t surface_alignment{128};
constexpr std::align_val_t bitstream_alignment{32};

}  // namespace

// The first two tests check that the picture fits the allocated planes. The last two check that
// the rectangle lies inside the picture. All arithmetic is in 64 bits, so x + w cannot wrap for
// 32-bit inputs.
bool mfx_surface_holds(mfx_frame_surface1_t const& s, uint64_t x, uint64_t y, uint64_t w,
                       uint64_t h) {
  return s.Info.Width <= s.pitch() && s.Info.Height <= s.luma_rows() && x + w <= s.Info.Width &&
         y + h <= s.Info.Height;
}

// Paints at once. The paint_later_t form leaves painting to find_free_surface, so surfaces that
// are never handed out are never filled.
mfx_frame_surface1_t::mfx_frame_surface1_t(mfxFrameInfo const& info)
    : mfx_frame_surface1_t(info, paint_later_t{}) {
  paint();
}

// Only NV12 is laid out here. A picture with zero size, or one larger than mfx_max_picture_side on
// either side, is refused with a 400 before anything is allocated.
mfx_frame_surface1_t::mfx_frame_surface1_t(mfxFrameInfo const& info, paint_later_t)
    : mfxFrameSurface1{} {
  ORVEX_CHECK(info.FourCC == MFX_FOURCC_NV12);
  if (info.Width == 0 || info.Height == 0 || info.Width > mfx_max_picture_side ||
      info.Height > mfx_max_picture_side)
    throw exception(ORVEX_400, "Picture size " + std::to_string(info.Width) + "x" +
                                   std::to_string(info.Height) +
                                   " is not supported by the Media SDK");
  Info = info;
  // Pitch is the width rounded up to a multiple of 128, and rows are the height rounded up to a
  // multiple of 64. For example, 1920x1080 gives pitch 1920 and 1088 rows, so the luma plane is
  // 2,088,960 bytes and the chroma plane 1,044,480 bytes.
  uint32_t const pitch = (uint32_t{info.Width} + 127) & ~uint32_t{127};
  rows_ = (uint32_t{info.Height} + 63) & ~uint32_t{63};
  std::size_t const luma = std::size_t{pitch} * rows_;
  std::size_t const chroma = std::size_t{pitch} * (rows_ / 2);
  // Allocates one block for both planes: luma first, then interleaved UV at half the rows.
  auto* block = static_cast<uint8_t*>(::operator new(luma + chroma, surface_alignment));
  Data.PitchHigh = static_cast<mfxU16>(pitch >> 16);
  Data.PitchLow = static_cast<mfxU16>(pitch & 0xffff);
  Data.Y = block;
  Data.UV = block + luma;
  // U and V are interleaved in one plane, so V begins one byte after U.
  Data.V = Data.UV + 1;
}

// painted_ makes repeated calls cheap, so find_free_surface can call this on every hand-out.
void mfx_frame_surface1_t::paint() {
  if (painted_)
    return;
  std::size_t const luma = std::size_t{pitch()} * rows_;
  std::memset(Data.Y, 16, luma);
  // Rows are a multiple of 64, so half the luma size is exactly the chroma plane.
  std::memset(Data.UV, 128, luma / 2);
  painted_ = true;
}

// Data.Y is the start of the single block, freed with the alignment it was allocated with.
mfx_frame_surface1_t::~mfx_frame_surface1_t() { ::operator delete(Data.Y, surface_alignment); }

// Returns progressive 4:2:0 NV12 info with square pixels, at the frame rate given.
mfxFrameInfo mfx_nv12_frame_info(uint32_t width, uint32_t height, mfxU32 rate_n, mfxU32 rate_d) {
  mfxFrameInfo info{};
  info.FourCC = MFX_FOURCC_NV12;
  // The allocated size is rounded up to a multiple of 16, while the crop keeps the real size. For
  // example, 1918x1080 becomes 1920x1088 with a crop of 1918x1080.
  info.Width = static_cast<mfxU16>((width + 15) & ~uint32_t{15});
  info.Height = static_cast<mfxU16>((height + 15) & ~uint32_t{15});
  info.CropW = static_cast<mfxU16>(width);
  info.CropH = static_cast<mfxU16>(height);
  info.FrameRateExtN = rate_n;
  info.FrameRateExtD = rate_d;
  info.AspectRatioW = 1;
  info.AspectRatioH = 1;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  return info;
}

// Any earlier surfaces are dropped first. The pool holds NumFrameSuggested + extra surfaces, all
// with the request's frame info and none painted yet.
void make_surface_pool(mfx_surface_pool_t& pool, mfxFrameAllocRequest const& request,
                       mfxU16 extra) {
  pool.clear();
  pool.resize(static_cast<mfxU16>(request.NumFrameSuggested + extra));
  for (auto& surface : pool)
    surface = std::make_unique<mfx_frame_surface1_t>(request.Info,
                                                     mfx_frame_surface1_t::paint_later_t{});
}

// Returns the first surface the SDK has not locked, painting it on its first use. If every surface
// is locked, it throws a 500.
mfx_frame_surface1_t& find_free_surface(mfx_surface_pool_t& pool) {
  for (auto& surface : pool)
    if (surface->Data.Locked == 0) {
      surface->paint();
      return *surface;
    }
  throw exception(ORVEX_500, "Can't find free surface");
}

// The pool is built before Init, with AsyncDepth extra surfaces beyond the SDK's suggestion. A
// negative Init status throws; a warning is accepted.
template <mfx_codec_kind_t kind>
mfx_codec_session_t<kind>::mfx_codec_session_t(std::shared_ptr<mfx_session_impl_t> session,
                                               mfxVideoParam& par,
                                               mfxFrameAllocRequest const& request)
    : session_(std::move(session)) {
  make_surface_pool(pool_, request, par.AsyncDepth);
  if constexpr (kind == mfx_codec_kind_t::decoder)
    mfx_check_error(session_->decode_init(&par), "Can't initialize Media SDK video decoder");
  else
    mfx_check_error(session_->encode_init(&par), "Can't initialize Media SDK video encoder");
}

// Closes the codec before clearing the pool, so the SDK is done with the surfaces before they are
// freed.
template <mfx_codec_kind_t kind>
mfx_codec_session_t<kind>::~mfx_codec_session_t() {
  if constexpr (kind == mfx_codec_kind_t::decoder)
    session_->decode_close();
  else
    session_->encode_close();
  pool_.clear();
}

// Both kinds are instantiated here, since the member definitions are only in this file.
template struct mfx_codec_session_t<mfx_codec_kind_t::decoder>;
template struct mfx_codec_session_t<mfx_codec_kind_t::encoder>;

// Bitstreams

mfx_bitstream_t::mfx_bitstream_t(uint32_t capacity) : mfxBitstream{} {
  // Both time stamps start as all ones rather than 0.
  DecodeTimeStamp = -1;
  TimeStamp = ~mfxU64{0};
  Data = static_cast<mfxU8*>(::operator new(capacity, bitstream_alignment));
  MaxLength = capacity;
}

mfx_bitstream_t::~mfx_bitstream_t() { ::operator delete(Data, bitstream_alignment); }

// Appends after the data already held. It first tries the free space at the end. If that is too
// small, it moves the data to the front. If that still does not fit, it grows the buffer.
void mfx_bitstream_t::append(uint8_t const* data, std::size_t size) {
  // The Media SDK moves DataOffset and DataLength; they must still describe
  // bytes of this buffer.
  ORVEX_CHECK(uint64_t{DataOffset} + DataLength <= MaxLength);
  // For example, with MaxLength 100, DataOffset 40 and DataLength 50, the free space at the end is
  // 10. An append of 20 then moves the 50 bytes to offset 0 and leaves 50 free.
  uint64_t const room_end = uint64_t{MaxLength} - DataOffset - DataLength;
  if (size > room_end) {
    if (size <= uint64_t{MaxLength} - DataLength) {
      std::memmove(Data, Data + DataOffset, DataLength);
      DataOffset = 0;
    } else if (uint64_t const needed = uint64_t{DataOffset} + DataLength + size; needed <= UINT32_MAX) {
      // Growing by half again at least keeps a run of small appends (a
      // sample's many NAL units) linear in the bytes appended.
      uint64_t const grown = std::max(needed, uint64_t{MaxLength} + MaxLength / 2);
      // With the same numbers, an append of 80 needs 170 bytes, more than 150 (one and a half
      // times 100), so the buffer becomes 170. If more than UINT32_MAX is needed, nothing grows
      // and the check below refuses the append.
      resize(static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX)));
    }
  }
  uint64_t const room_left = uint64_t{MaxLength} - DataOffset - DataLength;
  ORVEX_CHECK(size <= room_left);
  if (size != 0)
    std::memcpy(Data + DataOffset + DataLength, data, size);
  DataLength += static_cast<mfxU32>(size);
}

// The buffer only ever grows. The bytes before DataOffset are copied too, so DataOffset stays
// valid in the new buffer.
void mfx_bitstream_t::resize(uint32_t size) {
  ORVEX_CHECK(size >= capacity());
  ORVEX_CHECK(uint64_t{DataOffset} + DataLength <= MaxLength);
  auto* grown = static_cast<mfxU8*>(::operator new(size, bitstream_alignment));
  std::memcpy(grown, Data, std::size_t{DataOffset} + DataLength);
  ::operator delete(Data, bitstream_alignment);
  Data = grown;
  MaxLength = size;
}

// Copies between surfaces and frames

video::frame_t frame_from_mfx_surface(
    mfx_session_impl_t& session, mfx_frame_surface1_t const& surface, uint32_t timescale,
    bool keyframe, std::shared_ptr<video::frame_buffer_pool_t> const& pool) {
  // Only the crop rectangle is copied, not the padded planes.
  uint32_t const w = surface.Info.CropW;
  uint32_t const h = surface.Info.CropH;
  uint32_t const cx = surface.Info.CropX;
  uint32_t const cy = surface.Info.CropY;
  std::size_t const pitch = surface.pitch();
  // The Media SDK sets the crop rectangle; never read outside the planes.
  ORVEX_CHECK(mfx_surface_holds(surface, cx, cy, w, h));
  // Every byte is written below.
  std::size_t const size = std::size_t{w} * (h + h / 2);
  // Takes a buffer from the pool when one is given. The frame keeps the pool pointer.
  std::vector<uint8_t> data = pool != nullptr ? pool->take(size) : std::vector<uint8_t>(size);
  mp4_process_context_t& context = session.context();
  if (context.verbose_ >= 5) {
    std::ostringstream os;
    os << "frame_from_mfx_surface: dst=" << static_cast<void const*>(data.data())
       << " Y=" << static_cast<void const*>(surface.Data.Y)
       << " UV=" << static_cast<void const*>(surface.Data.UV)
       << " TimeStamp=" << surface.Data.TimeStamp;
    log_trace(context, os.str());
  }
  uint8_t* out = data.data();
  // Writes h luma rows of w bytes, then h / 2 rows of interleaved UV, also w bytes each, starting
  // at chroma row cy / 2. For example, 1920x1080 fills 1920 × 1620 = 3,110,400 bytes.
  for (uint32_t r = 0; r != h; ++r, out += w)
    std::memcpy(out, surface.Data.Y + (cy + r) * pitch + cx, w);
  if (h > 1)
    for (uint32_t r = 0; r != h / 2; ++r, out += w)
      std::memcpy(out, surface.Data.UV + (cy / 2 + r) * pitch + cx, w);
  // The frame's time comes from the surface's TimeStamp, read in the given timescale.
  video::frame_t frame(w, h, surface.Data.TimeStamp, timescale, std::move(data), keyframe);
  frame.pool_ = pool;
  return frame;
}

// The reverse of frame_from_mfx_surface. The frame's w × h picture is written into the surface at
// its crop offset. Padding outside that rectangle keeps whatever it held, such as the paint.
void mfx_surface_from_frame(mfx_session_impl_t& session, video::frame_t const& frame,
                            mfx_frame_surface1_t& surface) {
  uint32_t const w = frame.width_;
  uint32_t const h = frame.height_;
  uint32_t const cx = surface.Info.CropX;
  uint32_t const cy = surface.Info.CropY;
  std::size_t const pitch = surface.pitch();
  // The frame must hold h luma rows and h / 2 chroma rows of w bytes each, packed with no padding.
  ORVEX_CHECK(frame.data_.size() >= uint64_t{w} * h + uint64_t{w} * (h / 2));
  ORVEX_CHECK(mfx_surface_holds(surface, cx, cy, w, h));
  // Carries the presentation time into the surface, so the encoder sees the frame's own time.
  surface.Data.TimeStamp = frame.pts_;
  mp4_process_context_t& context = session.context();
  if (context.verbose_ >= 5) {
    std::ostringstream os;
    os << "mfx_surface_from_frame: src=" << static_cast<void const*>(frame.data_.data())
       << " Y=" << static_cast<void const*>(surface.Data.Y)
       << " UV=" << static_cast<void const*>(surface.Data.UV)
       << " TimeStamp=" << surface.Data.TimeStamp;
    log_trace(context, os.str());
  }
  uint8_t const* in = frame.data_.data();
  for (uint32_t r = 0; r != h; ++r, in += w)
    std::memcpy(surface.Data.Y + (cy + r) * pitch + cx, in, w);
  if (h >= 2)
    for (uint32_t r = 0; r != h / 2; ++r, in += w)
      std::memcpy(surface.Data.UV + (cy / 2 + r) * pitch + cx, in, w);
}

}  // namespace orvex
