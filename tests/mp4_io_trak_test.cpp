// The sample description table (insert, merge, indexed access, copies) and
// tracks read from the boxes of real files, checked against ffprobe.
#include "mp4_io.hpp"

#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "output_bucket.hpp"

#include "box_builder.hpp"
#include "independent_readers.hpp"
#include "temp_dir.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <typeinfo>

namespace {

using namespace orvex;

std::shared_ptr<audio_sample_entry_t> audio(uint32_t avg_bitrate, uint32_t max_bitrate = 0,
                                            uint16_t channels = 2) {
  auto entry = std::make_shared<audio_sample_entry_t>(fourcc("mp4a"));
  entry->samplerate_ = 48000;
  entry->avg_bitrate_ = avg_bitrate;
  entry->max_bitrate_ = max_bitrate;
  entry->channel_count_ = channels;
  entry->codec_private_data_ = {0x11, 0x90};
  return entry;
}

TEST(stsd_t, insert_reuses_equal_entries) {
  stsd_t stsd;
  EXPECT_EQ(stsd.insert(fourcc("soun"), audio(1)), 1u);
  EXPECT_EQ(stsd.insert(fourcc("soun"), audio(2)), 2u);
  EXPECT_EQ(stsd.insert(fourcc("soun"), audio(3)), 3u);
  EXPECT_EQ(stsd.insert(fourcc("soun"), audio(2)), 2u);
  EXPECT_EQ(stsd.sample_entries_.size(), 3u);
  EXPECT_EQ(stsd.insert(fourcc("soun"), audio(2, 0, 1)), 4u);  // channel count differs

  // Visual entries that differ only in aspect ratio or colour are equal.
  auto a = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
  auto b = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
  b->pasp_ = {4, 3};
  b->colr_ = colr_t();
  b->colr_.colour_primaries_ = 1;
  stsd_t video;
  EXPECT_EQ(video.insert(fourcc("vide"), a), 1u);
  EXPECT_EQ(video.insert(fourcc("vide"), b), 1u);
  b = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
  b->width_ = 2;
  EXPECT_EQ(video.insert(fourcc("vide"), b), 2u);

  // An entry of another class (a relabelled track's description stays
  // unknown) is compared as a plain entry, never cast: it is a new one.
  auto const unknown = std::make_shared<unknown_sample_entry_t>(fourcc("mp4a"));
  EXPECT_EQ(video.insert(fourcc("vide"), unknown), 3u);
  EXPECT_EQ(video.insert(fourcc("vide"), unknown), 3u);
  EXPECT_EQ(video.merge(fourcc("vide"), audio(1)), 4u);
  EXPECT_EQ(stsd.insert(fourcc("soun"), unknown), 5u);
}

TEST(stsd_t, merge_folds_bitrates_into_a_clone) {
  stsd_t stsd;
  stsd.insert(fourcc("soun"), audio(100, 200));
  sample_entry_t const* const before = stsd[1].get();
  EXPECT_EQ(stsd.merge(fourcc("soun"), audio(300, 150)), 1u);
  EXPECT_NE(stsd[1].get(), before);  // a new object in the first position
  EXPECT_EQ(stsd[1]->avg_bitrate_, 300u);
  EXPECT_EQ(stsd[1]->max_bitrate_, 200u);
  EXPECT_EQ(stsd.merge(fourcc("soun"), audio(1, 1, 6)), 2u);  // other channel count

  // A visual entry with an AVC record does not merge into one without.
  stsd_t video;
  video.insert(fourcc("vide"), std::make_shared<video_sample_entry_t>(fourcc("avc1")));
  auto with_record = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
  with_record->avcC_.reset(new avc::avcC_t());
  EXPECT_EQ(video.merge(fourcc("vide"), with_record), 2u);
}

// Copies of a track's descriptions share their parsed records; a merge gives
// the entry it changes a record of its own and leaves the copies' as it was.
TEST(stsd_t, copies_share_their_parsed_records) {
  auto entry = std::make_shared<video_sample_entry_t>(fourcc("avc1"));
  auto* const record = new avc::avcC_t();
  record->nal_unit_length_ = 4;
  entry->avcC_.reset(record);
  stsd_t stsd;
  stsd.insert(fourcc("vide"), entry);
  stsd_t copy = stsd;
  auto const& copied = dynamic_cast<video_sample_entry_t const&>(*copy[1]);
  EXPECT_NE(copy[1].get(), stsd[1].get());
  EXPECT_EQ(copied.avcC_.get(), record);

  EXPECT_EQ(stsd.merge(fourcc("vide"), entry), 1u);
  auto const& merged = dynamic_cast<video_sample_entry_t const&>(*stsd[1]);
  EXPECT_NE(merged.avcC_.get(), record);
  EXPECT_EQ(avc::avcC_compare(*merged.avcC_, *record), 0);
  EXPECT_EQ(copied.avcC_.get(), record);
}

TEST(stsd_t, indexed_access_and_copies) {
  stsd_t stsd;
  stsd.insert(fourcc("soun"), audio(1));
  char const* const function = "orvex::stsd_t::operator []";
  expect_media_check([&] { stsd[0]; }, "sample_description_index 0 names no sample description: the stsd box has 1", function, ORVEX_415);
  expect_media_check([&] { stsd[2]; },
                       "sample_description_index 2 names no sample description: the stsd box has 1",
                       function, ORVEX_415);

  trak_t trak(0, fourcc("soun"));
  trak.mdia_.minf_.stbl_.stsd_ = stsd;
  sample_entry_t const* const kept = trak.mdia_.minf_.stbl_.stsd_[1].get();
  trak_t moved(std::move(trak));
  // Moving a track clones its entries; the moved-from track keeps its own.
  EXPECT_NE(moved.mdia_.minf_.stbl_.stsd_[1].get(), kept);
  EXPECT_EQ(trak.mdia_.minf_.stbl_.stsd_[1].get(), kept);
  EXPECT_EQ(moved.mdia_.minf_.stbl_.stsd_[1]->avg_bitrate_, 1u);

  EXPECT_EQ(&get_sample_entry(moved, 1), moved.mdia_.minf_.stbl_.stsd_[1].get());
  expect_media_check([&] { get_sample_entry(moved, 0); },
                       "sample_description_index 0 names no sample description: the stsd box has 1", "orvex::get_sample_entry", ORVEX_415);
  expect_media_check([&] { get_sample_entry(moved, 2); }, "sample_description_index 2 names no sample description: the stsd box has 1",
                       "orvex::get_sample_entry", ORVEX_415);
  EXPECT_TRUE(is_self_contained(moved, 1));
  EXPECT_TRUE(is_format(moved.mdia_, fourcc("soun"), fourcc("mp4a")));
  EXPECT_FALSE(is_format(moved.mdia_, fourcc("vide"), fourcc("mp4a")));
  EXPECT_FALSE(is_format(trak_t(0, fourcc("soun")).mdia_, fourcc("soun"), fourcc("mp4a")));
  auto other = audio(9);
  other->fourcc_ = fourcc("ac-3");
  moved.mdia_.minf_.stbl_.stsd_.insert(fourcc("soun"), other);
  expect_media_check([&] { is_format(moved.mdia_, fourcc("soun"), fourcc("mp4a")); },
                       "count == mdia.minf_.stbl_.stsd_.sample_entries_.size()", "orvex::is_format");
}

TEST(create_jpeg_trak, output_track) {
  trak_t const trak = create_jpeg_trak(1280, 720, frac32_t(1, 1));
  EXPECT_EQ(trak.tkhd_.track_id_, 1u);
  EXPECT_EQ(trak.mdia_.mdhd_.timescale_, 1u);
  EXPECT_EQ(trak.tkhd_.width_, 1280u << 16);
  EXPECT_EQ(trak.tkhd_.height_, 720u << 16);
  auto const& entry = dynamic_cast<video_sample_entry_t const&>(get_sample_entry(trak, 1));
  EXPECT_EQ(entry.fourcc_, fourcc("jpeg"));
  EXPECT_EQ(entry.compressor_name_, "JPEG Coding");
  EXPECT_EQ(entry.data_reference_index_, 1u);
  EXPECT_EQ(create_jpeg_trak(640, 480, frac32_t(4, 3)).tkhd_.width_, (640u << 16) * 4 / 3);
  expect_media_check([] { create_jpeg_trak(65536, 1, frac32_t(1, 1)); }, "width <= 65535",
                       "orvex::create_jpeg_trak");
  expect_media_check([] { create_jpeg_trak(1, 65536, frac32_t(1, 1)); }, "height <= 65535",
                       "orvex::create_jpeg_trak");
}

// ------------------------------------------------------ tracks from files

std::string run(std::string const& command) { return orvex_test::run_command({"sh", "-c", command}).output; }

using fields_t = orvex_test::ffprobe_fields_t;

std::vector<fields_t> ffprobe_streams(std::string const& path) {
  return orvex_test::ffprobe_sections(path, "stream",
                                      "index,id,codec_type,codec_tag_string,time_base,width,height,sample_rate,"
                                      "channels:stream_tags=language");
}

// Every track of a file's movie box, read through the model.
struct movie_t {
  explicit movie_t(std::string const& path) : bytes_(orvex_test::temp_dir_t::read_file(path)) {
    box_reader const file(bytes_.data(), bytes_.size());
    box_reader::const_iterator const moov = box_reader::find(file.begin(), file.end(), fourcc("moov"));
    moov_i const view(*moov);
    for (box_iterator it = view.trak_; it != view.end(); it = view.next(it, fourcc("trak"))) {
      traks_.emplace_back(trak_i(*it));
    }
  }
  std::vector<uint8_t> bytes_;
  std::vector<trak_t> traks_;
};

void expect_matches_ffprobe(std::string const& path) {
  SCOPED_TRACE(path);
  movie_t const movie(path);
  std::vector<fields_t> const streams = ffprobe_streams(path);
  ASSERT_EQ(movie.traks_.size(), streams.size());
  for (size_t i = 0; i != streams.size(); ++i) {
    trak_t const& trak = movie.traks_[i];
    fields_t const& s = streams[i];
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", trak.tkhd_.track_id_);
    EXPECT_EQ(s.at("id"), id);
    EXPECT_EQ(s.at("time_base"), "1/" + std::to_string(trak.mdia_.mdhd_.timescale_));
    EXPECT_EQ(trak.tkhd_.flags_, 7u);
    EXPECT_EQ(trak.tkhd_.duration_, 0u);
    EXPECT_EQ(trak.mdia_.mdhd_.creation_time_, 0u);
    if (s.count("tag:language")) {
      EXPECT_EQ(s.at("tag:language"), trak.mdia_.mdhd_.language_);
    }
    ASSERT_EQ(trak.mdia_.minf_.stbl_.stsd_.sample_entries_.size(), 1u);
    sample_entry_t const& entry = get_sample_entry(trak, 1);
    EXPECT_EQ(fourcc_to_string(entry.fourcc_), s.at("codec_tag_string"));
    EXPECT_TRUE(is_self_contained(trak, 1));
    EXPECT_EQ(trak.mdia_.hdlr_.name_, default_handler_name(trak.mdia_.hdlr_.handler_type_));
    if (s.at("codec_type") == "video") {
      auto const& video = dynamic_cast<video_sample_entry_t const&>(entry);
      EXPECT_EQ(std::to_string(video.width_), s.at("width"));
      EXPECT_EQ(std::to_string(video.height_), s.at("height"));
      EXPECT_TRUE(trak.mdia_.minf_.vmhd_);
      EXPECT_EQ(trak.tkhd_.width_ >> 16, video.width_);
    } else if (s.at("codec_type") == "audio") {
      auto const& sound = dynamic_cast<audio_sample_entry_t const&>(entry);
      EXPECT_EQ(std::to_string(sound.get_samplerate()), s.at("sample_rate"));
      EXPECT_EQ(std::to_string(sound.get_channel_count()), s.at("channels"));
      EXPECT_TRUE(trak.mdia_.minf_.smhd_);
    }
  }
}

std::string fixture(char const* name) { return std::string(ORVEX_FIXTURES_DIR) + "/" + name; }

TEST(trak_t, fixtures_agree_with_ffprobe) {
  for (char const* name : {"av_progressive.mp4", "av_fragmented.mp4", "audio_only.mp4", "video_only.mp4"}) {
    expect_matches_ffprobe(fixture(name));
  }
}

// Files made here with ffmpeg for what the fixtures lack: an edit list,
// languages, several tracks, AC-3 with its constant frame size.
struct made_files_t {
  made_files_t() {
    std::string const ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    std::string const video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 ";
    std::string const tone = "-f lavfi -i sine=sample_rate=48000:duration=1 ";
    run(ffmpeg + video + tone + "-c:v libx264 -bf 2 -c:a ac3 -metadata:s:a:0 language=fra -metadata:s:v:0 language=deu " +
        "-movflags +faststart '" + edit_list() + "' 2>&1");
    run(ffmpeg + tone + tone + "-map 0 -map 1 -c:a aac -b:a 32k '" + two_audio() + "' 2>&1");
  }
  std::string edit_list() const { return dir_.file("edit_list.mp4"); }
  std::string two_audio() const { return dir_.file("two_audio.mp4"); }
  orvex_test::temp_dir_t dir_;
};

TEST(trak_t, made_files_agree_with_ffprobe) {
  made_files_t const files;
  expect_matches_ffprobe(files.edit_list());
  expect_matches_ffprobe(files.two_audio());

  movie_t const movie(files.edit_list());
  trak_t const& video = movie.traks_[0];
  // B-frames make x264 shift presentation with an edit list.
  ASSERT_FALSE(video.edts_.edits_.empty());
  EXPECT_GE(video.edts_.edits_.back().media_time_, 0);
  trak_t const& ac3 = movie.traks_[1];
  EXPECT_EQ(ac3.mdia_.mdhd_.language_, "fra");
  auto const& entry = dynamic_cast<audio_sample_entry_t const&>(get_sample_entry(ac3, 1));
  EXPECT_EQ(ac3.mdia_.minf_.stbl_.stsz_.sample_size_, entry.get_packet_size());
  EXPECT_NE(entry.get_packet_size(), 0u);
  EXPECT_EQ(movie_t(files.two_audio()).traks_[1].tkhd_.track_id_, 2u);
}

// Hand-built track boxes for what ffmpeg does not write.
bytes_t tkhd_box(uint32_t flags, uint32_t track_id) {
  return box("tkhd", bytes_t().full(0, flags).u32(5).u32(6).u32(track_id).u32(0).u32(1000).zeros(8)
                         .u16(0).u16(0).u16(0x100).u16(0).u32(0x10000).zeros(12).u32(0x10000).zeros(12)
                         .u32(0x40000000).u32(0).u32(0));
}

bytes_t mdia_box(char const (&handler)[5], uint32_t duration, bytes_t const& minf_extra, bytes_t const& stsd_entries,
                 uint32_t entry_count) {
  bytes_t mdhd;
  mdhd.full(0, 0).u32(7).u32(8).u32(1000).u32(duration).u16(0x15C7).u16(0);  // "eng"
  bytes_t const hdlr = box("hdlr", bytes_t().full(0, 0).u32(0).text(handler).zeros(12).cstr("Whatever"));
  bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)))));
  bytes_t const stbl = box("stbl", box("stsd", bytes_t().full(0, 0).u32(entry_count).add(stsd_entries)));
  return box("mdia", boxes({box("mdhd", mdhd), hdlr, box("elng", bytes_t().full(0, 0).cstr("en-GB")),
                            box("minf", boxes({minf_extra, dinf, stbl}))}));
}

