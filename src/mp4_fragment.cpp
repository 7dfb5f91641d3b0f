/*
 * Builds and writes one media fragment (moof plus mdat) for a single track, and that track's init
 * segment. create_chunk splits the samples into runs that share a sample description and gives
 * each run a traf through add_samples. add_samples builds the truns and any tfxd, senc and subs
 * boxes, and moves the bytes of self-contained runs into the chunk's mdat. write_chunk then sets
 * each trun's data offset once the moof size is known, and writes emsg, sidx, prft, the moof with
 * the mdat header, and finally the payload. The ftyp brands (ccff, isml, iso6) switch the optional
 * parts on.
 */
#include "mp4_fragment.hpp"

#include "mp4_error.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_sample_entry.hpp"
#include "xfrm_util.hpp"

namespace orvex {

namespace {

constexpr uint32_t TRUN_FLAGS = TRUN_DATA_OFFSET | TRUN_SAMPLE_DURATION | TRUN_SAMPLE_SIZE |
                                TRUN_SAMPLE_FLAGS;  // 0x701

// Truns are version 1 only when the ccff brand is present.
int32_t trun_version(ftyp_t const& mp4_writer) { return has_brand(mp4_writer, fourcc("ccff")) ? 1 : 0; }

// Only these five scheme types lead to a senc box; any other scheme type gets none.
bool encrypts_samples(uint32_t scheme_type) {
  switch (scheme_type) {
    case fourcc("cbc1"):
    case fourcc("cbcs"):
    case fourcc("cenc"):
    case fourcc("cens"):
    case fourcc("piff"):
      return true;
    default:
      return false;
  }
}

// A box written into a block of exactly its size.
template <typename Write>
void write_reserved(bucket_writer& writer, uint64_t size, Write write) {
  // The block is reserved at the computed size before anything is written, so each size function
  // and its write function must agree.
  memory_writer out(writer.reserve(size), size);
  write(out);
}

}  // namespace

chunk_t::chunk_t() : mdat_(buckets_create()) {}

void add_samples_self(traf_t& traf, fragment_samples_t::const_iterator first,
                      fragment_samples_t::const_iterator last, fragment_samples_t const&,
                      ftyp_t const& mp4_writer) {
  // Precondition: this traf's sample bytes belong in this chunk's mdat, not at an external base
  // offset.
  ORVEX_CHECK(!(traf.tfhd_.flags_ & TFHD_BASE_DATA_OFFSET));
  trun_t trun(trun_version(mp4_writer), TRUN_FLAGS);
  trun.entries_.reserve(static_cast<std::size_t>(last - first));
  for (; first != last; ++first) {
    trun.append(first->duration_, first->size_, first->flags_, first->cto_);
  }
  traf.truns_.push_back(std::move(trun));
}

void add_samples(traf_t& traf, trak_t const& trak, fragment_samples_t samples,
                 ftyp_t const& mp4_writer, bucket_writer& mdat) {
  // The decode time is set even when no samples follow.
  traf.base_media_decode_time_ = samples.get_base_media_decode_time();
  if (!samples.empty()) {
    if (traf.tfhd_.flags_ & TFHD_BASE_DATA_OFFSET) {
      // External data: one trun per contiguous stretch, offsets from the
      // first sample's position.
      traf.tfhd_.base_data_offset_ = samples.begin()->pos_;
      bool have_expected = false;
      uint64_t expected = 0;
      for (sample_t const& s : samples) {
        if (!have_expected || s.pos_ != expected) {
          trun_t& trun = traf.truns_.emplace_back(trun_version(mp4_writer), TRUN_FLAGS);
          // The offset is taken relative to the base and truncated to 32 bits.
          trun.data_offset_ =
              static_cast<int32_t>(static_cast<uint32_t>(s.pos_ - traf.tfhd_.base_data_offset_));
        }
        traf.truns_.back().append(s.duration_, s.size_, s.flags_, s.cto_);
        have_expected = true;
        expected = s.pos_ + s.size_;
      }
    } else {
      add_samples_self(traf, samples.begin(), samples.end(), samples, mp4_writer);
    }
  }
  // The tfxd takes its duration from the truns, so it must follow their construction.
  if (has_brand(mp4_writer, fourcc("isml"))) {
    traf.tfxd_.absolute_time_ = traf.base_media_decode_time_;
    traf.tfxd_.duration_ = get_traf_duration(traf);
    traf.has_tfxd_ = true;
  }
  traf_update(traf);
  // A traf flagged duration-is-empty gets no mdat bytes, no senc and no subs.
  if (traf.tfhd_.flags_ & TFHD_DURATION_IS_EMPTY) return;

  if (!(traf.tfhd_.flags_ & TFHD_BASE_DATA_OFFSET)) {
    // Sample bytes are appended in traf order, the same order in which write_chunk assigns data
    // offsets.
    mdat.append(std::exchange(samples.data_, buckets_create()));
  }
  sample_entry_t const& entry = get_sample_entry(trak, traf.tfhd_.sample_description_index_);
  // A senc is written only when there is auxiliary data, the sample entry has a protection scheme,
  // and its first scheme encrypts samples.
  if (buckets_size(samples.aux_data_.get()) != 0 && !entry.protection_schemes_.empty() &&
      encrypts_samples(entry.protection_schemes_.front().schm_.scheme_type_)) {
    traf.senc_ = xfrm_aux_to_senc(entry.protection_schemes_.front(), samples.begin(),
                                  samples.end(), samples.aux_data_.get());
  }
  if (samples.has_subsamples()) traf.subs_ = build_subs(samples.begin(), samples.end());
}

chunk_t create_chunk(ftyp_t const& mp4_writer, trak_t const& trak, fragment_samples_t samples) {
  for (emsg_t const& emsg : samples.emsgs_) {
    // Every emsg must use the media timescale, or the check fails with status 500.
    ORVEX_CHECK(emsg.timescale_ == trak.mdia_.mdhd_.timescale_);
  }
  chunk_t chunk;
  // Without the iso6 brand, styp, prft and emsg boxes are dropped from the chunk.
  if (has_brand(mp4_writer, fourcc("iso6"))) {
    chunk.styp_ = std::move(samples.styp_);
    chunk.prfts_ = std::move(samples.prfts_);
    chunk.emsgs_ = std::move(samples.emsgs_);
  }
  bucket_writer mdat(chunk.mdat_.get(), 0);
  uint32_t const track_id = trak.tkhd_.track_id_;
  // With no samples, one traf with description index 1 is still added, so the moof is never
  // without one.
  if (samples.empty()) {
    traf_t& traf = chunk.moof_.add_traf(track_id, 1);
    add_samples(traf, trak, std::move(samples), mp4_writer, mdat);
    return chunk;
  }
  bool const trick_play =
      has_brand(mp4_writer, fourcc("ccff")) && trak.mdia_.hdlr_.handler_type_ == fourcc("vide");
  while (!samples.empty()) {
    // Each pass splits off the leading run of samples that share a sample description; a change of
    // description starts a new traf.
    fragment_samples_t run = samples.split(samples.sample_description_run_end());
    uint32_t const index = run.begin()->sample_description_index_;
    traf_t& traf = chunk.moof_.add_traf(track_id, index);
    // A run that is not self-contained points at its bytes through a base data offset. A
    // self-contained run is only marked default-base-is-moof under iso6.
    if (!is_self_contained(trak, index)) {
      traf.tfhd_.flags_ |= TFHD_BASE_DATA_OFFSET;
    } else if (has_brand(mp4_writer, fourcc("iso6"))) {
      traf.tfhd_.flags_ |= TFHD_DEFAULT_BASE_IS_MOOF;
    }
    if (trick_play) {
      // One trik byte is added per sample, with a different value for sync and non-sync samples.
      for (sample_t const& s : run) traf.trik_.push_back(s.is_sync_sample() ? 0x41 : 0x00);
    }
    add_samples(traf, trak, std::move(run), mp4_writer, mdat);
  }
  return chunk;
}

void write_chunk(chunk_t chunk, ftyp_t const& mp4_writer, bucket_writer& writer) {
  uint64_t const start = writer.bytes_written();
  moof_t& moof = chunk.moof_;
  uint64_t const moof_bytes = moof_size(mp4_writer, moof);
  uint64_t const payload = buckets_size(chunk.mdat_.get());
  // A 64-bit mdat header is used once the payload plus 8 bytes exceeds 32 bits: a payload of
  // 0xFFFFFFF8 gives 0x100000000, so a 16-byte header.
  uint64_t const header = payload + 8 > 0xFFFFFFFF ? 16 : 8;

  // Data offsets count from the moof's first byte; only self-contained
  // runs have their bytes in this mdat.
  uint32_t offset = static_cast<uint32_t>(moof_bytes + header);
  for (auto& traf : moof.trafs_) {
    if (traf->tfhd_.flags_ & TFHD_BASE_DATA_OFFSET) continue;
    for (trun_t& trun : traf->truns_) {
      trun.data_offset_ = static_cast<int32_t>(offset);
      offset += get_trun_data_size(trun);
    }
  }

  if (!chunk.emsgs_.empty()) {
    ORVEX_CHECK(moof.trafs_.size() >= 1);
    // Events are timed against the first traf's decode time, and events earlier than that time are
    // left out.
    uint64_t const base = moof.trafs_.front()->base_media_decode_time_;
    for (emsg_t const& emsg : chunk.emsgs_) {
      if (emsg.presentation_time_ < base) continue;
      write_reserved(writer, emsg_size(emsg, 0), [&](memory_writer& out) { emsg_write0(emsg, out, base); });
    }
  }
  if (chunk.sidx_) {
    write_reserved(writer, sidx_size(*chunk.sidx_), [&](memory_writer& out) { sidx_write(*chunk.sidx_, out); });
  }
  for (prft_t const& prft : chunk.prfts_) {
    write_reserved(writer, prft_size(prft), [&](memory_writer& out) { prft_write(prft, out); });
  }
  // The moof and the mdat header share one block, so the header directly follows the moof, as the
  // offsets above require.
  write_reserved(writer, moof_bytes + header, [&](memory_writer& out) {
    moof_write(mp4_writer, moof, out);
    if (header == 8) {
      out.write_u32(static_cast<uint32_t>(payload + 8));
      out.write_u32(fourcc("mdat"));
    } else {
      // A size of 1 signals that the 64-bit size follows the type.
      out.write_u32(1);
      out.write_u32(fourcc("mdat"));
      out.write_u64(payload + 16);
    }
  });
  writer.append(std::move(chunk.mdat_));
  // The chunk's total bytes, including the emsg, sidx and prft boxes, must stay under 2^31, or the
  // write fails with 415.
  if (writer.bytes_written() - start >= 0x80000000) {
    throw exception(ORVEX_415, "Media fragment is too large.");
  }
}

// trak is taken by value, so zeroing its durations does not touch the caller's copy.
void write_init_segment(ftyp_t const& mp4_writer, bucket_writer& writer, trak_t trak,
                        uint64_t fragment_duration) {
  write_reserved(writer, ftyp_size(mp4_writer, true),
                 [&](memory_writer& out) { ftyp_write(mp4_writer, out, true); });
  moov_t moov(0);
  moov.mvhd_.timescale_ = trak.mdia_.mdhd_.timescale_;
  moov.mvhd_.duration_ = 0;
  // The next track id is one past the only track written.
  moov.mvhd_.next_track_id_ = trak.tkhd_.track_id_ + 1;
  moov.mvex_.fragment_duration_ = fragment_duration;
  trak.tkhd_.duration_ = 0;
  trak.mdia_.mdhd_.duration_ = 0;
  // One trex is added for the single track, so the moov's mvex names the track that the fragments
  // will refer to.
  moov.mvex_.trex_.emplace_back(trak.tkhd_.track_id_);
  moov.traks_.push_back(std::move(trak));
  write_reserved(writer, moov_size(mp4_writer, moov),
                 [&](memory_writer& out) { moov_write(mp4_writer, moov, out); });
}

}  // namespace orvex
