// Whole files written from the model and read back by programs nobody here
// wrote: a progressive file rewritten box by box, and a fragmented file
// built from a progressive one.
#include "mp4_writer.hpp"

#include "independent_readers.hpp"
#include "mp4_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_stbl_iterator.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

using namespace orvex;
using namespace orvex_test;

namespace {

// Reads the whole file; a file that cannot be opened is reported as a failure, and the function
// still returns an empty vector.
std::vector<uint8_t> read_file(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the file is complete before an
// external program opens it.
void write_file(std::string const& path, std::vector<uint8_t> const& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Searches only the direct children for the first box of that type; an absent type is reported
// with its four characters.
box_t find_box(box_reader const& reader, uint32_t type) {
  auto const it = box_reader::find(reader.begin(), reader.end(), type);
  EXPECT_NE(it, reader.end()) << fourcc_to_string(type);
  return *it;
}

// Descends one level per entry, e.g. {"mdia", "minf", "stbl"} from a trak; each string is read as
// a char[5] (four characters and a terminator) for fourcc.
box_t find_path(box_t box, std::initializer_list<char const*> path) {
  for (char const* type : path) {
    box = find_box(box_reader(box), fourcc(*reinterpret_cast<char const(*)[5]>(type)));
  }
  return box;
}

// Looks only at direct children and reports nothing when the box is absent, so optional boxes can
// be tested before find_path would flag them.
bool has_child(box_t const& box, char const (&type)[5]) {
  box_reader const r(box);
  return box_reader::find(r.begin(), r.end(), fourcc(type)) != r.end();
}

// The sample tables of a progressive track, read field by field from the
// boxes (the track model keeps only the descriptions).
void read_tables(box_t const& stbl_box, stbl_t& stbl) {
  // Each table payload opens with 4 bytes of version and flags, then a 32-bit entry count at p +
  // 4, with entries from p + 8; each stts entry is 8 bytes of count and delta.
  box_t const stts = find_path(stbl_box, {"stts"});
  uint8_t const* p = stts.get_payload_data();
  for (uint32_t i = 0, n = read_32(p + 4); i != n; ++i) {
    stbl.stts_.push_back({read_32(p + 8 + 8 * i), read_32(p + 12 + 8 * i)});
  }
  // The ctts version is kept with the entries, and the cast to int32_t keeps negative composition
  // offsets.
  if (has_child(stbl_box, "ctts")) {
    p = find_path(stbl_box, {"ctts"}).get_payload_data();
    stbl.ctts_.version_ = p[0];
    for (uint32_t i = 0, n = read_32(p + 4); i != n; ++i) {
      stbl.ctts_.entries_.push_back(
          {read_32(p + 8 + 8 * i), static_cast<int32_t>(read_32(p + 12 + 8 * i))});
    }
  }
  // No stss box means every sample is a sync sample; otherwise the 1-based sample numbers are
  // stored 0-based.
  stbl.stss_all_sync_ = !has_child(stbl_box, "stss");
  if (!stbl.stss_all_sync_) {
    p = find_path(stbl_box, {"stss"}).get_payload_data();
    for (uint32_t i = 0, n = read_32(p + 4); i != n; ++i) stbl.stss_.push_back(read_32(p + 8 + 4 * i) - 1);
  }
  // stsc entries are 12 bytes: first chunk (stored 0-based), samples per chunk, sample description
  // index.
  p = find_path(stbl_box, {"stsc"}).get_payload_data();
  for (uint32_t i = 0, n = read_32(p + 4); i != n; ++i) {
    stbl.stsc_.push_back({read_32(p + 8 + 12 * i) - 1, read_32(p + 12 + 12 * i), read_32(p + 16 + 12 * i)});
  }
  // A nonzero fixed size at p + 4 means no per-sample sizes follow; the count at p + 8 is read
  // either way, and per-sample sizes start at p + 12.
  p = find_path(stbl_box, {"stsz"}).get_payload_data();
  stbl.stsz_.sample_size_ = read_32(p + 4);
  stbl.stsz_.sample_count_ = read_32(p + 8);
  if (stbl.stsz_.sample_size_ == 0) {
    for (uint32_t i = 0; i != stbl.stsz_.sample_count_; ++i) stbl.stsz_.sizes_.push_back(read_32(p + 12 + 4 * i));
  }
  // co64 is used when present (8-byte offsets), else stco (4-byte offsets); the type is kept so
  // the writer emits the same kind of box.
  bool const co64 = has_child(stbl_box, "co64");
  stbl.stco_.type_ = co64 ? fourcc("co64") : fourcc("stco");
  p = find_path(stbl_box, {co64 ? "co64" : "stco"}).get_payload_data();
  for (uint32_t i = 0, n = read_32(p + 4); i != n; ++i) {
    stbl.stco_.offsets_.push_back(co64 ? read_64(p + 8 + 8 * i) : read_32(p + 8 + 4 * i));
  }
}

// The movie of a progressive file with its complete sample tables.
moov_t read_movie(box_t const& moov_box) {
  moov_i const moov(moov_box);
  moov_t movie(0);
  mvhd_i const mvhd(*moov.mvhd_);
  movie.mvhd_.timescale_ = mvhd.timescale();
  movie.mvhd_.duration_ = mvhd.get_duration();
  // next_track_id is the last 32-bit field of the mvhd box, read from its final 4 bytes.
  movie.mvhd_.next_track_id_ = read_32(mvhd.data_ + mvhd.size_ - 4);
  // Visits each trak child in order; the tables of each are read into the track just appended.
  for (auto it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    movie.traks_.emplace_back(trak_i(*it));
    read_tables(find_path(*it, {"mdia", "minf", "stbl"}), movie.traks_.back().mdia_.minf_.stbl_);
  }
  return movie;
}

// The buffer is sized by moov_size, and the check on writer.pos_ catches any mismatch between the
// size and the bytes moov_write puts out.
std::vector<uint8_t> written_moov(ftyp_t const& brands, moov_t const& movie) {
  std::vector<uint8_t> out(moov_size(brands, movie));
  memory_writer writer(out.data(), out.size());
  moov_write(brands, movie, writer);
  EXPECT_EQ(writer.pos_, out.size());
  return out;
}

// ftyp with padding, moov, then the original mdat with offsets moved.
std::vector<uint8_t> rewrite(std::vector<uint8_t> const& file, moov_t& movie, ftyp_t const& brands) {
  // The result is ftyp with padding, then moov, then the original mdat box byte for byte, so every
  // chunk offset moves by the shift of the mdat payload. Example: payload at 1000 in the input,
  // head 700 and an 8-byte mdat header give 708, so offset 1500 becomes 1208.
  box_reader const top(file.data(), file.size());
  box_t const mdat = find_box(top, fourcc("mdat"));
  uint64_t const old_payload = mdat.get_payload_data() - file.data();
  uint64_t const head = ftyp_size(brands, true) + moov_size(brands, movie);
  // preamble is the count of mdat header bytes before its payload, so new_payload is where the
  // first sample byte lands.
  uint64_t const new_payload = head + mdat.preamble();
  for (trak_t& trak : movie.traks_) {
    for (uint64_t& offset : trak.mdia_.minf_.stbl_.stco_.offsets_) offset = offset - old_payload + new_payload;
  }
  std::vector<uint8_t> out(head);
  memory_writer writer(out.data(), out.size());
  ftyp_write(brands, writer, true);
  moov_write(brands, movie, writer);
  EXPECT_EQ(writer.pos_, head);
  // The whole mdat box, header included, follows the new moov.
  out.insert(out.end(), mdat.data_, mdat.data_ + mdat.size_);
  return out;
}

// The per-packet hashes and the stream headers, but for the sample aspect
// ratio: we write no 'pasp' for 1:1 (optional; the SPS says the same).
std::string framemd5(std::string const& path) {
  // Copies every stream through ffmpeg's framemd5 output, then keeps every line not starting with
  // "#sar" (rfind at 0 tests for a prefix).
  std::istringstream lines(run_command({"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-c",
                                        "copy", "-f", "framemd5", "-"})
                               .output);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#sar", 0) != 0) kept += line + "\n";
  }
  return kept;
}

// Per stream, the size and hash of every packet in order: the bytes of
// the samples whatever the times (edit lists read differently in
// fragments) and the interleaving.
void packet_hashes(std::string const& path, std::map<std::string, std::string>& streams) {
  // Header and blank lines are skipped; each packet line is split on commas, and only size and
  // hash are appended per stream index. Two files thus match when each stream has the same packets
  // in the same order, whatever their timestamps.
  std::istringstream lines(framemd5(path));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash[, side data]
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
    // ASSERT in a void function returns from this function only, leaving the map partly filled.
    ASSERT_GE(fields.size(), 6u) << line;
    streams[fields[0]] += fields[4] + fields[5] + "\n";
  }
}

std::map<std::string, std::string> packet_hashes(std::string const& path) {
  std::map<std::string, std::string> streams;
  packet_hashes(path, streams);
  return streams;
}

// mp4box.js's summary, without the log lines before it.
std::string json_line(std::string const& output) {
  // Returns the text from the last line that starts with "{"; with no such line the whole output
  // is returned.
  std::size_t const at = output.rfind("\n{");
  return at == std::string::npos ? output : output.substr(at + 1);
}

// Includes duration_ts and nb_frames because the progressive rewrite keeps the full sample tables
// and timing.
char const stream_fields[] =
    "codec_name,codec_tag_string,width,height,channels,sample_rate,"
    "time_base,duration_ts,nb_frames";

}  // namespace

