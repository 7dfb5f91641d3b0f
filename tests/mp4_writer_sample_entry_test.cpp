// Sample entries and their configuration boxes as the writer lays them out.
#include "mp4_writer.hpp"

#include "aac_util.hpp"
#include "audio_config_fixture.hpp"
#include "box_builder.hpp"
#include "hvc_util.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "test_checks.hpp"
#include "vc1_util.hpp"

#include <gtest/gtest.h>

#include <bit>

using namespace orvex;

namespace {

// Sizes the buffer with a default ftyp and checks that write returns exactly that many bytes.
std::vector<uint8_t> written(sample_entry_t const& entry) {
  ftyp_t const brands;
  std::vector<uint8_t> out(entry.size(brands));
  memory_writer writer(out.data(), out.size());
  EXPECT_EQ(entry.write(brands, writer), out.size());
  return out;
}

// The 16.16 rate and the channel count of an audio entry as written.
struct audio_header_t {
  uint16_t channels;
  uint16_t sample_size;
  uint32_t rate;
};

// Offsets count the 8-byte box header: channels at 24, sample size at 26, and the 16.16 rate at
// 32, shifted down to its integer part.
audio_header_t audio_header(audio_sample_entry_t const& e) {
  std::vector<uint8_t> const b = written(e);
  return {read_16(b.data() + 24), read_16(b.data() + 26), read_32(b.data() + 32) >> 16};
}

}  // namespace

TEST(mp4_writer_sample_entry, visual_entries) {
  auto const avc1 = std::dynamic_pointer_cast<video_sample_entry_t>(
      create_sample_entry(fourcc("vide"), fourcc("avc1")));
  // Sizing an avc1 entry with no avcC fails a check on avcC_ in the size method.
  expect_check_failure([&] { avc1->size(ftyp_t()); }, "avcC_", "orvex::video_sample_entry_t::size");
  avc1->set_codec_private_data(fourcc("avc1"), {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE0, 0x00});
  std::vector<uint8_t> const plain = written(*avc1);
  // 86-byte visual entry plus an avcC box: 8 bytes of header and the 7-byte record.
  EXPECT_EQ(plain.size(), 86u + 8 + 7);
  EXPECT_EQ(std::string(plain.begin() + 4, plain.begin() + 8), "avc1");
  // Byte 50 is the length byte of the 32-byte compressor name field.
  EXPECT_EQ(plain[50], 10);  // "AVC Coding"

  avc1->colr_.colour_primaries_ = 9;
  avc1->colr_.transfer_characteristics_ = 16;
  avc1->colr_.matrix_coefficients_ = 9;
  avc1->pasp_ = frac32_t(4, 3);
  avc1->max_bitrate_ = 1;
  std::vector<uint8_t> const full = written(*avc1);
  // The added boxes are btrt (8 + 12), pasp (8 + 8) and colr nclx (8 + 4 + 6 + 1), and colr is
  // written last.
  EXPECT_EQ(full.size(), plain.size() + 20 + 16 + 19);
  EXPECT_EQ(std::vector<uint8_t>(full.end() - 19, full.end()),
            box("colr", bytes_t().text("nclx").u16(9).u16(16).u16(9).u8(0)).v_);

  // Names are cut to 31 characters; an empty one is 32 zero bytes.
  video_sample_entry_t jpeg(fourcc("jpeg"));
  jpeg.compressor_name_ = std::string(40, 'x');
  std::vector<uint8_t> const named = written(jpeg);
  EXPECT_EQ(named[50], 31);
  EXPECT_EQ(named[50 + 31], 'x');
  jpeg.compressor_name_.clear();
  std::vector<uint8_t> const unnamed = written(jpeg);
  EXPECT_EQ(std::vector<uint8_t>(unnamed.begin() + 50, unnamed.begin() + 82), std::vector<uint8_t>(32));

  // The size method accepts this colour type; only the write fails its check in colr_write.
  jpeg.colr_.colour_type_ = fourcc("prof");
  std::vector<uint8_t> out(jpeg.size(ftyp_t()));
  memory_writer writer(out.data(), out.size());
  expect_check_failure([&] { jpeg.write(ftyp_t(), writer); }, "!\"Unsupported colour_type\"",
                       "orvex::colr_write");
}

