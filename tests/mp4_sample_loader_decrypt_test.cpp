// The last step of loading: protected runs are decrypted when the context's
// decoder callback has their key, and stay encrypted under their protected
// description when it has none. Checked on files that ffmpeg encrypted,
// against ffmpeg's MD5 of every packet of the clear file it was given.
#include "mp4_sample_loader.hpp"

#include "mp4_fragment_reader.hpp"
#include "mp4_fragment_serializer.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_scanner.hpp"

#include "box_builder.hpp"
#include "bucket_test_util.hpp"
#include "cenc_test_files.hpp"
#include "mp4_sample_source.hpp"
#include "independent_readers.hpp"
#include "request_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace {

using namespace orvex;

struct loaded_track_t {
  sample_table_t table;
  std::vector<std::string> md5s;
};

loaded_track_t load(orvex_test::request_context_t& request, std::string const& path, uint32_t track_id) {
  buckets_ptr_t input = buckets_create();
  std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(path);
  buckets_push_back(input.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
  mp4_scanner_t const scanner(request.context_, std::move(input));
  time_range_t span(0, UINT64_MAX);
  // No media URL: the data references stay self-contained, so that a track
  // written out again carries its samples.
  sample_table_t table = load_samples(request.context_, scanner, track_id, url_t(), span);
  std::vector<std::string> md5s =
      orvex_test::sample_md5s(table.fragment_samples_, table.fragment_samples_.data_.get());
  return {std::move(table), std::move(md5s)};
}

class load_samples_decrypt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new orvex_test::cenc_files_t; }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static orvex_test::cenc_files_t* files_;
};
orvex_test::cenc_files_t* load_samples_decrypt::files_ = nullptr;

struct track_case_t {
  uint32_t id;
  char protected_format[5];
  char clear_format[5];
};
track_case_t const tracks[] = {{1, "encv", "avc1"}, {2, "enca", "mp4a"}};

TEST_F(load_samples_decrypt, with_the_key_the_samples_are_the_clear_packets) {
  for (track_case_t const& track : tracks) {
    SCOPED_TRACE(track.id);
    orvex_test::request_context_t request;
    orvex_test::cenc_key_store_t keys;
    keys.install(request.context_);
    loaded_track_t const loaded = load(request, files_->encrypted(), track.id);
    fragment_samples_t const& samples = loaded.table.fragment_samples_;

    EXPECT_EQ(loaded.md5s, orvex_test::ffmpeg_packet_md5s(files_->clear(), int(track.id - 1)));
    EXPECT_EQ(keys.requests_, 1);
    sample_entry_t const& entry = get_sample_entry(loaded.table.trak_, 1);
    EXPECT_EQ(entry.fourcc_, fourcc(track.clear_format));
    EXPECT_TRUE(entry.protection_schemes_.empty());
    EXPECT_TRUE(buckets_empty(samples.aux_data_.get()));
    for (sample_t const& sample : samples) ASSERT_EQ(sample.aux_size_, 0u);
  }
}