// For each fixture: model the moov, check that a written moov reads back and writes the same
// bytes, then rewrite the whole file and compare it with the input through ffprobe, framemd5 and,
// if available, mp4box.js.
TEST(mp4_writer_files, progressive_files_round_trip) {
  temp_dir_t const dir;
  std::string const fixtures = ORVEX_FIXTURES_DIR;
  for (std::string const name :
       {"av_progressive.mp4", "sample_entries/avc3.mp4", "sample_entries/hvc1.mp4",
        "sample_entries/hev1.mp4", "sample_entries/av01.mp4", "sample_entries/vp09.mp4",
        "sample_entries/mp4v.mp4", "sample_entries/ac-3.mp4", "sample_entries/ec-3.mp4",
        "sample_entries/opus.mp4", "sample_entries/flac.mp4", "sample_entries/tx3g.mp4",
        "sample_entries/stpp.mp4", "sample_entries/sowt.mov",
        "sample_entries/jpeg.mov"}) {
    SCOPED_TRACE(name);
    std::string const input = fixtures + "/" + name;
    std::vector<uint8_t> const file = read_file(input);
    box_reader const top(file.data(), file.size());
    moov_t movie = read_movie(find_box(top, fourcc("moov")));
    ftyp_t brands;
    // set_major_brand also lists isom as compatible, so the list ends up as isom then iso6.
    brands.set_major_brand(fourcc("isom"), 512);
    brands.compatible_brands_.push_back(fourcc("iso6"));

    // The written movie box reads back to a model that writes the same bytes.
    std::vector<uint8_t> const once = written_moov(brands, movie);
    // The written bytes are taken as a single moov box and modelled again.
    moov_t const again = read_movie(box_t{once.data(), once.size()});
    EXPECT_EQ(written_moov(brands, again), once);

    std::string const output = dir.file("out.mp4");
    // rewrite shifts the chunk offsets inside movie itself.
    write_file(output, rewrite(file, movie, brands));
    EXPECT_EQ(ffprobe_sections(output, "stream", stream_fields),
              ffprobe_sections(input, "stream", stream_fields));
    EXPECT_EQ(framemd5(output), framemd5(input));
    // With no mp4box result the check is skipped; both summaries are compared without the log
    // lines that precede them.
    if (auto const mp4box = mp4box_check(output)) {
      EXPECT_EQ(mp4box->status, 0) << mp4box->output;
      EXPECT_EQ(json_line(mp4box->output), json_line(mp4box_check(input)->output));
    }
  }
}

