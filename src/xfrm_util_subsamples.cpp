// The subsample layout of video samples per codec: the splitters behind
// make_create_subs and the pass over a fragment's samples.
#include "xfrm_util.hpp"

#include "av1_util.hpp"
#include "avc_util.hpp"
#include "hvc_util.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_sample_entry.hpp"
#include "vpc_util.hpp"

namespace orvex {

namespace {

// A length prefix of length_size bytes and its unit must lie in the bytes
// left; compared so that no sum can wrap, whatever the prefix holds.
uint64_t read_unit_length(uint8_t const* p, uint64_t sample_size, uint32_t length_size,
                          char const* function) {
  // The first check keeps `sample_size - length_size` from wrapping; the second compares the read
  // length against the bytes left after the prefix instead of adding the two, so no prefix value
  // can overflow a sum. For example, with 10 bytes left, a 4-byte prefix and a length of 7, 7 > 6
  // fails.
  ORVEX_CHECK_FAILS_(ORVEX_500, sample_size >= length_size, "sample_size >= subsample_size",
                     ::orvex::throw_check_failed, function);
  uint64_t const n = read_n(p, length_size);
  ORVEX_CHECK_FAILS_(ORVEX_500, n <= sample_size - length_size, "sample_size >= subsample_size",
                     ::orvex::throw_check_failed, function);
  return n;
}

}  // namespace

// Each call takes exactly `sample.size_` bytes off the front of the shared buckets, so samples
// must be passed in stream order. The split bytes are flattened into one contiguous run, and
// `bytes` keeps that run alive until the codec-specific overload returns.
std::vector<subs_t::subsample_t> create_subs_t::operator()(sample_t const& sample) {
  ORVEX_CHECK(!buckets_empty(buckets_));
  buckets_ptr_t bytes = buckets_split(buckets_, sample.size_);
  uint8_t const* first = buckets_flatten(bytes.get());
  return (*this)(first, sample.size_);
}

struct create_subs_avc1 final : create_subs_t {
  create_subs_avc1(buckets_t* buckets, avc::avcC_t const& avcC) : create_subs_t(buckets), avcC_(avcC) {}

  std::vector<subs_t::subsample_t> operator()(uint8_t const* first, std::size_t sample_size) override {
    // The avcC record gives the width of every NAL unit length prefix in this stream.
    uint32_t const length_size = avcC_.nal_unit_length_;
    std::vector<subs_t::subsample_t> units;
    // The loop ends only when `left` reaches exactly zero. `read_unit_length` guarantees that
    // prefix plus unit fit in `left`, so `left` never wraps. For example, a 12-byte sample with
    // 4-byte prefixes holding 3 and then 1 gives two units, leaving 5 and then 0 bytes.
    for (uint64_t left = sample_size; left != 0;) {
      uint64_t const n = read_unit_length(first, left, length_size, "orvex::create_subs_avc1::operator()");
      // The unit is passed without its length prefix.
      units.push_back(avc::read(avcC_, first + length_size, n));
      first += length_size + n;
      left -= length_size + n;
    }
    return units;
  }

  avc::avcC_t avcC_;
};

struct create_subs_hvc final : create_subs_t {
  create_subs_hvc(buckets_t* buckets, hvc::hvcC_t const& hvcC)
      : create_subs_t(buckets), context_(hvcC) {}

  std::vector<subs_t::subsample_t> operator()(uint8_t const* first, std::size_t sample_size) override {
    // hvcC stores the prefix width minus one, so a stored 3 means 4-byte prefixes.
    uint32_t const length_size = context_.hvcC_.length_size_minus_one_ + 1u;
    std::vector<subs_t::subsample_t> units;
    for (uint64_t left = sample_size; left != 0;) {
      uint64_t const n = read_unit_length(first, left, length_size, "orvex::create_subs_hvc::operator()");
      uint64_t const size = n;  // the NAL unit's own size
      auto nal_unit_header_bytes = [] { return hvc::nal_t::nal_unit_header_bytes(); };
      // A unit shorter than an HEVC NAL unit header is refused before `hvc::read` sees it.
      ORVEX_CHECK(size >= nal_unit_header_bytes());
      units.push_back(hvc::read(context_, first + length_size, n));
      first += length_size + n;
      left -= length_size + n;
    }
    return units;
  }

  hvc::parse_context_t context_;
};

struct create_subs_av1 final : create_subs_t {
  create_subs_av1(buckets_t* buckets, av1::av1C_t const& av1C) : create_subs_t(buckets), av1C_(av1C) {}

  std::vector<subs_t::subsample_t> operator()(uint8_t const* first, std::size_t size) override {
    std::vector<subs_t::subsample_t> units;
    // AV1 samples carry no length prefixes at this level: the OBU reader walks the range itself,
    // and each OBU becomes one subsample.
    av1::obu_reader obus(first, first + size);
    for (auto it = obus.begin(); it != obus.end(); ++it) units.push_back(av1::read(av1C_, *it));
    return units;
  }

