// libFuzzer harness over sample entry parsing: the first byte picks the
// track's handler type, the second is the stsd version, and the rest is the
// stsd payload after its entry count (the entry boxes). Every entry goes
// through the factory and its parser, is copied, and is written: the size it
// announces must be the size it writes, and what it writes must parse and
// write again to the same bytes. Library errors are the expected answer to
// bad input; a crash, a sanitizer report, a hang or a huge allocation is a
// fault.
#include "mp4_box_iterator.hpp"
#include "fuzz_support.hpp"
#include "mp4_error.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

using namespace orvex;
using namespace orvex_fuzz;

namespace {

constexpr uint32_t handler_types[] = {fourcc("vide"), fourcc("soun"), fourcc("text"), fourcc("subt"),
                                      fourcc("meta"), fourcc("sbtl"), fourcc("hint"), fourcc("auxv")};

std::vector<uint8_t> written(sample_entry_t const& entry) {
  ftyp_t const brands;
  uint64_t const size = entry.size(brands);
  // An entry announcing more than its input could ever give is a fault of
  // its own: the writer must not be asked for it.
  if (size > (uint64_t{1} << 24)) __builtin_trap();
  std::vector<uint8_t> out(size);
  memory_writer writer(out.data(), out.size());
  entry.write(brands, writer);
  if (writer.pos_ != out.size() || size < 8) __builtin_trap();
  // The stsd writer patches the size over the placeholder; so do we.
  memory_writer(out.data(), 4).write_u32(static_cast<uint32_t>(size));
  return out;
}

void use(sample_entry_t const& entry) {
  sink = sink + entry.get_original_fourcc() + entry.codec_private_data_.size();
  if (auto const* video = dynamic_cast<video_sample_entry_t const*>(&entry)) {
    uint32_t width = video->get_width();
    uint32_t height = video->get_height();
    video->apply_pixel_aspect_ratio(width, height);
    sink = sink + width + height + video->get_nal_unit_length() + video->get_display_aspect_ratio().x_;
  }
  if (auto const* audio = dynamic_cast<audio_sample_entry_t const*>(&entry)) {
    sink = sink + audio->get_channel_count() + audio->get_samplerate() + audio->get_sample_size() +
           audio->get_packet_size() + audio->get_samples_per_frame();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  uint32_t const handler_type = handler_types[data[0] & 7];
  uint8_t const stsd_version = data[1];
  box_reader const entries(data + 2, size - 2);
  try {
    for (box_reader::const_iterator it = entries.begin(); it != entries.end(); ++it) {
      box_reader::box_t const box = *it;
      sample_entry_ptr entry;
      try {
        entry = stsd_parse_sample_entry(stsd_version, box, handler_type);
      } catch (orvex::exception const&) {
        continue;
      }
      std::unique_ptr<sample_entry_t> const copy = entry->clone();
      try {
        use(*copy);
      } catch (orvex::exception const&) {
      }
      std::vector<uint8_t> once;
      try {
        once = written(*copy);
      } catch (orvex::exception const&) {
        continue;
      }
      // What we write we must read. An input may contradict itself (a pasp
      // or colr box against the codec record's own signalling), so the
      // first rewrite may differ from it; from then on it is stable.
      auto reread = [&](std::vector<uint8_t> const& bytes) {
        try {
          return written(*stsd_parse_sample_entry(0, box_reader::box_t{bytes.data(), bytes.size()},
                                                  handler_type));
        } catch (orvex::exception const&) {
          __builtin_trap();
        }
      };
      std::vector<uint8_t> const twice = reread(once);
      if (reread(twice) != twice) __builtin_trap();
    }
  } catch (orvex::exception const&) {
  }
  return 0;
}