TEST(mp4_writer_sample_entry, hevc_vc1_and_mpeg4_visual) {
  video_sample_entry_t hvc1(fourcc("hvc1"));
  hvc1.hvcC_.reset(new hvc::hvcC_t);
  // Three arrays of NAL types 32, 33 and 34, each unit a 2-byte length then that many bytes. The
  // hvcC is 8 + 23 + 3 × (3 + 2) + 24 + 40 + 8 = 118.
  for (auto [type, size] : {std::pair{32, 24}, {33, 40}, {34, 8}}) {
    hvc::hvcC_array_t array;
    array.nal_unit_type_ = static_cast<uint8_t>(type);
    array.num_nalus_ = 1;
    array.nalus_.assign(2 + size, 0);
    array.nalus_[1] = static_cast<uint8_t>(size);
    hvc1.hvcC_.edit().arrays_.push_back(array);
  }
  EXPECT_EQ(hvc1.size(ftyp_t()), 86u + 118);
  std::vector<uint8_t> const h = written(hvc1);
  // The record reads back.
  hvc::hvcC_t back;
  // The record is read from after the 8-byte hvcC header.
  hvc::hvcC_read(back, h.data() + 86 + 8, 118 - 8);
  EXPECT_EQ(back.arrays_.size(), 3u);

  video_sample_entry_t vc1(fourcc("vc-1"));
  vc1.dvc1_.reset(new vc1::dvc1_t);
  vc1.dvc1_.edit().profile_ = vc1::MAIN;
  // A vc-1 entry whose dvc1 profile is not Advanced fails the check in dvc1_size.
  expect_check_failure([&] { vc1.size(ftyp_t()); }, "dvc1->profile_ == vc1::profile_t::ADVANCED",
                       "orvex::dvc1_size");

  // MPEG-4 Visual keeps its object type; other mp4v bytes say MPEG-2.
  video_sample_entry_t mp4v(fourcc("mp4v"));
  mp4v.set_codec_private_data(fourcc("mp4v"), {0x00, 0x00, 0x01, 0xB0, 0x01});
  std::vector<uint8_t> const m = written(mp4v);
  // Offsets from the esds start: type at 4, ES descriptor at 12, and objectTypeIndication at 19
  // once tags, 1-byte lengths, the ES ID and flags are passed.
  std::size_t const esds = 86;
  EXPECT_EQ(std::string(m.begin() + esds + 4, m.begin() + esds + 8), "esds");
  EXPECT_EQ(m[esds + 12 + 2 + 3 + 2], 0x20);
  mp4v.set_codec_private_data(fourcc("mp4v"), {0x00, 0x00, 0x01, 0xB3, 0x01});
  EXPECT_EQ(written(mp4v)[esds + 12 + 2 + 3 + 2], 0x65);
}

