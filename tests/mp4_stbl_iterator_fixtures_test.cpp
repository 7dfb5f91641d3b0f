// The views over real files, checked against what ffprobe reports for the
// same files, and over every truncated copy of them.
#include "mp4_stbl_iterator.hpp"

#include "mp4_util.hpp"
#include "output_bucket.hpp"
#include "temp_dir.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>

namespace {

using namespace orvex;

// Joins the fixture directory, set at build time, with a file name.
std::string fixture(char const* name) { return std::string(ORVEX_FIXTURES_DIR) + "/" + name; }

std::vector<uint8_t> read_file(std::string const& path) {
  return orvex_test::temp_dir_t::read_file(path);
}

// Runs a shell command and returns all its standard output, read in 4096-byte chunks until fread
// gives 0. If the pipe cannot be opened the result is empty, and the command's exit status is not
// checked.
std::string run(std::string const& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

using fields_t = std::map<std::string, std::string>;

// The sections ffprobe prints for the entries, as key/value maps.
std::vector<fields_t> ffprobe(std::string const& path, std::string const& section,
                              std::string const& entries) {
  // Compact output prints one line per section as "section|key=value|...". Lines not starting with
  // the section name and a bar are skipped (rfind at 0 is a prefix test), as is each part without
  // '='. For example, "packet|dts=0|size=42" gives {dts: 0, size: 42}.
  std::istringstream lines(run("ffprobe -v error -show_entries " + section + "=" + entries +
                               " -of compact '" + path + "'"));
  std::vector<fields_t> result;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(section + "|", 0) != 0) continue;
    fields_t fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
      size_t const equals = part.find('=');
      if (equals != std::string::npos) fields[part.substr(0, equals)] = part.substr(equals + 1);
    }
    result.push_back(fields);
  }
  return result;
}

// Keeps the packets of one stream by comparing the printed stream_index text.
std::vector<fields_t> packets_of(std::vector<fields_t> const& packets, size_t stream) {
  std::vector<fields_t> result;
  for (fields_t const& p : packets) {
    if (p.at("stream_index") == std::to_string(stream)) result.push_back(p);
  }
  return result;
}

// std::stoll throws on text such as "N/A", so use this only on fields known to be numeric.
int64_t number(fields_t const& f, char const* key) { return std::stoll(f.at(key)); }

// The top-level boxes of a file by offset.
std::map<uint64_t, box_t> top_level(std::vector<uint8_t> const& bytes) {
  // Keyed by offset, so iteration follows file order; each box_t points into bytes, which must
  // outlive the map.
  std::map<uint64_t, box_t> boxes;
  box_reader const file(bytes.data(), bytes.size());
  for (box_iterator it = file.begin(); it != file.end(); ++it) boxes[it.offset_] = *it;
  return boxes;
}

// Offsets come out ascending because the map is ordered.
std::vector<uint64_t> offsets_of(std::map<uint64_t, box_t> const& boxes, char const (&type)[5]) {
  std::vector<uint64_t> offsets;
  for (auto const& [offset, box] : boxes) {
    if (box_type(box) == fourcc(type)) offsets.push_back(offset);
  }
  return offsets;
}

std::vector<trak_i> tracks_of(moov_i const& moov) {
  std::vector<trak_i> tracks;
  // Steps from the first trak to each following box of the same type until the end of moov.
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    tracks.emplace_back(*it);
  }
  return tracks;
}

// A list holding the bytes in two heap buckets, so that views must flatten.
buckets_ptr_t two_bucket_list(box_t const& box) {
  // The split falls at half the size rounded down, so an odd-sized box puts the extra byte in the
  // second bucket.
  buckets_ptr_t list = buckets_create();
  uint64_t const half = box.size_ / 2;
  // Each bucket is released from its owning pointer and handed to the list.
  list->head_->insert_before(bucket_heap_create(box.data_, half).release());
  list->head_->insert_before(bucket_heap_create(box.data_ + half, box.size_ - half).release());
  return list;
}

// Maps handler types to ffprobe's codec_type names; any other handler gives "other".
char const* codec_type_of(uint32_t handler_type) {
  switch (handler_type) {
    case fourcc("vide"): return "video";
    case fourcc("soun"): return "audio";
    default: return "other";
  }
}

