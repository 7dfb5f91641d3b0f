// Checks and copies of the Media SDK parameter structures shared by the
// runtime's components.
#pragma once

#include <mfx/mfxvideo.h>

#include <cstddef>
#include <cstdint>

namespace mfxsw {

// The largest picture side the runtime accepts; larger pictures are refused.
constexpr uint32_t max_picture_side = 8192;

// Threads one codec of a session may use when the caller leaves NumThread 0:
// MFXSW_THREADS from the environment (1 to 64), read once per process, else
// 1. A web server runs many sessions at once; each must not take the
// machine.
unsigned codec_threads();

// The longest rate-control lookahead of the AVC encoder, in pictures: enough
// for the rate control to plan, short enough that the first fragment leaves
// early and a session holds few pictures.
constexpr int max_lookahead_pictures = 10;

// The NV12 bytes the lookahead's pictures may hold together. Each picture in
// the lookahead costs x264 about twice its bytes (the picture and its four
// half-size planes), so 12 MiB keeps 720p at nearly the longest lookahead,
// 1080p at 4 pictures, 4K at 1 and 8K at none, where a fixed count would
// grow the encoder's memory with the picture size.
constexpr uint64_t lookahead_budget_bytes = uint64_t{12} << 20;

// The lookahead for frames of that size: as many pictures as fit the
// budget, at most max_lookahead_pictures.
int lookahead_pictures(uint32_t width, uint32_t height);

// False when the list of extension buffers is unusable (a count without a
// list, or a null entry).
bool ext_list_ok(const mfxVideoParam& par);

// The extension buffer of that id in the parameters, or nullptr. A buffer
// smaller than the structure of its id is not returned.
mfxExtBuffer* find_ext(const mfxVideoParam& par, mfxU32 id, size_t size);

template <class T>
T* find_ext(const mfxVideoParam& par, mfxU32 id) {
  return reinterpret_cast<T*>(find_ext(par, id, sizeof(T)));
}

// A zeroed extension buffer with its header filled.
template <class T>
T make_ext(mfxU32 id) {
  T buffer{};
  buffer.Header.BufferId = id;
  buffer.Header.BufferSz = sizeof(T);
  return buffer;
}

// Copies every field but the extension list; in and out may be the same.
void copy_params(const mfxVideoParam& in, mfxVideoParam& out);

// The status of a Query: a refused field is zeroed and makes the answer
// MFX_ERR_UNSUPPORTED; a corrected one makes it a warning unless something
// was refused.
struct query_answer_t {
  mfxStatus status_ = MFX_ERR_NONE;

  template <class T>
  void refuse(T& field) {
    field = 0;
    status_ = MFX_ERR_UNSUPPORTED;
  }
  template <class T, class V>
  void correct(T& field, V value) {
    field = static_cast<T>(value);
    if (status_ == MFX_ERR_NONE)
      status_ = MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
  }
};

// The start of a Query answer without input (the configurable fields): all
// zero but the extension list, which stays the caller's.
void clear_params(mfxVideoParam& out);
// Marks the frame fields that the runtime configures.
void mark_frame_info(mfxFrameInfo& info);

// A request for one caller-allocated surface in system memory; from is the
// component (MFX_MEMTYPE_FROM_...). Pictures never stay in a caller's surface
// beyond the call that fills or reads it, so one is enough.
mfxFrameAllocRequest one_surface(const mfxFrameInfo& info, mfxU16 from);

// NV12 frame information in system memory: FourCC, chroma format (0 counts
// as 4:2:0), non-zero width and height that are multiples of 16 and at most
// max_picture_side, and a non-empty crop rectangle inside the frame.
bool nv12_info_ok(const mfxFrameInfo& info);

// Row length of a surface's planes.
inline size_t surface_pitch(const mfxFrameData& data) {
  return (static_cast<size_t>(data.PitchHigh) << 16) | data.PitchLow;
}

// A system-memory NV12 surface whose planes hold the rectangle of w x h
// pixels at (x, y): both plane pointers set, the rectangle inside the frame
// that the surface's Info describes, and the pitch wide enough for the
// chroma pairs that cover the rectangle.
bool nv12_surface_holds(const mfxFrameSurface1& surface, uint32_t x, uint32_t y,
                        uint32_t w, uint32_t h);

// The room left behind the valid bytes of a bitstream, 0 when its fields are
// inconsistent.
uint32_t bitstream_room(const mfxBitstream& bs);

}  // namespace mfxsw