  av1::av1C_t av1C_;
};

struct create_subs_vp09 final : create_subs_t {
  using create_subs_t::create_subs_t;

  std::vector<subs_t::subsample_t> operator()(uint8_t const* first, std::size_t size) override {
    // An empty sample has no last byte to look at for an index.
    uint64_t const sample_size = size;
    ORVEX_CHECK(sample_size != 0);
    std::vector<subs_t::subsample_t> units;
    // A VP9 superframe index, if present, ends with a marker byte, so the last byte is tested
    // first.
    uint8_t const m = first[size - 1];
    // Top three bits 110 mark an index. Bits 3–4 give bytes per frame size minus one, and bits 0–2
    // give frames minus one. For example, 0xC9 gives 2 bytes per size, 2 frames, and an index of 2
    // + 2·2 = 6 bytes.
    if ((m & 0xE0) == 0xC0) {
      uint32_t const bytes_per_size = ((m >> 3) & 3) + 1;
      uint32_t const frames = (m & 7) + 1;
      uint64_t const index_size = 2 + uint64_t(bytes_per_size) * frames;
      // The index must fit strictly inside the sample and open with the same marker byte.
      // Otherwise the whole sample falls through as a single frame.
      if (index_size < size && first[size - index_size] == m) {
        uint64_t const superframe_offset = size - index_size;
        uint8_t const* sizes = first + superframe_offset + 1;
        uint64_t frame_offset = 0;
        for (uint32_t i = 0; i != frames; ++i) {
          uint64_t frame_size = 0;
          // Frame sizes are little-endian.
          for (uint32_t j = 0; j != bytes_per_size; ++j) frame_size |= uint64_t(*sizes++) << (8 * j);
          // The size is compared against the room left before the index, so `frame_offset` plus
          // `frame_size` cannot wrap.
          ORVEX_CHECK_FAILS_(ORVEX_500, frame_size <= superframe_offset - frame_offset,
                             "frame_offset == superframe_offset", ::orvex::throw_check_failed,
                             "orvex::create_subs_vp09::operator()");
          units.push_back(vp9::read(state_, first + frame_offset, frame_size));
          frame_offset += frame_size;
        }
        // The frames must fill exactly the bytes before the index.
        ORVEX_CHECK(frame_offset == superframe_offset);
        // The index itself becomes the last subsample, with only its size set.
        subs_t::subsample_t index;
        index.size_ = static_cast<uint32_t>(index_size);
        units.push_back(index);
        return units;
      }
    }
    units.push_back(vp9::read(state_, first, size));
    return units;
  }

  // Frame state persists across every sample this splitter handles.
  vp9::frame_state_t state_;
};

std::unique_ptr<create_subs_t> make_create_subs(buckets_t* buckets, sample_entry_t const& entry) {
  // Entries that are not video get no splitter.
  auto const* video = dynamic_cast<video_sample_entry_t const*>(&entry);
  if (!video) return nullptr;
  // Any fourcc not listed also yields no splitter. For the listed ones, a missing configuration
  // record fails the check instead of building a splitter.
  switch (entry.get_original_fourcc()) {
    case fourcc("av01"):
      ORVEX_CHECK(video->av1C_);
      return std::make_unique<create_subs_av1>(buckets, *video->av1C_);
    case fourcc("avc1"):
    case fourcc("avc3"):
    case fourcc("dva1"):
    case fourcc("dvav"):
      ORVEX_CHECK(video->avcC_);
      return std::make_unique<create_subs_avc1>(buckets, *video->avcC_);
    case fourcc("dvh1"):
    case fourcc("dvhe"):
    case fourcc("hev1"):
    case fourcc("hvc1"):
      ORVEX_CHECK(video->hvcC_);
      return std::make_unique<create_subs_hvc>(buckets, *video->hvcC_);
    case fourcc("vp09"):
      // VP9 needs no configuration record; the splitter builds its state from the frames.
      return std::make_unique<create_subs_vp09>(buckets);
    default:
      return nullptr;
  }
}

void create_subsamples(fragment_samples_t& fragment, trak_t const& trak) {
  // The splitters take bytes off a clone: the fragment keeps its data.
  buckets_ptr_t clone = buckets_clone(fragment.data_.get());
  std::unique_ptr<create_subs_t> splitter;
  bool first = true;
  uint32_t sample_description_index = 0;
  for (sample_t& sample : fragment) {
    // A new splitter is built only when the sample description index changes. `first` forces the
    // initial build even when the first index equals the starting 0.
    if (first || sample.sample_description_index_ != sample_description_index) {
      first = false;
      sample_description_index = sample.sample_description_index_;
      splitter = make_create_subs(clone.get(), *trak_sample_entry(trak, sample_description_index));
    }
    // Samples without a splitter keep whatever subsamples they already had.
    if (splitter)
      sample.subsamples_ = (*splitter)(sample);
    else
      buckets_split(clone.get(), sample.size_);  // keeps the next sample's bytes in line
  }
}

}  // namespace orvex
