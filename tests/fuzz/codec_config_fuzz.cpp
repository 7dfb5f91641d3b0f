// libFuzzer harness over the codec configuration readers: the first byte
// picks the format, the next two give the length of the configuration record
// (big-endian, cut to what is there), and the bytes after the record are one
// sample of the format. The record is read and everything derived from it is
// asked for; the sample is then read unit by unit against the record the way
// sample encryption reads it (length-prefixed NAL units, OBUs, VP9 frames),
// and converted from Annex-B for AVC. Library errors are the expected answer
// to bad input; a crash, a sanitizer report, a hang or a huge allocation is a
// fault, and so is a record that does not read back as it was written.
#include "aac_util.hpp"
#include "av1_util.hpp"
#include "avc_util.hpp"
#include "bucket_writer.hpp"
#include "dts_util.hpp"
#include "dtsx_util.hpp"
#include "dvc_util.hpp"
#include "ec3_util.hpp"
#include "hvc_util.hpp"
#include "fuzz_support.hpp"
#include "mp4_error.hpp"
#include "output_bucket.hpp"
#include "vc1_util.hpp"
#include "vpc_util.hpp"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

using namespace orvex;
using namespace orvex_fuzz;

namespace {

void use(subs_t::subsample_t const& unit) { sink = sink + unit.size_ + unit.priority_ + unit.codec_specific_parameters_; }

// Calls read(unit, size) for every length-prefixed unit of the sample until
// one is refused.
template <typename Read>
void for_each_nal(uint8_t const* p, uint8_t const* last, uint32_t length_size, Read read) {
  if (length_size != 1 && length_size != 2 && length_size != 4) return;
  while (p != last) {
    uint32_t const n = read_nal_size(p, last, length_size);
    p += length_size;
    read(p, n);
    p += n;
  }
}

// Emulation prevention inserted then removed gives the bytes back.
void emulation_round_trip(uint8_t const* first, uint8_t const* last) {
  std::vector<uint8_t> escaped = avc::insert_emulation_prevention(first, last);
  uint32_t zero_run = 0;
  uint8_t* const end = remove_emulation_prevention(escaped.data(), escaped.data(),
                                                   escaped.data() + escaped.size(), zero_run);
  if (static_cast<std::size_t>(end - escaped.data()) != static_cast<std::size_t>(last - first) ||
      !std::equal(first, last, escaped.data())) {
    __builtin_trap();
  }
}

void fuzz_avc(uint8_t const* record, std::size_t record_size, uint8_t const* sample, uint8_t const* last) {
  avc::avcC_t avcC;
  avc::avcC_read(avcC, record, record_size);
  guarded([&] {
    uint32_t width = 0;
    uint32_t height = 0;
    sink = sink + avc::get_width_height(avcC, width, height) + width + height;
  });
  guarded([&] {
    frac32_t const sar = avc::get_sar(avcC);
    sink = sink + sar.x_ + avc::get_colr(avcC).colour_primaries_;
  });
  guarded([&] {
    std::ostringstream os;
    avc::print_avcC(os, avcC);
    sink = sink + os.str().size();
  });
  guarded([&] {
    // What is written reads back as the same record.
    std::vector<uint8_t> const written = avcC.get_fourcc_data();
    avc::avcC_t again;
    avc::avcC_read(again, written.data(), written.size());
    if (avc::avcC_compare(avcC, again) != 0) __builtin_trap();
  });
  guarded([&] {
    avc::avcC_t merged = avcC;
    sink = sink + avc::merge(merged, avcC);
  });
  guarded([&] {
    for_each_nal(sample, last, avcC.nal_unit_length_,
                 [&](uint8_t const* nal, std::size_t n) { use(avc::read(avcC, nal, n)); });
  });
  guarded([&] {
    buckets_ptr_t const out = buckets_create();
    bucket_writer writer(out.get(), 4096);
    sink = sink + (avc::annexb_to_mp4(sample, last, record_size & 0xFF, writer) - sample);
  });
}

void fuzz_hvc(uint8_t const* record, std::size_t record_size, uint8_t const* sample, uint8_t const* last) {
  hvc::hvcC_t hvcC;
  hvc::hvcC_read(hvcC, record, record_size);
  guarded([&] { sink = sink + hvc::output_video_codec_format(hvcC).size(); });
  guarded([&] {
    hvc::sps_t sps;
    sink = sink + hvc::get_sps(hvcC, sps) + sps.pic_width_in_luma_samples_;
  });
  guarded([&] { sink = sink + hvc::get_colr(hvcC).colour_primaries_ + hvc::get_sar(hvcC).x_; });
  guarded([&] {
    hvc::parse_context_t context(hvcC);
    for_each_nal(sample, last, hvcC.length_size_minus_one_ + 1u,
                 [&](uint8_t const* nal, std::size_t n) { use(hvc::read(context, nal, n)); });
  });
}

void fuzz_av1(uint8_t const* record, std::size_t record_size, uint8_t const* sample, uint8_t const* last) {
  av1::av1C_t av1C;
  av1::av1C_read(av1C, record, record_size);
  guarded([&] { sink = sink + av1C.get_config_obus().size(); });
  guarded([&] {
    uint32_t width = 0;
    uint32_t height = 0;
    av1::get_width_height(av1C, width, height);
    sink = sink + width + height + av1::get_colr(av1C).colour_primaries_;
  });
  guarded([&] { sink = sink + av1::output_video_codec_format(av1C).size(); });
  guarded([&] {
    av1::obu_reader const obus(sample, last);
    for (auto it = obus.begin(); it != obus.end(); ++it) use(av1::read(av1C, *it));
  });
}

void fuzz_vpc(uint8_t const* record, std::size_t record_size, uint8_t const* sample, uint8_t const* last) {
  guarded([&] {
    vpc::vpcC_t vpcC;
    vpc::vpcC_read(vpcC, record, record_size);
    std::vector<uint8_t> out(vpc::vpcC_size(vpcC));
    memory_writer writer(out.data(), out.size());
    vpc::vpcC_write(vpcC, writer);
    if (writer.pos_ != out.size()) __builtin_trap();
    sink = sink + vpc::get_colr(vpcC).colour_primaries_ + vpc::output_video_codec_format(vpcC).size();
  });
  // The sample as one frame, then its second half as the next frame of the
  // same track, so that reference sizes carry over.
  vp9::frame_state_t state;
  std::size_t const size = static_cast<std::size_t>(last - sample);
  guarded([&] { use(vp9::read(state, sample, size)); });
  guarded([&] { use(vp9::read(state, sample + size / 2, size - size / 2)); });
}

void fuzz_vc1(uint8_t const* record, std::size_t record_size) {
  vc1::dvc1_t dvc1;
  vc1::dvc1_read(dvc1, record, record_size);
  guarded([&] { sink = sink + vc1::get_sar(dvc1).x_; });
  guarded([&] {
    vc1::sequence_layer_t sl;
    sink = sink + vc1::get_sl(dvc1.seqhdr_ephdr, sl) + sl.MAX_CODED_WIDTH_;
  });
}

void fuzz_audio(uint32_t format, uint8_t const* record, std::size_t record_size) {
  switch (format) {
    case 0: {
      dvc::dvcC_t dvcC;
      dvc::dvcC_read(dvcC, record, record_size);
      sink = sink + dvc::output_video_codec_format(dvcC).size();
      break;
    }
    case 1: {
      std::vector<uint8_t> const bytes(record, record + record_size);
      audio_specific_config_t const config = get_audio_specific_config(bytes);
      sink = sink + config.get_audio_object_type() + config.get_channel_count() + config.get_sample_rate();
      guarded([&] { sink = sink + write_audio_specific_config(config).size(); });
      break;
    }
    case 2: {
      dac3_t const dac3(record, record_size);
      sink = sink + dac3_sample_rate(dac3) + dac3_channel_count(dac3) + dac3_bitrate(dac3);
      guarded([&] { sink = sink + dac3_frame_size(dac3); });
      break;
    }
    case 3: {
      dec3_t const dec3(record, record_size);
      sink = sink + dec3_sample_rate(dec3) + dec3_channel_count(dec3) + dec3.get_chan_loc();
      guarded([&] { sink = sink + dec3_frame_size(dec3); });
      break;
    }
    case 4: {
      ddts_t const ddts{ddts_i(record, record_size)};
      sink = sink + ddts.get_channel_layout() + ddts.get_channel_count() + ddts.get_samples_per_frame();
      break;
    }
    case 5: {
      udts_i const box(record, record_size);
      udts_t const udts(box);
      sink = sink + udts.get_max_bitrate() + get_channel_count(udts) + udts_sample_rate(udts);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  if (size < 3) return 0;
  uint32_t const format = data[0] % 11;
  std::size_t record_size = (std::size_t{data[1]} << 8) | data[2];
  uint8_t const* const record = data + 3;
  uint8_t const* const last = data + size;
  if (record_size > size - 3) record_size = size - 3;
  uint8_t const* const sample = record + record_size;
  guarded([&] {
    switch (format) {
      case 0: fuzz_avc(record, record_size, sample, last); break;
      case 1: fuzz_hvc(record, record_size, sample, last); break;
      case 2: fuzz_av1(record, record_size, sample, last); break;
      case 3: fuzz_vpc(record, record_size, sample, last); break;
      case 4: fuzz_vc1(record, record_size); break;
      default: fuzz_audio(format - 5, record, record_size); break;
    }
  });
  emulation_round_trip(sample, last);
  return 0;
}