// Handler, timescale and first sample entry of a track against ffprobe's stream.
void expect_stream(trak_i const& trak, fields_t const& stream) {
  mdia_i const mdia(*trak.mdia_);
  // The handler, the media timescale written as ffprobe's "1/timescale" time base and the first
  // sample entry's type must each match the stream.
  EXPECT_STREQ(codec_type_of(hdlr_i(*mdia.hdlr_).get_handler_type()), stream.at("codec_type").c_str());
  EXPECT_EQ("1/" + std::to_string(mdhd_i(*mdia.mdhd_).timescale()), stream.at("time_base"));
  stbl_i const stbl(*minf_i(*mdia.minf_).stbl_);
  stsd_i const stsd(*stbl.stsd_);
  EXPECT_EQ(fourcc_to_string(box_type(*stsd.get_entries().begin())), stream.at("codec_tag_string"));
}

// Stream fields asked of ffprobe by both fixture tests.
char const* const stream_entries = "index,codec_type,codec_tag_string,time_base,nb_frames,duration_ts";

TEST(fixture_views, progressive_files_match_ffprobe) {
  for (char const* name : {"av_progressive.mp4", "audio_only.mp4", "video_only.mp4"}) {
    SCOPED_TRACE(name);
    std::string const path = fixture(name);
    std::vector<uint8_t> const bytes = read_file(path);
    std::map<uint64_t, box_t> const boxes = top_level(bytes);
    std::vector<uint64_t> const moovs = offsets_of(boxes, "moov");
    ASSERT_EQ(moovs.size(), 1u);
    moov_i const moov(boxes.at(moovs[0]));
    // Needed to convert edit-list durations, which are in movie units, into media units.
    uint32_t const movie_timescale = mvhd_i(*moov.mvhd_).timescale();
    std::vector<fields_t> const streams = ffprobe(path, "stream", stream_entries);
    std::vector<fields_t> const packets = ffprobe(path, "packet", "stream_index,dts,size,pos");
    std::vector<trak_i> const tracks = tracks_of(moov);
    // Tracks are compared with ffprobe streams by position, so trak order must match stream index
    // order.
    ASSERT_EQ(tracks.size(), streams.size());
    ASSERT_FALSE(tracks.empty());

    for (size_t i = 0; i != tracks.size(); ++i) {
      SCOPED_TRACE(i);
      trak_i const& trak = tracks[i];
      expect_stream(trak, streams[i]);
      mdia_i const mdia(*trak.mdia_);
      uint32_t const timescale = mdhd_i(*mdia.mdhd_).timescale();
      stbl_i const stbl(*minf_i(*mdia.minf_).stbl_);
      samples_offset_t const tables(stbl);
      // The sample size table's count is the track's frame count.
      EXPECT_EQ(std::to_string(tables.stsz_.size()), streams[i].at("nb_frames"));
      std::vector<fields_t> const own = packets_of(packets, i);
      ASSERT_EQ(own.size(), tables.stsz_.size());

      // ffprobe shows decode times shifted by the edit list.
      int64_t shift = 0;
      if (trak.edts_ != trak.end()) {
        edts_i const edts(*trak.edts_);
        if (edts.elst_ != edts.end()) {
          elst_i const elst(*edts.elst_);
          shift = static_cast<int64_t>(elst.get_initial_empty_duration(timescale, movie_timescale));
          for (uint64_t e = 0; e != elst.size(); ++e) {
            if (elst[e].media_time_ != -1) {
              shift -= elst[e].media_time_;
              break;
            }
          }
        }
      }

      // Every sample's position, size and decode time.
      stts_i const stts(*stbl.stts_);
      // Walks the time-to-sample table in step with the samples, one increment per sample.
      samples_time_t::const_iterator time = samples_time_t(stts).begin();
      uint32_t sample = 0;
      uint64_t entry = 0;
      for (uint32_t chunk = 0; chunk != tables.stco_.size(); ++chunk) {
        while (entry + 1 < tables.stsc_.size() && tables.stsc_[entry + 1].first_chunk_ <= chunk + 1) ++entry;
        uint64_t pos = tables.stco_[chunk];
        // Also stops at the last sample, so a run's count cannot read past the size table.
        for (uint32_t k = 0; k != tables.stsc_[entry].samples_per_chunk_ && sample != tables.stsz_.size(); ++k) {
          fields_t const& packet = own[sample];
          ASSERT_EQ(pos, static_cast<uint64_t>(number(packet, "pos"))) << "sample " << sample;
          ASSERT_EQ(tables.stsz_[sample], number(packet, "size")) << "sample " << sample;
          ASSERT_EQ(static_cast<int64_t>(time.get_dts()) + shift, number(packet, "dts")) << "sample " << sample;
          // A chunk's samples are stored back to back, so the next one starts right after this
          // one's size.
          pos += tables.stsz_[sample];
          ++time;
          ++sample;
        }
      }
      // Every sample must be reached through the chunks, and the time table must run out exactly
      // at the last sample.
      EXPECT_EQ(sample, tables.stsz_.size());
      EXPECT_TRUE(time.at_end());
    }
  }
}

