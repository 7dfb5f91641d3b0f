/*
 * Holds uncompressed NV12 frames that, when given a pool, hand their buffer back to it on
 * destruction or on being overwritten, so the stage that made them can take it again for its next
 * picture. The public constructor checks sizes and timescale, while the private unchecked one lets
 * the queue build its end-of-stream frame directly. The queue moves frames out front first, then
 * yields an end frame on every later call. The free helpers build one-colour pictures, report
 * unmet times once, and turn a gap between times into a 32-bit duration.
 */
#include "transcode/video_base.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "mp4_error.hpp"

namespace orvex::video {

frame_t::frame_t(uint64_t pts, uint32_t timescale)
    : frame_t(0, 0, pts, timescale, {}, false) {}

frame_t::frame_t(uint32_t width, uint32_t height, uint64_t pts, uint32_t timescale,
                 std::vector<uint8_t> data, bool keyframe)
    : frame_t(unchecked_t{}, width, height, pts, timescale, std::move(data), keyframe) {
  sanity_check();
}

frame_t::frame_t(unchecked_t, uint32_t width, uint32_t height, uint64_t pts,
                 uint32_t timescale, std::vector<uint8_t> data, bool keyframe)
    : width_(width),
      height_(height),
      pts_(pts),
      timescale_(timescale),
      data_(std::move(data)),
      keyframe_(keyframe) {}

frame_t& frame_t::operator=(frame_t const& other) {
  if (this != &other)
    *this = frame_t(other);
  return *this;
}

frame_t& frame_t::operator=(frame_t&& other) noexcept {
  if (this != &other) {
    // Recycling first sends the buffer being replaced back to its pool instead of freeing it.
    recycle();
    width_ = other.width_;
    height_ = other.height_;
    pts_ = other.pts_;
    timescale_ = other.timescale_;
    data_ = std::move(other.data_);
    keyframe_ = other.keyframe_;
    full_range_ = other.full_range_;
    retimed_ = other.retimed_;
    pool_ = std::move(other.pool_);
  }
  return *this;
}

void frame_t::recycle() noexcept {
  // A frame without a pool, or whose data was moved out, gives nothing back.
  if (pool_ != nullptr && !data_.empty())
    pool_->give_back(std::move(data_));
}

void frame_t::sanity_check() const {
  ORVEX_CHECK(width_ % 2 == 0 && "NV12 frame must have even width");
  ORVEX_CHECK(height_ % 2 == 0 && "NV12 frame must have even height");
  ORVEX_CHECK(timescale_ > 0 && "NV12 frame must have nonzero timescale");
}

std::vector<uint8_t> frame_buffer_pool_t::take(std::size_t size) {
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // Only an exact size matches, the first such wins, and its old bytes stay: a 1280 x 720
    // picture needs 1280 x 720 x 3 / 2 = 1382400 bytes.
    if (it->size() == size) {
      std::vector<uint8_t> buffer = std::move(*it);
      free_.erase(it);
      return buffer;
    }
  }
  return std::vector<uint8_t>(size);
}

void frame_buffer_pool_t::give_back(std::vector<uint8_t>&& buffer) noexcept {
  // The room was reserved up front: keeping a buffer never allocates.
  if (free_.size() < max_kept)
    free_.push_back(std::move(buffer));
  else
    std::vector<uint8_t>().swap(buffer);
}

frame_queue_t::frame_queue_t(std::deque<frame_t> frames) : frames_(std::move(frames)) {}

frame_t frame_queue_t::operator()() {
  if (frames_.empty())
    return frame_t(frame_t::unchecked_t{}, 0, 0, 0, 1, {}, false);
  // The front frame is handed out as it is; nobody sees the queue's slot again.
  frame_t frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

std::unique_ptr<frame_source_t> create_frame_queue(std::deque<frame_t> frames) {
  return std::make_unique<frame_queue_t>(std::move(frames));
}

void warn_unmet_times(filter_warning_t const& warn, char const* filter,
                      std::vector<uint64_t> times, uint32_t timescale, char const* consequence) {
  if (times.empty() || !warn) return;
  // std::unique drops adjacent repeats only, which is enough for the sorted list: {10, 10, 20}
  // prints "10, 20".
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::string text = std::string(filter) + " filter: the input has no picture at ";
  for (std::size_t i = 0; i != times.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(times[i]);
  // A timescale of 0 leaves the parenthesis out.
  if (timescale != 0) text += " (timescale " + std::to_string(timescale) + ")";
  warn(text + "; " + consequence);
}

std::vector<uint8_t> make_nv12_buffer(uint32_t width, uint32_t height, uint8_t y,
                                      uint8_t u, uint8_t v) {
  // 64-bit sizes: a picture of more than 4 GiB pixels cannot wrap into a small one.
  uint64_t const luma = uint64_t{width} * height;
  // For 4 x 2: luma 8 bytes, chroma 4, i.e. 2 interleaved U/V pairs.
  uint64_t const chroma = luma / 2;
  std::vector<uint8_t> buffer;
  buffer.reserve(luma + chroma);
  buffer.assign(luma, y);
  // Equal U and V fill the chroma plane in one insert instead of pair by pair.
  if (u == v) {
    buffer.insert(buffer.end(), chroma, u);
  } else if (chroma != 0) {
    for (uint64_t pairs = (chroma - 1) / 2 + 1; pairs != 0; --pairs) {
      buffer.push_back(u);
      buffer.push_back(v);
    }
  }
  return buffer;
}

uint32_t picture_duration(uint64_t pts, uint64_t next_pts, uint32_t timescale) {
  // pts 1000 and next_pts 4000 give 3000; a next_pts before pts wraps to a huge value and is
  // refused below too.
  uint64_t const duration = next_pts - pts;
  if (duration > std::numeric_limits<uint32_t>::max()) {
    throw exception(ORVEX_415, "the picture at " + std::to_string(pts) + " (timescale " + std::to_string(timescale) +
                                   ") shows until " + std::to_string(next_pts) +
                                   ": longer than a sample's duration can say; the input's times are damaged");
  }
  return static_cast<uint32_t>(duration);
}

}  // namespace orvex::video