TEST(mp4_writer_sample_entry, audio_entries) {
  audio_sample_entry_t mp4a(fourcc("mp4a"));
  mp4a.set_codec_private_data(fourcc("mp4a"), {0x11, 0x90});
  // 36-byte audio entry plus a 39-byte esds; without a configuration the esds loses the 2 config
  // bytes and their 2-byte descriptor header.
  EXPECT_EQ(written(mp4a).size(), 75u);
  audio_sample_entry_t no_config(fourcc("mp4a"));
  EXPECT_EQ(no_config.size(ftyp_t()), 36u + 35);

  struct rate_case_t {
    char const* format;
    uint32_t rate;
    uint32_t written;
  };
  // DTS entries take their rate from the first 4 bytes of the ddts data, the others from
  // samplerate_; each case gives the integer rate expected in the 16.16 field, so 0 in ddts still
  // writes 48000.
  for (rate_case_t c : {rate_case_t{"dtsh", 96000, 48000}, {"dtsl", 88200, 44100}, {"dtsc", 0, 48000},
                        {"dtse", 64000, 32000}, {"abcd", 96000, 48000}, {"abcd", 192000, 48000}}) {
    uint32_t const format = fourcc(*reinterpret_cast<char const(*)[5]>(c.format));
    audio_sample_entry_t e(format);
    if (c.format[0] == 'd') {
      std::vector<uint8_t> ddts(20);
      ddts[0] = static_cast<uint8_t>(c.rate >> 24);
      ddts[1] = static_cast<uint8_t>(c.rate >> 16);
      ddts[2] = static_cast<uint8_t>(c.rate >> 8);
      ddts[3] = static_cast<uint8_t>(c.rate);
      e.codec_private_data_ = ddts;
    } else {
      e.samplerate_ = c.rate;
    }
    EXPECT_EQ(audio_header(e).rate, c.written) << c.format << " " << c.rate;
  }
  audio_sample_entry_t aac96(fourcc("mp4a"));
  aac96.set_codec_private_data(fourcc("mp4a"),
                               write_audio_specific_config(audio_specific_config_t(2, 96000, 2)));
  // An AAC configuration at 96 kHz also writes 48000 in the header.
  EXPECT_EQ(audio_header(aac96).rate, 48000u);

  // AC-3 says 2 channels; a PCM entry says what its stream has (a mono
  // 24-bit 44.1 kHz stream is not 2 channels of 16 bits at 0 Hz).
  audio_sample_entry_t ac3(fourcc("ac-3"));
  ac3.set_codec_private_data(fourcc("ac-3"), {0x10, 0x3D, 0xC0});  // acmod 7, lfe: 6 channels
  EXPECT_EQ(ac3.get_channel_count(), 6u);
  EXPECT_EQ(audio_header(ac3).channels, 2);
  // 36-byte entry plus an 11-byte dac3 box (8 + 3).
  EXPECT_EQ(written(ac3).size(), 36u + 11);
  auto const lpcm = std::dynamic_pointer_cast<audio_sample_entry_t>(
      create_sample_entry(fourcc("soun"), fourcc("lpcm")));
  lpcm->channel_count_ = 1;
  lpcm->sample_size_ = 24;
  lpcm->samplerate_ = 44100;
  audio_header_t const pcm = audio_header(*lpcm);
  EXPECT_EQ(pcm.channels, 1);
  EXPECT_EQ(pcm.sample_size, 24);
  EXPECT_EQ(pcm.rate, 44100u);
  // Without PCM flags, lpcm is a plain 36-byte entry with its own channels, sample size and rate.
  EXPECT_EQ(written(*lpcm).size(), 36u);
}

TEST(mp4_writer_sample_entry, text_hint_and_metadata_entries) {
  EXPECT_EQ(written(wvtt_sample_entry_t(fourcc("wvtt"))).size(), 30u);

  adobe_mux_hint_sample_entry_t rtmp(fourcc("rtmp"));
  rtmp.records_ = {{1, 2, 3}, {4, 5, 6}};
  // Two records give 41 bytes; 256 records fail the check in amhp_size, which caps the count at
  // 255.
  EXPECT_EQ(written(rtmp).size(), 41u);
  rtmp.records_.resize(256);
  expect_check_failure([&] { rtmp.size(ftyp_t()); }, "amhp.records_.size() <= 255", "orvex::amhp_size");

  xml_subtitle_sample_entry_t stpp(fourcc("stpp"));
  stpp.content_type_ = "application/ttml+xml";
  // The size grows byte for byte with the namespace and content type strings.
  EXPECT_EQ(written(stpp).size(), 19u + stpp.namespace_.size() + 13 + stpp.content_type_.size());

  uri_meta_sample_entry_t urim(fourcc("urim"));
  urim.uri_ = "urn:x";
  EXPECT_EQ(written(urim).size(), 29u + 5);
  urim.avg_bitrate_ = 1;
  // A nonzero average bitrate adds a 20-byte btrt box.
  EXPECT_EQ(written(urim).size(), 29u + 5 + 20);

  unknown_sample_entry_t unknown(fourcc("abcd"));
  unknown.body_ = {1, 2, 3};
  std::vector<uint8_t> expected = box("abcd", bytes_t().zeros(6).u16(1).u8(1).u8(2).u8(3)).v_;
  // The first four bytes of expected are replaced, since the entry writer leaves the size field
  // for the parent box's writer.
  std::copy_n("AWAW", 4, expected.begin());
  EXPECT_EQ(written(unknown), expected);
}