// What one track fragment says of its samples: the moof's file offset, the tfdt decode time, the
// duration from get_moof_duration, the absolute file position of its first sample's data and each
// sample's size.
struct fragment_t {
  uint64_t moof_offset;
  uint64_t decode_time;
  uint64_t duration;
  uint64_t data_pos;
  std::vector<uint32_t> sizes;
};

uint64_t decode_time_of(traf_i const& traf) {
  leaf_i const tfdt(*traf.tfdt_);
  // After the 4-byte version and flags, tfdt holds a 64-bit time in version 1 and a 32-bit time in
  // version 0.
  return tfdt.get_version() ? read_64(tfdt.data_ + 4) : read_32(tfdt.data_ + 4);
}

std::vector<fragment_t> fragments_of(moov_i const& moov, std::map<uint64_t, box_t> const& boxes,
                                     uint32_t track_id) {
  std::vector<fragment_t> fragments;
  for (uint64_t offset : offsets_of(boxes, "moof")) {
    moof_i const moof(boxes.at(offset));
    for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
      traf_i const traf(*it);
      tfhd_i const tfhd(*traf.tfhd_);
      if (tfhd.get_track_id() != track_id) continue;
      EXPECT_TRUE(tfhd.has(0x20000));  // default-base-is-moof
      fragment_t f{offset, decode_time_of(traf), get_moof_duration(moov, moof, track_id), 0, {}};
      trun_i const trun(*traf.trun_);
      // Data offsets count from the explicit base data offset when flag 0x01 is set, otherwise
      // from the moof start; the run's data offset is added to that base.
      f.data_pos = (tfhd.has(0x01) ? tfhd.get_base_data_offset() : offset) + trun.get_data_offset();
      for (uint32_t s = 0; s != trun.size(); ++s) {
        // Flag 0x200 means the run lists a size per sample; otherwise every sample takes the
        // fragment header's default size.
        f.sizes.push_back(trun.has(0x200) ? trun.get_sample_size(s) : tfhd.get_default_sample_size());
      }
      fragments.push_back(f);
    }
  }
  return fragments;
}