namespace {

// One sample of a progressive track: where its bytes are and its times.
struct sample_info_t {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
  int32_t cto;
  bool sync;
};

// Expands the tables into one entry per sample. Entry i of stsc covers chunks from its first chunk
// up to the next entry's first chunk, or to the number of chunk offsets for the last entry;
// samples of a chunk lie back to back. Example: stsc {0, 3}, {2, 1} with 4 offsets gives 3 + 3 + 1
// + 1 = 8 samples.
std::vector<sample_info_t> samples_of(stbl_t const& stbl) {
  std::vector<sample_info_t> samples;
  // Chunk by chunk through stsc, stco and stsz.
  uint32_t sample = 0;
  for (std::size_t i = 0; i != stbl.stsc_.size(); ++i) {
    uint32_t const last_chunk = i + 1 < stbl.stsc_.size()
                                    ? stbl.stsc_[i + 1].first_chunk_
                                    : static_cast<uint32_t>(stbl.stco_.offsets_.size());
    for (uint32_t chunk = stbl.stsc_[i].first_chunk_; chunk != last_chunk; ++chunk) {
      uint64_t offset = stbl.stco_.offsets_[chunk];
      for (uint32_t k = 0; k != stbl.stsc_[i].samples_per_chunk_; ++k, ++sample) {
        uint32_t const size =
            stbl.stsz_.sample_size_ != 0 ? stbl.stsz_.sample_size_ : stbl.stsz_.sizes_[sample];
        samples.push_back({offset, size, 0, 0, stbl.stss_all_sync_});
        offset += size;
      }
    }
  }
  // Durations and composition offsets are filled in order from the run-length stts and ctts
  // entries; without ctts every offset stays 0.
  std::size_t n = 0;
  for (auto const& e : stbl.stts_) {
    for (uint32_t k = 0; k != e.sample_count_; ++k) samples[n++].duration = e.sample_delta_;
  }
  n = 0;
  for (auto const& e : stbl.ctts_.entries_) {
    for (uint32_t k = 0; k != e.sample_count_; ++k) samples[n++].cto = e.offset_;
  }
  // Sync starts as stss_all_sync_ for each sample; the 0-based stss indices then mark the listed
  // samples.
  for (uint32_t i : stbl.stss_) samples[i].sync = true;
  return samples;
}

}  // namespace

