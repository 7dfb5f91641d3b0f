/*
 * Parses the client's bytes incrementally, keeping its place between feed calls so any split gives
 * the same result. Before sync it searches for the preface, carrying a tail across pieces; after
 * it, it reads each 9-byte frame header, then the payload, keeping only WINDOW_UPDATE's 4 bytes
 * and the 6-byte entries of a non-ACK SETTINGS. frame_done applies each finished frame to the
 * connection's grant, the per-stream updates and the set of streams whose body is open.
 */
#include "transcode_h2_windows.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view client_preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

constexpr uint8_t data_frame = 0x0, headers_frame = 0x1, rst_stream_frame = 0x3, settings_frame = 0x4,
                  window_update_frame = 0x8;
constexpr uint8_t end_stream_flag = 0x1, ack_flag = 0x1;
constexpr uint16_t initial_window_size_setting = 0x4;

// Big-endian, as HTTP/2 sends its fields.
uint32_t read32(unsigned char const* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Erasing begin() drops the lowest key, so the lowest stream ids go first.
template <typename Container>
void keep_newest(Container& c, std::size_t bound) {
  while (c.size() > bound) c.erase(c.begin());
}

}  // namespace

// The current initial window plus every update for the stream: 65535 with updates of 1000 and 2000
// gives 68535; a stream never updated gets the initial window alone.
int64_t h2_client_windows_t::stream_granted(uint32_t stream) const {
  auto const found = stream_updates_.find(stream);
  return initial_window_ + (found != stream_updates_.end() ? found->second : 0);
}

void h2_client_windows_t::feed(char const* data, std::size_t size) {
  if (!synced_) {
    // The preface, wherever a body sent before an upgrade ends: across the
    // last piece's tail and this one's start, or within this piece.
    std::size_t const tail = client_preface.size() - 1;
    // The tail is one byte shorter than the preface, so a preface split over two pieces fits in
    // tail plus this piece's start.
    std::string const edge = preface_seen_ + std::string(data, std::min(size, tail));
    std::size_t end = std::string::npos;
    if (std::size_t const at = edge.find(client_preface); at != std::string::npos) {
      // Turns the position in edge into an offset in data: with 10 bytes kept and a match at 0,
      // the frames start 14 bytes into data.
      end = at + client_preface.size() - preface_seen_.size();
    } else if (void const* found = memmem(data, size, client_preface.data(), client_preface.size())) {
      end = std::size_t(static_cast<char const*>(found) - data) + client_preface.size();
    }
    if (end == std::string::npos) {
      // No preface yet: keeps the last bytes of old tail plus piece, at most 23.
      std::string const last = preface_seen_ + std::string(data + size - std::min(size, tail), std::min(size, tail));
      preface_seen_ = last.substr(last.size() - std::min(last.size(), tail));
      return;
    }
    synced_ = true;
    preface_seen_.clear();
    data += end;
    size -= end;
  }
  while (size > 0) {
    // A header may arrive split; the partial one waits for the next feed.
    if (header_have_ < sizeof header_) {
      std::size_t const n = std::min(size, sizeof header_ - header_have_);
      std::memcpy(header_ + header_have_, data, n);
      header_have_ += n;
      data += n;
      size -= n;
      if (header_have_ < sizeof header_) return;
      // 24-bit length, type, flags and 31-bit stream id with the reserved bit masked off.
      payload_left_ = std::size_t(header_[0]) << 16 | std::size_t(header_[1]) << 8 | header_[2];
      type_ = header_[3];
      flags_ = header_[4];
      stream_ = read32(header_ + 5) & 0x7fffffffu;
      kept_have_ = 0;
      // A zero-length frame is finished at once, as no payload bytes will come.
      if (payload_left_ == 0) frame_done();
      continue;
    }
    // Only this frame's bytes are consumed; the rest of the piece starts the next header.
    std::size_t const n = std::min(size, payload_left_);
    if (type_ == window_update_frame) {
      // Only the first 4 payload bytes are kept; kept_have_ stays at most 4.
      std::size_t const keep = std::min(n, std::size_t(4) - std::min<std::size_t>(kept_have_, 4));
      std::memcpy(kept_ + kept_have_, data, keep);
      kept_have_ += keep;
    } else if (type_ == settings_frame && (flags_ & ack_flag) == 0) {
      // Entries are decoded as each sixth byte arrives, even when split across feeds.
      for (std::size_t i = 0; i < n; ++i) {
        kept_[kept_have_++] = static_cast<unsigned char>(data[i]);
        if (kept_have_ == 6) {
          settings_pair(reinterpret_cast<char const*>(kept_));
          kept_have_ = 0;
        }
      }
    }
    data += n;
    size -= n;
    payload_left_ -= n;
    if (payload_left_ == 0) frame_done();
  }
}

void h2_client_windows_t::settings_pair(char const* pair) {
  auto const* p = reinterpret_cast<unsigned char const*>(pair);
  // The value's top bit is masked, like the increments.
  uint16_t const id = uint16_t(p[0] << 8 | p[1]);
  // A change of the initial window moves every stream's window by as much.
  if (id == initial_window_size_setting) initial_window_ = int64_t(read32(p + 2) & 0x7fffffffu);
}

void h2_client_windows_t::frame_done() {
  switch (type_) {
    case window_update_frame:
      // A WINDOW_UPDATE shorter than 4 bytes changes nothing.
      if (kept_have_ == 4) {
        int64_t const increment = read32(kept_) & 0x7fffffffu;
        // Stream 0 is the connection's own window.
        if (stream_ == 0) {
          connection_granted_ += increment;
        } else {
          stream_updates_[stream_] += increment;
          keep_newest(stream_updates_, max_streams_kept);
        }
      }
      break;
    case headers_frame:
      // A request's HEADERS without END_STREAM opens its body; trailers end it.
      if (stream_ != 0 && (flags_ & end_stream_flag) == 0 && open_bodies_.count(stream_) == 0) {
        open_bodies_.insert(stream_);
        keep_newest(open_bodies_, max_streams_kept);
      } else if ((flags_ & end_stream_flag) != 0) {
        open_bodies_.erase(stream_);
      }
      break;
    case data_frame:
      if ((flags_ & end_stream_flag) != 0) open_bodies_.erase(stream_);
      break;
    case rst_stream_frame:
      // A reset stream sends no more body and its updates are forgotten.
      open_bodies_.erase(stream_);
      stream_updates_.erase(stream_);
      break;
    default:
      break;
  }
  // The next byte starts a new frame header.
  header_have_ = 0;
}