TEST(fixture_views, fragmented_file_matches_ffprobe) {
  std::string const path = fixture("av_fragmented.mp4");
  std::vector<uint8_t> const bytes = read_file(path);
  std::map<uint64_t, box_t> const boxes = top_level(bytes);
  std::vector<fields_t> const streams = ffprobe(path, "stream", stream_entries);
  std::vector<fields_t> const packets = ffprobe(path, "packet", "stream_index,dts,pts,size,pos,flags");

  // The file type and the movie through bucket lists.
  buckets_ptr_t const ftyp_list = two_bucket_list(boxes.at(offsets_of(boxes, "ftyp").at(0)));
  ftyp_i const ftyp(ftyp_list.get());
  // ffprobe's output ends with a newline, so only the four characters of the brand are compared.
  EXPECT_EQ(fourcc_to_string(ftyp.get_major_brand()), run("ffprobe -v error -show_entries format_tags=major_brand -of default=nw=1:nk=1 '" + path + "'").substr(0, 4));
  buckets_ptr_t const moov_list = two_bucket_list(boxes.at(offsets_of(boxes, "moov").at(0)));
  moov_i const moov(moov_list.get());
  ASSERT_FALSE(moov.mvex_ == moov.end());
  std::vector<trak_i> const tracks = tracks_of(moov);
  ASSERT_EQ(tracks.size(), streams.size());

  std::vector<uint64_t> const mfras = offsets_of(boxes, "mfra");
  ASSERT_EQ(mfras.size(), 1u);
  buckets_ptr_t const mfra_list = two_bucket_list(boxes.at(mfras[0]));
  mfra_i const mfra(mfra_list.get());

  for (size_t i = 0; i != tracks.size(); ++i) {
    SCOPED_TRACE(i);
    expect_stream(tracks[i], streams[i]);
    // In a fragmented file ffprobe gives no frame count, and the movie's size table is empty.
    EXPECT_EQ(streams[i].at("nb_frames"), "N/A");
    stbl_i const stbl(*minf_i(*mdia_i(*tracks[i].mdia_).minf_).stbl_);
    EXPECT_EQ(stsz_i(*stbl.stsz_).size(), 0u);  // the samples are in the fragments

    uint32_t const track_id = tkhd_i(*tracks[i].tkhd_).get_track_id();
    // Fragments are listed in moof order, matched to the track's packets in decode order.
    std::vector<fragment_t> const fragments = fragments_of(moov, boxes, track_id);
    std::vector<fields_t> const own = packets_of(packets, i);
    ASSERT_GE(fragments.size(), 2u);

    // start is the index in own of the current fragment's first packet, kept in starts for the
    // index checks below.
    size_t start = 0;
    std::vector<size_t> starts;
    for (size_t k = 0; k != fragments.size(); ++k) {
      fragment_t const& f = fragments[k];
      ASSERT_LE(start + f.sizes.size(), own.size());
      starts.push_back(start);
      EXPECT_EQ(f.decode_time, static_cast<uint64_t>(number(own[start], "dts"))) << k;
      EXPECT_EQ(f.data_pos, static_cast<uint64_t>(number(own[start], "pos"))) << k;
      if (streams[i].at("codec_type") == "video") {
        // A video fragment must begin on a key frame, which ffprobe marks with 'K' first in flags.
        EXPECT_EQ(own[start].at("flags")[0], 'K') << k;
      }
      for (size_t s = 0; s != f.sizes.size(); ++s) {
        EXPECT_EQ(f.sizes[s], number(own[start + s], "size")) << k << " " << s;
      }
      // The fragment lasts until the next one starts, the last one until
      // the end of the stream.
      uint64_t const next = k + 1 < fragments.size()
                                ? fragments[k + 1].decode_time
                                : static_cast<uint64_t>(number(own.front(), "dts") + number(streams[i], "duration_ts"));
      // Fragments must tile the track with no gap or overlap.
      EXPECT_EQ(f.decode_time + f.duration, next) << k;
      start += f.sizes.size();
    }
    EXPECT_EQ(start, own.size());

    // The random-access index points at the fragments' first samples.
    box_iterator const tfra_it = mfra.find_tfra(track_id);
    ASSERT_FALSE(tfra_it == mfra.end());
    tfra_i const tfra(*tfra_it);
    ASSERT_EQ(tfra.size(), fragments.size());
    size_t k = 0;
    // Index entries follow fragment order; sample_number_ is taken as a position from the
    // fragment's first packet, and its pts must equal the entry's time.
    for (tfra_i::entry_t const entry : tfra) {
      EXPECT_EQ(entry.moof_offset_, fragments[k].moof_offset);
      EXPECT_EQ(entry.trun_number_, 0u);
      EXPECT_EQ(entry.time_, static_cast<uint64_t>(number(own[starts[k] + entry.sample_number_], "pts")));
      // Looking up an entry's own time must return that entry, which holds only when the times are
      // distinct and ascending.
      EXPECT_EQ(tfra_lower_bound(tfra.begin(), tfra.end(), entry.time_).index_, k);
      ++k;
    }
  }
  // An unknown track id finds no tfra.
  EXPECT_TRUE(mfra.find_tfra(99) == mfra.end());
}