bytes_t unknown_entry(char const (&type)[5]) { return box(type, bytes_t().zeros(6).u16(1).text("body")); }

TEST(trak_t, hand_built_track_fields) {
  bytes_t const vmhd = box("vmhd", bytes_t().full(0, 1).u16(64).zeros(6));
  bytes_t const entries = boxes({unknown_entry("abcd"), unknown_entry("efgh"), box("skip"), unknown_entry("ijkl")});
  bytes_t const udta = box("udta", boxes({box("cprt", bytes_t().full(0, 0).u16(0x15C7).cstr("(c)")),
                                          box("kind", bytes_t().full(0, 0).cstr("urn:a").cstr("one")),
                                          box("kind", bytes_t().full(0, 0).cstr("urn:a").cstr("two"))}));
  bytes_t const tref = box("tref", boxes({box("chap", bytes_t().u32(3).u32(4))}));
  bytes_t const trak = box("trak", boxes({tkhd_box(3, 9), tref,
                                          mdia_box("text", 0xFFFFFFFF, vmhd, entries, 2), udta}));
  trak_t const t{trak_i(trak.box())};
  EXPECT_EQ(t.tkhd_.flags_, 7u);
  EXPECT_EQ(t.tkhd_.duration_, 0u);
  EXPECT_EQ(t.tkhd_.creation_time_, 0u);
  EXPECT_EQ(t.tkhd_.track_id_, 9u);
  EXPECT_EQ(t.tkhd_.volume_, 0x100);
  EXPECT_EQ(t.mdia_.mdhd_.duration_, UINT64_MAX);
  EXPECT_EQ(t.mdia_.mdhd_.language_, "eng");
  EXPECT_EQ(t.mdia_.elng_, "en-GB");
  EXPECT_EQ(t.mdia_.hdlr_.name_, "TQV Text Handler");
  ASSERT_TRUE(t.mdia_.minf_.vmhd_);
  EXPECT_EQ(t.mdia_.minf_.vmhd_->graphics_mode_, 0);
  EXPECT_EQ(t.mdia_.minf_.stbl_.stsd_.sample_entries_.size(), 3u);  // the count says 2
  ASSERT_EQ(t.tref_.entries_.size(), 1u);
  EXPECT_EQ(t.tref_.entries_[0].type_, fourcc("chap"));
  EXPECT_EQ(t.tref_.entries_[0].track_ids_, (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(t.udta_.cprts_.size(), 1u);
  EXPECT_EQ(t.udta_.cprts_[0].notice_, "(c)");
  EXPECT_EQ(t.udta_.kinds_.at("urn:a"), "one");

  bytes_t const fffe = box("trak", boxes({tkhd_box(1, 1), mdia_box("soun", 0xFFFFFFFE, {}, {}, 0)}));
  EXPECT_EQ(trak_t{trak_i(fffe.box())}.mdia_.mdhd_.duration_, 0xFFFFFFFEu);

  bytes_t const bad_tref = box("trak", boxes({tkhd_box(1, 1), box("tref", box("hint", bytes_t().u16(1))),
                                              mdia_box("soun", 0, {}, {}, 0)}));
  expect_media_check([&] { trak_t{trak_i(bad_tref.box())}; },
                       "tref box: its size does not hold its fields", "orvex::tref_i::tref_i", ORVEX_415);
}

// Every description is a parsed object far larger than its bytes: an
// stsd of more than a track may have is refused before any is parsed
// (skip boxes are no descriptions); the most a track may have still reads.
TEST(trak_t, sample_descriptions_beyond_the_limit_are_refused) {
  auto const track = [](uint64_t entries) {
    bytes_t list = box("skip");
    for (uint64_t i = 0; i != entries; ++i) list.add(unknown_entry("abcd"));
    return box("trak", boxes({tkhd_box(1, 1), mdia_box("text", 0, {}, list, 1)}));
  };
  bytes_t const most = track(1024);
  EXPECT_EQ(trak_t{trak_i(most.box())}.mdia_.minf_.stbl_.stsd_.sample_entries_.size(), 1024u);
  bytes_t const more = track(1025);
  expect_error([&] { trak_t{trak_i(more.box())}; }, ORVEX_415,
               "stsd box: it lists 1025 sample descriptions, more than the 1024 a track may have");
}

TEST(trak_t, c35x_text_track_becomes_timed_metadata) {
  bytes_t mdhd;
  mdhd.full(0, 0).u32(0).u32(0).u32(1000).u32(0).u16(0).u16(0);
  auto track = [&](bytes_t const& name) {
    bytes_t const hdlr = box("hdlr", bytes_t().full(0, 0).u32(0).text("text").zeros(12).add(name));
    bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(1).add(box("url ", bytes_t().full(0, 1)))));
    bytes_t const stbl = box("stbl", box("stsd", bytes_t().full(0, 0).u32(1).add(unknown_entry("mp4s"))));
    return box("trak", boxes({tkhd_box(1, 1), box("mdia", boxes({box("mdhd", mdhd), hdlr, box("minf", boxes({dinf, stbl}))}))}));
  };
  bytes_t const c35x = track(bytes_t().cstr("c35x Handler"));
  trak_t const converted{trak_i(c35x.box())};
  EXPECT_EQ(converted.mdia_.hdlr_.handler_type_, fourcc("meta"));
  EXPECT_EQ(get_sample_entry(converted, 1).fourcc_, fourcc("metx"));
  bytes_t const other = track(bytes_t().cstr("C35x Handler"));
  EXPECT_EQ(trak_t{trak_i(other.box())}.mdia_.hdlr_.handler_type_, fourcc("text"));
}

}  // namespace