// An 'lpcm' entry with format flags is a QuickTime version 2 sound
// description: fixed values in the old fields, the real ones after them, and
// the reader takes those back. A 96 kHz rate does not fit the old 16.16 field.
TEST(mp4_writer_sample_entry, lpcm_with_format_flags_is_a_version_2_sound_description) {
  struct case_t {
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    uint32_t flags;
    uint32_t bytes_per_packet;
  } const cases[] = {
      {2, 48000, 16, PCM_FLAG_SIGNED_INTEGER | PCM_FLAG_PACKED, 4},
      {1, 96000, 24, PCM_FLAG_SIGNED_INTEGER | PCM_FLAG_PACKED | PCM_FLAG_BIG_ENDIAN, 3},
  };
  for (case_t const& c : cases) {
    SCOPED_TRACE(c.rate);
    audio_sample_entry_t lpcm(fourcc("lpcm"));
    lpcm.channel_count_ = c.channels;
    lpcm.samplerate_ = c.rate;
    lpcm.sample_size_ = c.bits;
    lpcm.pcm_flags_ = c.flags;
    bytes_t const expected = box(
        "lpcm", bytes_t()
                    .zeros(6).u16(1)                                  // data reference index
                    .u16(2).zeros(6)                                  // version 2
                    .u16(3).u16(16).u16(0xFFFE).u16(0).u32(0x10000)  // fixed values
                    .u32(72)                                          // sizeOfStructOnly
                    .u64(std::bit_cast<uint64_t>(double(c.rate)))
                    .u32(c.channels).u32(0x7F000000).u32(c.bits).u32(c.flags)
                    .u32(c.bytes_per_packet).u32(1));
    std::vector<uint8_t> const bytes = written(lpcm);
    // The box size is patched in by the parent box's writer.
    ASSERT_EQ(bytes.size(), expected.v_.size());
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.end()),
              std::vector<uint8_t>(expected.v_.begin() + 4, expected.v_.end()));

    // Parsing the expected bytes as a sound entry gives back channels, rate, bits and flags, and
    // writing that result gives the same bytes.
    sample_entry_ptr const read = stsd_parse_sample_entry(0, expected.box(), fourcc("soun"));
    auto const& back = dynamic_cast<audio_sample_entry_t const&>(*read);
    EXPECT_EQ(back.get_channel_count(), c.channels);
    EXPECT_EQ(back.get_samplerate(), c.rate);
    EXPECT_EQ(back.get_sample_size(), c.bits);
    ASSERT_TRUE(back.pcm_flags_.has_value());
    EXPECT_EQ(*back.pcm_flags_, c.flags);
    EXPECT_EQ(written(back), bytes);
  }
}

// The esds's descriptors are sized from the configuration they carry: one of
// any length (past the 1-byte and 2-byte descriptor lengths) is written
// whole, for audio and MPEG-4 visual entries alike.
TEST(mp4_writer_sample_entry, an_esds_carries_a_configuration_of_any_length) {
  // Sizes fall on either side of where the descriptor lengths stop fitting 1 and 2 bytes; each
  // configuration is 0x11 0x90 padded with zeros.
  for (std::size_t const size : {std::size_t{2}, std::size_t{109}, std::size_t{110}, std::size_t{200},
                                 std::size_t{255}, std::size_t{16360}, std::size_t{16384}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> config{0x11, 0x90};
    config.resize(size, 0);
    audio_sample_entry_t mp4a(fourcc("mp4a"));
    mp4a.set_codec_private_data(fourcc("mp4a"), config);
    video_sample_entry_t mp4v(fourcc("mp4v"));
    mp4v.set_codec_private_data(fourcc("mp4v"), config);
    for (sample_entry_t const* entry : {static_cast<sample_entry_t const*>(&mp4a), static_cast<sample_entry_t const*>(&mp4v)}) {
      std::vector<uint8_t> const bytes = written(*entry);
      std::string const text(bytes.begin(), bytes.end());
      std::size_t const esds = text.find("esds");
      ASSERT_NE(esds, std::string::npos);
      // The esds size field covers everything from its start to the end of the entry, so esds is
      // the last box.
      EXPECT_EQ(read_32(bytes.data() + esds - 4), bytes.size() - (esds - 4));
      // The configuration is taken back out of the esds payload and must match whole.
      EXPECT_EQ(audio_config_detail::decoder_specific_info(bytes.data() + esds + 4, bytes.data() + bytes.size()),
                config);
    }
  }
}