// A file with a segment index per track, made from the fragmented fixture.
TEST(fixture_views, segment_index_matches_the_fragments) {
  // Remuxes the fixture with ffmpeg into a file with one global segment index per track and
  // fragments of at least 2,000,000 microseconds; the command must exit with 0.
  orvex_test::temp_dir_t const dir;
  std::string const path = dir.file("sidx.mp4");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -i '" + fixture("av_fragmented.mp4") +
                         "' -map 0 -c copy -movflags frag_keyframe+empty_moov+default_base_moof+global_sidx"
                         " -min_frag_duration 2000000 '" + path + "'").c_str()),
            0);
  std::vector<uint8_t> const bytes = read_file(path);
  std::map<uint64_t, box_t> const boxes = top_level(bytes);
  moov_i const moov(boxes.at(offsets_of(boxes, "moov").at(0)));
  std::vector<uint64_t> const moofs = offsets_of(boxes, "moof");
  std::vector<uint64_t> const sidxs = offsets_of(boxes, "sidx");
  ASSERT_EQ(sidxs.size(), tracks_of(moov).size());
  std::vector<fields_t> const packets = ffprobe(path, "packet", "stream_index,dts");

  for (uint64_t sidx_offset : sidxs) {
    box_t const box = boxes.at(sidx_offset);
    buckets_ptr_t const list = two_bucket_list(box);
    sidx_i const sidx(list.get());
    trak_i const trak = moov.find_trak(sidx.get_reference_id());
    EXPECT_EQ(sidx.get_timescale(), mdhd_i(*mdia_i(*trak.mdia_).mdhd_).timescale());
    std::vector<fragment_t> const fragments = fragments_of(moov, boxes, sidx.get_reference_id());
    // Each index must reference every moof of the file.
    ASSERT_EQ(sidx.size(), moofs.size());
    ASSERT_EQ(fragments.size(), moofs.size());
    // Reference offsets are relative to the first byte after the sidx box plus its first offset;
    // it.offset_ is the running sum of the earlier referenced sizes.
    uint64_t const anchor = sidx_offset + box.size_ + sidx.get_first_offset();
    size_t k = 0;
    for (sidx_i::const_iterator it = sidx.begin(); it != sidx.end(); ++it, ++k) {
      sidx_reference_t const r = *it;
      EXPECT_EQ(anchor + it.offset_, moofs[k]);
      // The last reference runs up to the mfra box that follows the last fragment.
      uint64_t const next = k + 1 < moofs.size() ? moofs[k + 1] : offsets_of(boxes, "mfra").at(0);
      EXPECT_EQ(r.referenced_size_, next - moofs[k]);
      // Type 0 references point at media fragments rather than at another index.
      EXPECT_EQ(r.reference_type_, 0u);
      EXPECT_EQ(r.time_, fragments[k].decode_time);
      EXPECT_EQ(r.subsegment_duration_, fragments[k].duration);
    }
    // The first reference starts with the track's first packet.
    std::vector<trak_i> const tracks = tracks_of(moov);
    for (size_t i = 0; i != tracks.size(); ++i) {
      if (tkhd_i(*tracks[i].tkhd_).get_track_id() != sidx.get_reference_id()) continue;
      EXPECT_EQ(static_cast<int64_t>((*sidx.begin()).time_), number(packets_of(packets, i).front(), "dts"));
    }
  }
}

// Runs every view over everything the bytes hold; failures are library
// exceptions only.
struct parser_t {
  // Walks the top-level boxes one after another, stepping by each box's size.
  void parse(uint8_t const* data, uint64_t size) {
    for (uint64_t offset = 0; offset < size;) {
      box_iterator const it{data, size, offset};
      box_t box;
      try {
        box = *it;
      } catch (exception const& e) {
        // Only a cut box is parsed further; every other library error is rethrown as is.
        if (e.code_ != ORVEX_PREMATURE_END_OF_BOX) throw;
        // Read what there is of the cut box, then report the cut.
        parse_box({data + offset, size - offset});
        throw;
      }
      parse_box(box);
      offset += box.size_;
    }
  }

  // Any box of the types the views know, reading every field.
  void parse_box(box_t const& box) {
    // Box types without a case are ignored.
    switch (box_type(box)) {
      case fourcc("ftyp"):
      case fourcc("styp"): {
        ftyp_i const ftyp(box);
        for (uint64_t i = 0; i != ftyp.get_compatible_brand_count(); ++i) ftyp.get_compatible_brand(i);
        break;
      }
      case fourcc("moov"):
        // Kept so that later moof boxes can have their durations worked out and tracks looked up
        // by id; it is set before parse_moov runs, so parse_trak already sees it.
        moov_.emplace(box);
        parse_moov(*moov_);
        break;
      case fourcc("mvhd"): mvhd_i(box).timescale(); break;
      case fourcc("trak"): parse_trak(trak_i(box)); break;
      case fourcc("tkhd"): {
        tkhd_i const tkhd(box);
        tkhd.get_track_id();
        tkhd.get_duration();
        tkhd.get_height();
        break;
      }
      case fourcc("tref"):
        for (box_t const child : tref_i(box).reader_) lyra_i{child};
        break;
      case fourcc("edts"): parse_edts(edts_i(box)); break;
      case fourcc("elst"): parse_elst(elst_i(box)); break;
      case fourcc("udta"): parse_udta(udta_i(box)); break;
      case fourcc("mdia"): parse_mdia(mdia_i(box)); break;
      case fourcc("mdhd"): mdhd_i(box).get_language(); mdhd_i(box).get_duration(); break;
      case fourcc("hdlr"): hdlr_i(box).get_handler_type(); break;
      case fourcc("minf"): parse_minf(minf_i(box)); break;
      // A dinf box is handled through its dref child.
      case fourcc("dinf"): parse_dref(dref_i(*dinf_i(box).dref_)); break;
      case fourcc("dref"): parse_dref(dref_i(box)); break;
      case fourcc("stbl"): parse_stbl(stbl_i(box)); break;
      case fourcc("stsd"):
        for (box_t const entry : stsd_i(box).get_entries()) box_type(entry);
        break;
      case fourcc("stts"): parse_stts(stts_i(box)); break;
      case fourcc("stsz"): parse_stsz(stsz_i(box)); break;
      case fourcc("stsc"): parse_stsc(stsc_i(box)); break;
      case fourcc("stco"):
      case fourcc("co64"): parse_stco(stco_i(box)); break;
      case fourcc("subs"): parse_subs(subs_i(box)); break;
      case fourcc("mvex"): parse_mvex(mvex_i(box)); break;
      case fourcc("trex"): trex_i(box).get_default_sample_flags(); break;
      case fourcc("moof"): parse_moof(moof_i(box)); break;
      case fourcc("traf"): parse_traf(traf_i(box)); break;
      case fourcc("tfhd"): parse_tfhd(tfhd_i(box)); break;
      case fourcc("trun"): parse_trun(trun_i(box)); break;
      case fourcc("mfra"): parse_mfra(mfra_i(box)); break;
      case fourcc("tfra"): parse_tfra(tfra_i(box)); break;
      case fourcc("sidx"): {
        sidx_i const sidx(box);
        for (sidx_i::const_iterator it = sidx.begin(); it != sidx.end(); ++it) *it;
        break;
      }
      case fourcc("emsg"): emsg_i(box).get_message_data(); break;
      case fourcc("prft"): prft_i(box).get_media_time(); break;
    }
  }