// Protected fragments without auxiliary information cannot be decrypted:
// the load fails, with a key or without, rather than pass them on.
TEST_F(load_samples_decrypt, protected_fragments_without_auxiliary_information_are_refused) {
  for (bool with_key : {false, true}) {
    orvex_test::request_context_t request;
    orvex_test::cenc_key_store_t keys;
    if (with_key) keys.install(request.context_);
    try {
      load(request, files_->fragmented_without_aux(), 1);
      ADD_FAILURE() << "loaded";
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_500);
      EXPECT_NE(std::string(e.what()).find("!buckets_empty(fragment_samples.aux_data_.get())"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(keys.requests_, 0);
  }
}

// A callback that does not know the key id leaves the track as it is in the
// file: encrypted bytes, auxiliary entries and the protected description,
// never clear samples.
TEST_F(load_samples_decrypt, without_the_key_the_track_stays_protected) {
  for (track_case_t const& track : tracks) {
    SCOPED_TRACE(track.id);
    orvex_test::request_context_t request;
    orvex_test::cenc_key_store_t keys;
    keys.kid_ = uint128_t{1, 2};
    keys.install(request.context_);
    loaded_track_t const loaded = load(request, files_->encrypted(), track.id);
    fragment_samples_t const& samples = loaded.table.fragment_samples_;

    std::vector<std::string> const clear = orvex_test::ffmpeg_packet_md5s(files_->clear(), int(track.id - 1));
    ASSERT_EQ(loaded.md5s.size(), clear.size());
    for (std::size_t i = 0; i != clear.size(); ++i) EXPECT_NE(loaded.md5s[i], clear[i]) << i;
    EXPECT_EQ(keys.requests_, 1);
    sample_entry_t const& entry = get_sample_entry(loaded.table.trak_, 1);
    EXPECT_EQ(entry.fourcc_, fourcc(track.protected_format));
    ASSERT_EQ(entry.protection_schemes_.size(), 1u);
    EXPECT_EQ(entry.protection_schemes_[0].schm_.scheme_type_, fourcc("cenc"));
    uint64_t aux_bytes = 0;
    for (sample_t const& sample : samples) {
      EXPECT_GE(sample.aux_size_, 8u);
      aux_bytes += sample.aux_size_;
    }
    EXPECT_EQ(buckets_size(samples.aux_data_.get()), aux_bytes);
  }
}

std::string write_file(std::string const& path, std::vector<uint8_t> const& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// The track as the serializer writes it, in a file of the test's folder.
std::string serialize(sample_table_t table, std::string const& path, frac64_t fragment_duration = frac64_t(2, 1)) {
  orvex::fragment_serializer_t serializer(create_fragment_samples_source(std::move(table)), fragment_duration);
  std::vector<uint8_t> out = orvex_test::contents(serializer.init_segment().get());
  while (buckets_ptr_t fragment = serializer.next_fragment()) {
    std::vector<uint8_t> const bytes = orvex_test::contents(fragment.get());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return write_file(path, out);
}

bool holds_box(std::string const& path, char const* type) {
  std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(path);
  return std::search(bytes.begin(), bytes.end(), type, type + 4) != bytes.end();
}

// Written out again, a decrypted track is the clear file's track to ffmpeg.
// A track without its key is written protected (sample entry, scheme and
// sample encryption boxes), and ffmpeg given the key reads the clear
// packets from it.
TEST_F(load_samples_decrypt, the_serializer_writes_decrypted_tracks_clear_and_keyless_ones_protected) {
  for (track_case_t const& track : tracks) {
    SCOPED_TRACE(track.id);
    std::vector<std::string> const clear = orvex_test::ffmpeg_packet_md5s(files_->clear(), int(track.id - 1));
    for (bool with_key : {true, false}) {
      SCOPED_TRACE(with_key ? "with the key" : "without it");
      orvex_test::request_context_t request;
      orvex_test::cenc_key_store_t keys;
      if (!with_key) keys.kid_ = uint128_t{1, 2};
      keys.install(request.context_);
      std::string const path =
          serialize(load(request, files_->encrypted(), track.id).table, files_->dir_.file("out.mp4"));
      EXPECT_EQ(holds_box(path, track.protected_format), !with_key);
      EXPECT_EQ(holds_box(path, "senc"), !with_key);
      std::vector<std::string> options;
      if (!with_key) options = {"-decryption_key", orvex_test::cenc_key_hex};
      EXPECT_EQ(orvex_test::ffmpeg_packet_md5s(path, 0, options), clear);
    }
  }
}

// PIFF's form of a fragmented protected track: scheme 'piff', the sample
// encryption box as its uuid box and no saiz/saio, so that the loader finds
// each sample's entry in the uuid box. Made from the serializer's protected
// output by rewriting its boxes (trun data offsets move with the moof size).
std::vector<uint8_t> piff_form(std::vector<uint8_t> const& file) {
  bytes_t out;
  box_reader const top(file.data(), file.size());
  for (auto it = top.begin(); it != top.end(); ++it) {
    box_reader::box_t const b = *it;
    std::vector<uint8_t> bytes(b.data_, b.data_ + b.size_);
    if (box_type(b) == fourcc("moov")) {
      auto const schm = std::search(bytes.begin(), bytes.end(), "schm", "schm" + 4);
      EXPECT_NE(schm, bytes.end());
      std::copy_n("piff", 4, schm + 8);
    }
    if (box_type(b) != fourcc("moof")) {
      out.v_.insert(out.v_.end(), bytes.begin(), bytes.end());
      continue;
    }
    bytes_t moof_payload;
    std::vector<std::size_t> data_offsets;  // where the trun data offsets lie in moof_payload
    box_reader const moof(b.get_payload_data(), b.get_payload_size());
    for (auto c = moof.begin(); c != moof.end(); ++c) {
      box_reader::box_t const child = *c;
      if (box_type(child) != fourcc("traf")) {
        moof_payload.v_.insert(moof_payload.v_.end(), child.data_, child.data_ + child.size_);
        continue;
      }
      bytes_t traf;
      std::vector<std::size_t> offsets_in_traf;
      box_reader const traf_boxes(child.get_payload_data(), child.get_payload_size());
      for (auto t = traf_boxes.begin(); t != traf_boxes.end(); ++t) {
        box_reader::box_t const box = *t;
        uint32_t const type = box_type(box);
        if (type == fourcc("saiz") || type == fourcc("saio")) continue;
        if (type == fourcc("senc")) {
          bytes_t payload;
          payload.v_.assign(box.get_payload_data(), box.get_payload_data() + box.get_payload_size());
          traf.add(uuid_box(mp4_uuid_piff_senc.first, mp4_uuid_piff_senc.second, payload));
          continue;
        }
        if (type == fourcc("trun")) {
          EXPECT_TRUE(box.get_payload_data()[3] & 1);  // data offset present
          offsets_in_traf.push_back(traf.size() + 8 + 8);
        }
        traf.v_.insert(traf.v_.end(), box.data_, box.data_ + box.size_);
      }
      for (std::size_t o : offsets_in_traf) data_offsets.push_back(moof_payload.size() + 8 + o);
      moof_payload.add(box("traf", traf));
    }
    bytes_t moof_box = box("moof", moof_payload);
    int64_t const delta = int64_t(moof_box.size()) - int64_t(b.size_);
    for (std::size_t o : data_offsets) {
      uint8_t* p = moof_box.v_.data() + 8 + o;
      uint32_t const v = uint32_t(int64_t(read_32(p)) + delta);
      for (int k = 0; k != 4; ++k) p[k] = uint8_t(v >> (24 - 8 * k));
    }
    out.add(moof_box);
  }
  return out.v_;
}

TEST_F(load_samples_decrypt, piff_fragments_decrypt_to_the_clear_packets) {
  for (track_case_t const& track : tracks) {
    SCOPED_TRACE(track.id);
    orvex_test::request_context_t request;
    orvex_test::cenc_key_store_t keys;
    keys.kid_ = uint128_t{1, 2};
    keys.install(request.context_);
    std::string const protected_path =
        serialize(load(request, files_->encrypted(), track.id).table, files_->dir_.file("protected.mp4"));
    std::vector<uint8_t> const file = orvex_test::temp_dir_t::read_file(protected_path);
    std::string const piff_path = write_file(files_->dir_.file("piff.mp4"), piff_form(file));
    EXPECT_FALSE(holds_box(piff_path, "saiz"));
    EXPECT_FALSE(holds_box(piff_path, "senc"));

    keys.kid_ = orvex_test::cenc_kid;
    loaded_track_t const loaded = load(request, piff_path, track.id);
    EXPECT_EQ(loaded.md5s, orvex_test::ffmpeg_packet_md5s(files_->clear(), int(track.id - 1)));
    EXPECT_EQ(get_sample_entry(loaded.table.trak_, 1).fourcc_, fourcc(track.clear_format));
  }
}

// Streamed as a POST body is read, a protected track is decrypted in every
// chunk: decrypting one chunk leaves the descriptions as stored for the next.
TEST_F(load_samples_decrypt, a_streamed_protected_track_is_decrypted_in_every_chunk) {
  for (track_case_t const& track : tracks) {
    SCOPED_TRACE(track.id);
    orvex_test::request_context_t request;
    // Written protected in fragments of 0.2 s, then read with the key.
    orvex_test::cenc_key_store_t keys{uint128_t{1, 2}};
    keys.install(request.context_);
    std::string const path = serialize(load(request, files_->encrypted(), track.id).table,
                                       files_->dir_.file("streamed.mp4"), frac64_t(1, 5));
    std::vector<uint8_t> const bytes = orvex_test::temp_dir_t::read_file(path);
    std::string const text(bytes.begin(), bytes.end());
    std::size_t fragments = 0;
    for (std::size_t at = text.find("moof"); at != std::string::npos; at = text.find("moof", at + 4)) ++fragments;
    ASSERT_GE(fragments, 3u);

    keys.kid_ = orvex_test::cenc_kid;
    buckets_ptr_t input = buckets_create();
    buckets_push_back(input.get(), bucket_heap_create(bytes.data(), bytes.size()).release());
    sample_source_ptr_t const source = create_streaming_buckets_source(request.context_, std::move(input), track.id);
    EXPECT_EQ(source->trak().mdia_.minf_.stbl_.stsd_[1]->fourcc_, fourcc(track.clear_format));
    std::vector<std::string> md5s;
    while (optional<full_sample_t> sample = source->read_sample()) {
      std::vector<uint8_t> const data = orvex_test::contents(sample->data_.get());
      md5s.push_back(orvex_test::md5_hex(data.data(), data.size()));
    }
    EXPECT_EQ(md5s, orvex_test::ffmpeg_packet_md5s(files_->clear(), int(track.id - 1)));
  }
}

}  // namespace
