// Protection boxes of files that ffmpeg encrypts itself (Common Encryption,
// AES-CTR): the scheme of each sample entry, the track encryption defaults
// and, per sample, the auxiliary entry that saiz/saio place and senc holds.
#include "mp4_piff.hpp"

#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"

#include "temp_dir.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace orvex;

// Encodes a one-second clip of video and audio with ffmpeg's Common Encryption options, then reads
// every trak back through the protection box views. ffmpeg must be on the path.
TEST(encrypted_files, scheme_defaults_and_auxiliary_entries) {
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("cenc.mp4");
  std::string const command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
      "-f lavfi -i sine=sample_rate=48000:duration=1 -c:v libx264 -c:a aac "
      "-encryption_scheme cenc-aes-ctr -encryption_key 00112233445566778899aabbccddeeff "
      "-encryption_kid 0123456789abcdef0123456789abcdef -movflags +faststart '" + path + "'";
  // A nonzero exit status from the shell stops the test here.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(path);
  box_reader const file(bytes.data(), bytes.size());
  moov_i const moov(*box_reader::find(file.begin(), file.end(), fourcc("moov")));

  int tracks = 0;
  // moov.next moves to the next trak box, and the loop counts each one; the file must have two
  // tracks.
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak")), ++tracks) {
    trak_t const trak{trak_i(*it)};
    // Index 1 is the first sample description.
    sample_entry_t const& entry = get_sample_entry(trak, 1);
    bool const video = trak.mdia_.hdlr_.handler_type_ == fourcc("vide");
    SCOPED_TRACE(video ? "video" : "audio");
    EXPECT_EQ(entry.fourcc_, fourcc(video ? "encv" : "enca"));
    EXPECT_EQ(entry.get_original_fourcc(), fourcc(video ? "avc1" : "mp4a"));
    ASSERT_EQ(entry.protection_schemes_.size(), 1u);
    sinf_t const& sinf = entry.protection_schemes_[0];
    EXPECT_EQ(sinf.schm_.scheme_type_, fourcc("cenc"));
    // The cenc scheme maps to AES mode 1.
    EXPECT_EQ(scheme_to_aes_mode(sinf.schm_.scheme_type_), 1u);
    schi_i const schi(sinf.schi_.data(), sinf.schi_.size());
    ASSERT_NE(schi.tenc_, schi.end());
    tenc_t const tenc{tenc_i(*schi.tenc_)};
    EXPECT_EQ(tenc.is_protected_, 1);
    EXPECT_EQ(tenc.per_sample_iv_size_, 8);
    EXPECT_EQ(tenc.default_kid_, (uint128_t{0x0123456789abcdef, 0x0123456789abcdef}));

    // senc is looked up among the children of this track's stbl.
    stbl_i const stbl(*minf_i(*mdia_i(*trak_i(*it).mdia_).minf_).stbl_);
    box_iterator const senc_box = box_reader::find(stbl.begin(), stbl.end(), fourcc("senc"));
    ASSERT_NE(senc_box, stbl.end());
    // The per-sample IV size from tenc tells senc_i how long each entry's IV is.
    senc_i const senc(*senc_box, tenc.per_sample_iv_size_);
    stsz_i const stsz(*stbl.stsz_);
    // There must be one senc entry per sample.
    ASSERT_EQ(senc.size(), stsz.size());
    EXPECT_EQ((senc.flags_ & 2) != 0, video);  // sub-samples for video only
    ASSERT_NE(stbl.saiz_, stbl.end());
    ASSERT_NE(stbl.saio_, stbl.end());
    sample_aux_i const aux(*stbl.saio_, *stbl.saiz_);
    ASSERT_EQ(aux.samples_, stsz.size());

    struct record_t {
      uint64_t aux_pos_ = 0;
      uint32_t aux_size_ = 0;
    };
    std::vector<record_t> records(aux.samples_);
    // The base is 0, so the records hold the saio offsets as they are.
    set_sample_aux_info(aux, records.begin(), records.end(), 0);
    // The positions are file offsets of the senc entries, back to back.
    EXPECT_EQ(records[0].aux_pos_, static_cast<uint64_t>(senc.data_ + 8 - bytes.data()));
    // Each sample's IV must differ from the IV of the sample before it.
    uint128_t previous_iv{0, 0};
    for (uint32_t i = 0; i != aux.samples_; ++i) {
      ASSERT_LE(records[i].aux_pos_ + records[i].aux_size_, bytes.size());
      cenc_sample_auxiliary_data_format_i const sample(bytes.data() + records[i].aux_pos_, records[i].aux_size_,
                                                       tenc.per_sample_iv_size_);
      EXPECT_NE(sample.get_iv(), previous_iv);
      previous_iv = sample.get_iv();
      if (!video) {
        EXPECT_EQ(sample.size(), 0u);
        continue;
      }
      // For video, the clear and protected byte counts of all sub-samples must add up to the
      // sample's size in stsz.
      uint64_t covered = 0;
      for (uint16_t k = 0; k != sample.size(); ++k) {
        covered += sample[k].bytes_of_clear_data_ + uint64_t(sample[k].bytes_of_protected_data_);
      }
      EXPECT_EQ(covered, stsz[i]) << i;
    }
  }
  EXPECT_EQ(tracks, 2);
}

}  // namespace