  void parse_moov(moov_i const& moov) {
    mvhd_i(*moov.mvhd_).timescale();
    for (trak_i const& trak : tracks_of(moov)) parse_trak(trak);
    if (moov.mvex_ != moov.end()) parse_mvex(mvex_i(*moov.mvex_));
  }

  void parse_mvex(mvex_i const& mvex) {
    for (box_iterator it = mvex.trex_; it != mvex.end(); it = mvex.next(it, fourcc("trex"))) trex_i{*it};
  }

  void parse_trak(trak_i const& trak) {
    uint32_t const track_id = tkhd_i(*trak.tkhd_).get_track_id();
    // Looked up only once a moov has been seen, so that find_trak is exercised on every track id.
    if (moov_) moov_->find_trak(track_id);
    if (trak.tref_ != trak.end()) parse_box(*trak.tref_);
    if (trak.edts_ != trak.end()) parse_edts(edts_i(*trak.edts_));
    if (trak.udta_ != trak.end()) parse_udta(udta_i(*trak.udta_));
    parse_mdia(mdia_i(*trak.mdia_));
  }

  void parse_edts(edts_i const& edts) {
    if (edts.elst_ != edts.end()) parse_elst(elst_i(*edts.elst_));
  }

  void parse_elst(elst_i const& elst) {
    for (uint64_t i = 0; i != elst.size(); ++i) elst[i];
    // Equal timescales, so the empty duration is read without conversion.
    elst.get_initial_empty_duration(1000, 1000);
  }

  void parse_udta(udta_i const& udta) {
    if (udta.cprt_ != udta.end()) cprt_i(*udta.cprt_).get_notice();
    if (udta.kind_ != udta.end()) kind_i(*udta.kind_).get_value();
  }

  void parse_mdia(mdia_i const& mdia) {
    mdhd_i(*mdia.mdhd_).get_language();
    hdlr_i(*mdia.hdlr_).get_handler_type();
    if (mdia.elng_ != mdia.end()) elng_i(*mdia.elng_).get_language();
    parse_minf(minf_i(*mdia.minf_));
  }

  void parse_minf(minf_i const& minf) {
    parse_dref(dref_i(*dinf_i(*minf.dinf_).dref_));
    parse_stbl(stbl_i(*minf.stbl_));
  }

  void parse_dref(dref_i const& dref) {
    for (box_t const entry : dref.get_entries()) box_type(entry);
  }

  void parse_stbl(stbl_i const& stbl) {
    parse_box(*stbl.stsd_);
    if (stbl.stts_ != stbl.end()) parse_stts(stts_i(*stbl.stts_));
    if (stbl.stsz_ != stbl.end()) parse_stsz(stsz_i(*stbl.stsz_));
    if (stbl.stsc_ != stbl.end()) parse_stsc(stsc_i(*stbl.stsc_));
    if (stbl.stco_ != stbl.end()) parse_stco(stco_i(*stbl.stco_));
    if (stbl.stsc_ != stbl.end() && stbl.stco_ != stbl.end() && stbl.stsz_ != stbl.end()) {
      samples_offset_t{stbl};
    }
    if (stbl.subs_ != stbl.end()) parse_subs(subs_i(*stbl.subs_));
  }