// An initialisation segment and two-second fragments per track, written
// from the model with the bytes of a progressive file.
TEST(mp4_writer_files, fragmented_file_from_the_model) {
  // The init segment keeps every track with empty sample tables and one trex each. Then each track
  // in turn gets moof and mdat pairs, so fragments of different tracks are never interleaved.
  temp_dir_t const dir;
  std::string const input = std::string(ORVEX_FIXTURES_DIR) + "/av_progressive.mp4";
  std::vector<uint8_t> const file = read_file(input);
  box_reader const top(file.data(), file.size());
  moov_t const source = read_movie(find_box(top, fourcc("moov")));

  ftyp_t brands;
  brands.set_major_brand(fourcc("iso6"), 0);
  moov_t init(0);
  init.mvhd_ = source.mvhd_;
  // Durations are zeroed because the samples live in the fragments, not the init moov.
  init.mvhd_.duration_ = 0;
  std::vector<std::vector<sample_info_t>> tracks;
  for (trak_t const& trak : source.traks_) {
    tracks.push_back(samples_of(trak.mdia_.minf_.stbl_));
    trak_t empty = trak;
    empty.tkhd_.duration_ = 0;
    empty.mdia_.mdhd_.duration_ = 0;
    stbl_t& stbl = empty.mdia_.minf_.stbl_;
    stbl.stts_.clear();
    stbl.ctts_.entries_.clear();
    stbl.stss_.clear();
    stbl.stss_all_sync_ = true;
    stbl.stsc_.clear();
    stbl.stsz_ = {};
    stbl.stco_ = {};
    init.traks_.push_back(std::move(empty));
    init.mvex_.trex_.emplace_back(trak.tkhd_.track_id_);
  }

  // Sized once for ftyp with padding plus the empty moov; the assert checks the writers fill
  // exactly that.
  std::vector<uint8_t> out(ftyp_size(brands, true) + moov_size(brands, init));
  memory_writer head(out.data(), out.size());
  ftyp_write(brands, head, true);
  moov_write(brands, init, head);
  ASSERT_EQ(head.pos_, out.size());

  // Sequence numbers run across all tracks, starting at 1.
  uint32_t sequence = 0;
  for (std::size_t t = 0; t != tracks.size(); ++t) {
    trak_t const& trak = source.traks_[t];
    // Two seconds in track ticks: a timescale of 90000 gives 180000.
    uint64_t const fragment_length = 2 * uint64_t{trak.mdia_.mdhd_.timescale_};
    uint64_t dts = 0;
    for (std::size_t first = 0; first != tracks[t].size();) {
      // Up to two seconds, ending before a sync sample for video.
      std::size_t last = first;
      uint64_t duration = 0;
      // A fragment takes at least one sample, then keeps going while under two seconds or while
      // the next sample is not a sync sample. It can run past two seconds to reach a sync sample,
      // and the next fragment starts on one. A track with all samples sync stops at the first
      // sample that reaches two seconds.
      do {
        duration += tracks[t][last].duration;
        ++last;
      } while (last != tracks[t].size() &&
               (duration < fragment_length || !tracks[t][last].sync));
      moof_t moof;
      moof.sequence_number_ = ++sequence;
      traf_t& traf = moof.add_traf(trak.tkhd_.track_id_, 1);
      // With the moof as base, the trun data offset counts from the first byte of this moof.
      traf.tfhd_.flags_ |= TFHD_DEFAULT_BASE_IS_MOOF;
      // The decode time of the first sample is the sum of all earlier durations of this track.
      traf.base_media_decode_time_ = dts;
      trun_t& trun = traf.truns_.emplace_back(0, TRUN_DATA_OFFSET | TRUN_SAMPLE_DURATION |
                                                     TRUN_SAMPLE_SIZE | TRUN_SAMPLE_FLAGS);
      // 8 bytes for the mdat's 32-bit size and type; the sample sizes are added below.
      uint64_t mdat_size = 8;
      for (std::size_t i = first; i != last; ++i) {
        sample_info_t const& s = tracks[t][i];
        // In ISO BMFF sample flags, 0x02000000 sets sample_depends_on to 2, and 0x01010000 sets it
        // to 1 with sample_is_non_sync_sample.
        trun.append(s.duration, s.size, s.sync ? 0x02000000 : 0x01010000, s.cto);
        mdat_size += s.size;
        dts += s.duration;
      }
      // The moof is sized after traf_update, so the data offset uses its final layout.
      traf_update(traf);
      // The first sample byte follows the moof and the 8-byte mdat header: a 600-byte moof gives
      // offset 608.
      trun.data_offset_ = static_cast<int32_t>(moof_size(brands, moof) + 8);

      std::size_t const at = out.size();
      out.resize(at + moof_size(brands, moof));
      memory_writer writer(out.data() + at, out.size() - at);
      moof_write(brands, moof, writer);
      ASSERT_EQ(writer.pos_, out.size() - at);
      // Big-endian 32-bit size followed by the type.
      uint8_t const mdat_head[8] = {uint8_t(mdat_size >> 24), uint8_t(mdat_size >> 16),
                                    uint8_t(mdat_size >> 8), uint8_t(mdat_size), 'm', 'd', 'a', 't'};
      out.insert(out.end(), mdat_head, mdat_head + 8);
      for (std::size_t i = first; i != last; ++i) {
        // Each sample's bytes are copied from the input at the absolute offset its chunk gave.
        auto const* bytes = file.data() + tracks[t][i].offset;
        out.insert(out.end(), bytes, bytes + tracks[t][i].size);
      }
      first = last;
    }
  }

  std::string const output = dir.file("fragmented.mp4");
  write_file(output, out);
  // Packet hashes rather than framemd5, since timestamps can differ from the progressive input.
  EXPECT_EQ(packet_hashes(output), packet_hashes(input));
  char const fields[] = "codec_name,width,height,channels,sample_rate,time_base";
  EXPECT_EQ(ffprobe_sections(output, "stream", fields), ffprobe_sections(input, "stream", fields));
  // The fragmented file must also decode end to end with GStreamer.
  command_result_t const gst = gstreamer_decode_h264(output);
  EXPECT_EQ(gst.status, 0) << gst.output;
  if (auto const mp4box = mp4box_check(output)) {
    EXPECT_EQ(mp4box->status, 0) << mp4box->output;
    // mp4box.js must report the file as fragmented.
    EXPECT_NE(mp4box->output.find("\"fragmented\":true"), std::string::npos) << mp4box->output;
  }
}
