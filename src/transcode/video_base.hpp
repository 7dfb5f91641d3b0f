// Uncompressed video frames and the pull interface that connects the stages
// of a video chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvex::video {

// Picture buffers that frames give back when they go, for the next frames of
// the stage that made them: a stage then neither allocates nor clears a
// buffer per picture. Holds at most max_kept buffers; one request's thread
// uses it, as it does the frames.
class frame_buffer_pool_t {
 public:
  static constexpr std::size_t max_kept = 4;

  frame_buffer_pool_t() { free_.reserve(max_kept); }

  // A buffer of size bytes: a given-back one of that size with its old
  // contents, else a new one.
  std::vector<uint8_t> take(std::size_t size);
  // Keeps the buffer unless the pool is full (then it is freed).
  void give_back(std::vector<uint8_t>&& buffer) noexcept;

 private:
  std::vector<std::vector<uint8_t>> free_;
};

// One NV12 picture: a luma plane of width_ x height_ bytes, then an
// interleaved U/V plane of width_ x height_ / 2 bytes, no padding. A frame
// without data ends the stream; its other fields carry whatever the stage that
// made it put there.
struct frame_t {
  // The end-of-stream frame: 0 x 0, no data, keyframe flag clear.
  frame_t(uint64_t pts, uint32_t timescale);
  frame_t(uint32_t width, uint32_t height, uint64_t pts, uint32_t timescale,
          std::vector<uint8_t> data, bool keyframe);

  // Even width, even height, nonzero timescale; throws ORVEX_500 otherwise.
  void sanity_check() const;

  ~frame_t() { recycle(); }
  frame_t(frame_t const&) = default;
  frame_t(frame_t&&) noexcept = default;
  frame_t& operator=(frame_t const& other);
  frame_t& operator=(frame_t&& other) noexcept;

  bool empty() const { return data_.empty(); }

  uint32_t width_;
  uint32_t height_;
  uint64_t pts_;
  uint32_t timescale_;
  std::vector<uint8_t> data_;
  // Asks the encoder to code this frame as an IDR picture.
  bool keyframe_;
  // The samples' range: full (black 0, white 255) when true, else video
  // (black 16, white 235). Set by the decoder from the stream's header and
  // kept by every filter, which paints its black in it; the encoders convert
  // from it to the range their output declares.
  bool full_range_ = false;
  // The decoder gave the picture a later time than its sample's: the
  // track's times are not in presentation order (composition offsets
  // missing), so a filter that drops pictures by time may drop real ones.
  bool retimed_ = false;
  // Where data_ goes when the frame goes (none: it is freed).
  std::shared_ptr<frame_buffer_pool_t> pool_;

 private:
  void recycle() noexcept;

  struct unchecked_t {};
  frame_t(unchecked_t, uint32_t width, uint32_t height, uint64_t pts,
          uint32_t timescale, std::vector<uint8_t> data, bool keyframe);
  friend struct frame_queue_t;
};

// Pull interface of a video stage: returns the frames of its stage in order,
// then one end-of-stream frame. Nobody pulls again after that frame. Every
// stage owns the source it pulls from.
struct frame_source_t {
  virtual ~frame_source_t() = default;
  virtual frame_t operator()() = 0;
};

using frame_source_ptr = std::unique_ptr<frame_source_t>;

// Hands out frames held in memory, first in, first out; an empty queue yields
// a 0 x 0 end-of-stream frame with pts 0 and timescale 1 on every call.
struct frame_queue_t : frame_source_t {
  explicit frame_queue_t(std::deque<frame_t> frames);
  frame_t operator()() override;

  std::deque<frame_t> frames_;
};

std::unique_ptr<frame_source_t> create_frame_queue(std::deque<frame_t> frames);

// Where a filter says what it could not do (a line of the request's log).
using filter_warning_t = std::function<void(std::string const&)>;

// Listed times that no frame carried (sorted, repeats allowed), said once
// through warn: "<filter> filter: the input has no picture at T, ...
// (timescale N); <consequence>". Nothing is said for an empty list.
void warn_unmet_times(filter_warning_t const& warn, char const* filter,
                      std::vector<uint64_t> times, uint32_t timescale, char const* consequence);

// The largest picture a video stage makes: 139264 macroblocks of 16 x 16, the
// frame size limit of AVC level 6.2 (8192 x 4320 fits). Sizes beyond it would
// only ask for gigabytes per frame.
inline constexpr uint64_t max_picture_macroblocks = 139264;

// True when a width x height picture stays within max_picture_macroblocks.
constexpr bool picture_fits(uint64_t width, uint64_t height) {
  uint64_t const columns = width / 16 + (width % 16 != 0);
  uint64_t const rows = height / 16 + (height % 16 != 0);
  return columns <= max_picture_macroblocks && rows <= max_picture_macroblocks &&
         columns * rows <= max_picture_macroblocks;
}

// How long the picture at pts shows, up to the next at next_pts (later; their
// timescale given): an output sample's duration, which must fit 32 bits. A
// longer gap comes from the input's times (ORVEX_415).
uint32_t picture_duration(uint64_t pts, uint64_t next_pts, uint32_t timescale);

// Black luma in a frame's range.
constexpr uint8_t black_luma(bool full_range) { return full_range ? 0 : 16; }

// The pixel bytes of a width x height NV12 picture of one colour.
std::vector<uint8_t> make_nv12_buffer(uint32_t width, uint32_t height, uint8_t y,
                                      uint8_t u, uint8_t v);

}  // namespace orvex::video