  void parse_stts(stts_i const& stts) {
    samples_time_t::const_iterator it = samples_time_t(stts).begin();
    // Asking for the largest time walks the iterator to the end of the table; the loop after it is
    // capped at 1000 steps.
    it.advance_to_time(~0ull);
    for (int n = 0; n != 1000 && !it.at_end(); ++n) ++it;
  }

  void parse_stsz(stsz_i const& stsz) {
    // At most 100,000 entries are read, which bounds the time taken on large tables.
    for (uint32_t i = 0; i != std::min(stsz.size(), 100000u); ++i) stsz[i];
  }

  void parse_stsc(stsc_i const& stsc) {
    for (uint64_t i = 0; i != stsc.size(); ++i) stsc[i];
  }

  void parse_stco(stco_i const& stco) {
    for (uint32_t i = 0; i != stco.size(); ++i) stco[i];
  }

  void parse_subs(subs_i const& subs) {
    subs_i::const_iterator it = subs.begin();
    for (uint32_t i = 0; i != subs.size(); ++i, ++it) {
      // Decodes each entry's records from the record bytes the iterator points at, using the box
      // version.
      subs_i::get_entries(subs.get_version(), it.get_records(), it.get_records() + it.get_size());
    }
  }

  void parse_moof(moof_i const& moof) {
    for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
      traf_i const traf(*it);
      parse_traf(traf);
      // Only when a moov came earlier in the bytes, since the duration is worked out against the
      // movie.
      if (moov_) get_moof_duration(*moov_, moof, tfhd_i(*traf.tfhd_).get_track_id());
    }
  }

  void parse_traf(traf_i const& traf) {
    parse_tfhd(tfhd_i(*traf.tfhd_));
    if (traf.tfxd_ != traf.end()) tfxd_i(*traf.tfxd_).get_duration();
    if (traf.subs_ != traf.end()) parse_subs(subs_i(*traf.subs_));
    for (box_iterator run = traf.trun_; run != traf.end(); run = traf.next(run, fourcc("trun"))) {
      parse_trun(trun_i(*run));
    }
  }

  void parse_tfhd(tfhd_i const& tfhd) {
    // Each optional field is read only when its tfhd flag says it is present.
    if (tfhd.has(0x01)) tfhd.get_base_data_offset();
    if (tfhd.has(0x02)) tfhd.get_sample_description_index();
    if (tfhd.has(0x08)) tfhd.get_default_sample_duration();
    if (tfhd.has(0x10)) tfhd.get_default_sample_size();
    if (tfhd.has(0x20)) tfhd.get_default_sample_flags();
  }

  void parse_trun(trun_i const& trun) {
    // The run's optional fields likewise follow its flags, and per-sample fields are read for
    // every sample.
    if (trun.has(0x001)) trun.get_data_offset();
    if (trun.has(0x004)) trun.get_first_sample_flags();
    for (uint32_t s = 0; s != trun.size(); ++s) {
      if (trun.has(0x100)) trun.get_sample_duration(s);
      if (trun.has(0x200)) trun.get_sample_size(s);
      if (trun.has(0x400)) trun.get_sample_flags(s);
      if (trun.has(0x800)) trun.get_sample_composition_time_offset(s);
    }
  }

  void parse_mfra(mfra_i const& mfra) {
    for (box_iterator it = mfra.tfra_; it != mfra.end(); it = mfra.next(it, fourcc("tfra"))) {
      tfra_i const tfra(*it);
      parse_tfra(tfra);
      // Each tfra's own track id must be found again in mfra.
      mfra.find_tfra(tfra.get_track_id());
    }
  }

  void parse_tfra(tfra_i const& tfra) {
    for (tfra_i::entry_t const entry : tfra) tfra_lower_bound(tfra.begin(), tfra.end(), entry.time_);
  }

  // The last moov parsed, empty until one is met; later moof boxes rely on it.
  std::optional<moov_i> moov_;
};

// Every box of a file, nested ones included.
void collect_boxes(box_reader const& reader, std::vector<box_t>& boxes) {
  // Recurses only into the listed container types; every other box, stsd and tref included, is
  // collected without its children.
  for (box_t const box : reader) {
    boxes.push_back(box);
    switch (box_type(box)) {
      case fourcc("moov"): case fourcc("trak"): case fourcc("mdia"): case fourcc("minf"):
      case fourcc("dinf"): case fourcc("stbl"): case fourcc("edts"): case fourcc("udta"):
      case fourcc("mvex"): case fourcc("moof"): case fourcc("traf"): case fourcc("mfra"):
        collect_boxes(box_reader(box), boxes);
        break;
    }
  }
}

std::vector<std::string> sample_files(orvex_test::temp_dir_t const& dir) {
  // A file with a segment index before every fragment.
  std::string const sidx_path = dir.file("sidx.mp4");
  // The dash movflags write a segment index before each fragment; only the video stream is kept.
  EXPECT_EQ(std::system(("ffmpeg -nostdin -v error -i '" + fixture("av_fragmented.mp4") +
                         "' -map 0:v -c copy -movflags dash '" + sidx_path + "'").c_str()),
            0);
  return {fixture("av_progressive.mp4"), fixture("av_fragmented.mp4"), fixture("audio_only.mp4"),
          fixture("video_only.mp4"), sidx_path};
}

// Parses the first cut bytes from an exact-size copy, so that any read past
// the cut is out of bounds; true when it parsed, false on a library error.
template <typename F>
bool parses_cut(uint8_t const* data, size_t cut, F parse) {
  // Copied into a buffer of exactly cut bytes so any overread leaves the allocation; a cut of 0
  // still allocates one byte, though parse is told 0.
  std::unique_ptr<uint8_t[]> const copy(new uint8_t[cut ? cut : 1]);
  std::copy(data, data + cut, copy.get());
  try {
    parse(copy.get(), cut);
    return true;
  } catch (exception const&) {
    return false;
  }
}

TEST(fixture_views, truncated_copies_fail_with_library_errors) {
  orvex_test::temp_dir_t const dir;
  for (std::string const& path : sample_files(dir)) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> const bytes = read_file(path);
    ASSERT_GT(bytes.size(), 1000u);
    // The whole file must parse without error before its cuts are tried.
    EXPECT_NO_THROW(parser_t().parse(bytes.data(), bytes.size()));
    size_t failed = 0;
    // Cuts every 97 bytes from 0. A 2000-byte file gets 21 cuts, and more than 2000 / 97 / 2 = 10
    // of them must fail.
    for (size_t cut = 0; cut < bytes.size(); cut += 97) {
      failed += !parses_cut(bytes.data(), cut, [](uint8_t const* d, size_t n) { parser_t().parse(d, n); });
    }
    // Nearly every cut lands inside a box.
    EXPECT_GT(failed, bytes.size() / 97 / 2);
  }
}

// Each box of the files, nested ones too, viewed with only part of it.
TEST(fixture_views, truncated_boxes_fail_with_library_errors) {
  orvex_test::temp_dir_t const dir;
  for (std::string const& path : sample_files(dir)) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> const bytes = read_file(path);
    std::vector<box_t> boxes;
    collect_boxes(box_reader(bytes.data(), bytes.size()), boxes);
    ASSERT_GT(boxes.size(), 20u);
    size_t viewed = 0;
    for (box_t const& box : boxes) {
      // mdat is skipped since no view reads its contents.
      if (box_type(box) == fourcc("mdat")) continue;
      // Boxes over 512 bytes are cut every 7 bytes instead of every byte, to bound the running
      // time.
      uint64_t const step = box.size_ > 512 ? 7 : 1;
      for (uint64_t cut = 0; cut < box.size_; cut += step) {
        // The result is not checked: a cut box may either parse or fail with a library error.
        parses_cut(box.data_, cut, [](uint8_t const* d, size_t n) { parser_t().parse_box({d, n}); });
      }
      // The complete box must parse on its own.
      EXPECT_TRUE(parses_cut(box.data_, box.size_, [](uint8_t const* d, size_t n) {
        parser_t().parse_box({d, n});
      })) << fourcc_to_string(box_type(box));
      ++viewed;
    }
    EXPECT_GT(viewed, 20u);
  }
}

TEST(fixture_views, bucket_list_forms_check_the_whole_list) {
  buckets_ptr_t const empty = buckets_create();
  // An empty list cannot hold even a box header, so the view raises a media check with code 415.
  expect_media_check([&] { ftyp_i{empty.get()}; }, "a box of 0 bytes is smaller than a box header", "orvex::box_reader::box_t::preamble", ORVEX_415);
  // The list is the box: a 64-bit header in a 12-byte list.
  uint8_t const header[] = {0, 0, 0, 1, 'm', 'o', 'o', 'f', 0, 0, 0, 0};
  buckets_ptr_t const list = buckets_create();
  list->head_->insert_before(bucket_heap_create(header, sizeof header).release());
  expect_error([&] { moof_i{list.get()}; }, ORVEX_415, "moof box: its size 12 is smaller than its own header");
}

}  // namespace
