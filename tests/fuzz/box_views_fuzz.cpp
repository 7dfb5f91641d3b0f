// libFuzzer harness over the read-only box views: every box of the input is
// walked, every view the bytes allow is built, and every table is read to its
// end. Library errors (orvex::exception) are the expected answer to bad
// input; a crash, a sanitizer report, a hang or a huge allocation is a fault.
#include "fuzz_support.hpp"
#include "mp4_error.hpp"
#include "mp4_stbl_iterator.hpp"
#include "output_bucket.hpp"

#include <cstddef>
#include <cstdint>

using namespace orvex;

namespace {

// Deep enough for any real file; keeps hostile nesting off the stack limit.
constexpr int max_depth = 24;

// Each value read is added here, so the reads can't be dropped as unused; the unsigned sum wraps
// harmlessly.
volatile uint64_t sink;

using orvex_fuzz::guarded;

// Declared ahead because the stbl and trak views walk nested boxes again.
void walk(box_reader reader, int depth);

// The entries are read raw first, then through samples_time_t, whose forward steps, backward steps
// and time search are each guarded.
void use_stts(stts_i const& stts) {
  for (stts_i::const_iterator it = stts.begin(); it != stts.end(); ++it) {
    sink = sink + it.get_count() + it.get_delta();
  }
  // Built outside any guard, so if building it throws, the rest of this function is skipped for
  // the table.
  samples_time_t const times(stts);
  guarded([&] {
    uint64_t steps = 0;
    samples_time_t::const_iterator it = times.begin();
    // Stepping one by one is bounded here so that a long but sound table
    // does not count as a hang; advance_to_time covers the rest.
    for (; !it.at_end() && steps < 100000; ++it, ++steps) {
      // A position inside an entry, never past its count: an empty entry
      // must not stall the walk.
      if (it.stts_sample_index_ >= it.stts_.get_count()) __builtin_trap();
      sink = sink + it.get_duration();
    }
    // The iterator goes back to the start only when fewer than 1000 steps were taken, so a long
    // table costs no second pass.
    for (; steps != 0 && steps < 1000; --steps) --it;
  });
  // These times cover the start, small values, one past 32 bits and the largest time, to push
  // advance_to_time into overflow and past the end.
  for (uint64_t time : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 32,
                        ~uint64_t{0}}) {
    guarded([&] {
      samples_time_t::const_iterator const it = times.begin().advance_to_time(time);
      sink = sink + it.get_sample() + it.get_dts();
      // At the end there is no sample, so its duration is read only when there is one.
      if (!it.at_end()) sink = sink + it.get_duration();
    });
  }
}

void use_stbl(box_t const& box) {
  stbl_i const stbl(box);
  guarded([&] {
    stsd_i const stsd(*stbl.stsd_);
    // At max_depth - 1 the sample entries are viewed, but the check at the top of walk stops their
    // own children.
    walk(stsd.get_entries(), max_depth - 1);
  });
  if (stbl.stts_ != stbl.end()) guarded([&] { use_stts(stts_i(*stbl.stts_)); });
  if (stbl.stsz_ != stbl.end()) {
    guarded([&] {
      stsz_i const stsz(*stbl.stsz_);
      // Capped at a million reads so that a large declared count stays within the run's time.
      for (uint32_t i = 0; i != stsz.size() && i < 1000000; ++i) sink = sink + stsz[i];
    });
  }
  if (stbl.stsc_ != stbl.end()) {
    guarded([&] {
      stsc_i const stsc(*stbl.stsc_);
      for (uint64_t i = 0; i != stsc.size(); ++i) sink = sink + stsc[i].samples_per_chunk_;
    });
  }
  if (stbl.stco_ != stbl.end()) {
    guarded([&] {
      stco_i const stco(*stbl.stco_);
      for (uint32_t i = 0; i != stco.size(); ++i) sink = sink + stco[i];
    });
  }
  if (stbl.subs_ != stbl.end()) guarded([&] { walk(box_reader(*stbl.subs_), max_depth); });
  // Only the construction is exercised; the object is dropped at once.
  guarded([&] { samples_offset_t const offsets(stbl); });
}

void use_subs(box_t const& box) {
  subs_i const subs(box);
  // The iterator moves together with the index, and each entry's records are read over the size it
  // declares.
  subs_i::const_iterator it = subs.begin();
  for (uint32_t i = 0; i != subs.size(); ++i, ++it) {
    sink = sink + it.get_sample_delta() + it.get_subsample_count();
    uint8_t const* first = it.get_records();
    sink = sink + subs_i::get_entries(subs.get_version(), first, first + it.get_size()).size();
  }
}

void use_trak(box_t const& box) {
  trak_i const trak(box);
  guarded([&] {
    tkhd_i const tkhd(*trak.tkhd_);
    sink = sink + tkhd.get_track_id() + tkhd.get_duration() + tkhd.get_width() +
           tkhd.get_height() + tkhd.get_matrix(8) + tkhd.get_layer() + tkhd.get_volume() +
           tkhd.get_alternate_group();
  });
  guarded([&] {
    mdia_i const mdia(*trak.mdia_);
    guarded([&] { sink = sink + hdlr_i(*mdia.hdlr_).get_handler_type(); });
    // Stays 1 when mdhd can't be read, so the edit list is still read with some timescale.
    uint32_t timescale = 1;
    guarded([&] {
      mdhd_i const mdhd(*mdia.mdhd_);
      timescale = mdhd.timescale();
      sink = sink + mdhd.get_duration() + mdhd.get_language().size();
    });
    if (mdia.elng_ != mdia.end()) {
      guarded([&] { sink = sink + elng_i(*mdia.elng_).get_language().size(); });
    }
    if (trak.edts_ != trak.end()) {
      guarded([&] {
        edts_i const edts(*trak.edts_);
        if (edts.elst_ == edts.end()) return;
        elst_i const elst(*edts.elst_);
        for (uint64_t i = 0; i != elst.size(); ++i) sink = sink + elst[i].segment_duration_;
        sink = sink + elst.get_initial_empty_duration(timescale, 600);
      });
    }
    // Built outside its own guard: if it throws, the stbl after it is skipped, but the earlier
    // reads of this track are kept.
    minf_i const minf(*mdia.minf_);
    guarded([&] {
      dinf_i const dinf(*minf.dinf_);
      dref_i const dref(*dinf.dref_);
      sink = sink + dref.size();
      walk(dref.get_entries(), max_depth - 1);
    });
    use_stbl(*minf.stbl_);
  });
}

void use_moov(moov_i const& moov) {
  guarded([&] {
    mvhd_i const mvhd(*moov.mvhd_);
    sink = sink + mvhd.timescale() + mvhd.get_duration();
  });
  for (box_iterator it = moov.trak_; it != moov.end(); it = moov.next(it, fourcc("trak"))) {
    guarded([&] { use_trak(*it); });
  }
  // Looks up track 0 and two low ids, whether or not they exist.
  for (uint32_t id : {0U, 1U, 2U}) {
    guarded([&] { sink = sink + moov.find_trak(id).tkhd_.offset_; });
  }
}

void use_traf(box_t const& box) {
  traf_i const traf(box);
  guarded([&] {
    tfhd_i const tfhd(*traf.tfhd_);
    // Only the fields the flags announce: asking for another is the caller's fault.
    if (tfhd.has(0x02)) sink = sink + tfhd.get_sample_description_index();
    if (tfhd.has(0x08)) sink = sink + tfhd.get_default_sample_duration();
    if (tfhd.has(0x10)) sink = sink + tfhd.get_default_sample_size();
    if (tfhd.has(0x20)) sink = sink + tfhd.get_default_sample_flags();
    if (tfhd.has(0x01)) sink = sink + tfhd.get_base_data_offset();
  });
  for (box_iterator it = traf.trun_; it != traf.end(); it = traf.next(it, fourcc("trun"))) {
    guarded([&] {
      trun_i const trun(*it);
      if (trun.has(0x001)) sink = sink + static_cast<uint32_t>(trun.get_data_offset());
      if (trun.has(0x004)) sink = sink + trun.get_first_sample_flags();
      // With no per-sample field flagged, the loop would read nothing, so it is skipped for any
      // declared count.
      if ((trun.flags_ & 0xF00) == 0) return;
      for (uint32_t i = 0; i != trun.size(); ++i) {
        if (trun.has(0x100)) sink = sink + trun.get_sample_duration(i);
        if (trun.has(0x200)) sink = sink + trun.get_sample_size(i);
        if (trun.has(0x400)) sink = sink + trun.get_sample_flags(i);
        if (trun.has(0x800)) {
          sink = sink + static_cast<uint32_t>(trun.get_sample_composition_time_offset(i));
        }
      }
    });
  }
  if (traf.tfxd_ != traf.end()) {
    guarded([&] {
      tfxd_i const tfxd(*traf.tfxd_);
      sink = sink + tfxd.get_absolute_time() + tfxd.get_duration();
    });
  }
  if (traf.subs_ != traf.end()) guarded([&] { use_subs(*traf.subs_); });
}

void use_tfra(box_t const& box) {
  tfra_i const tfra(box);
  for (tfra_i::const_iterator it = tfra.begin(); it != tfra.end(); ++it) {
    tfra_i::entry_t const entry = *it;
    sink = sink + entry.time_ + entry.moof_offset_ + entry.traf_number_ + entry.trun_number_ +
           entry.sample_number_;
  }
  // The lower bound is sought before, inside and past any entry times.
  for (uint64_t time : {uint64_t{0}, uint64_t{1000}, ~uint64_t{0}}) {
    sink = sink + tfra_lower_bound(tfra.begin(), tfra.end(), time).index_;
  }
}

void use_sidx(sidx_i const& sidx) {
  sink = sink + sidx.get_reference_id() + sidx.get_timescale() +
         sidx.get_earliest_presentation_time() + sidx.get_first_offset();
  sidx_i::const_iterator it = sidx.begin();
  // Walks to the end and then back to the start, so both the increment and the decrement are run.
  for (; it != sidx.end(); ++it) sink = sink + (*it).time_ + it.offset_;
  while (it != sidx.begin()) --it;
}

void use_emsg(emsg_i const& emsg) {
  sink = sink + emsg.get_scheme_id_uri().size() + emsg.get_value().size() +
         emsg.get_timescale() + emsg.get_event_duration() + emsg.get_id() +
         emsg.get_message_data().size();
  // Version 0 carries a time delta and other versions an absolute time; only the matching getter
  // is called.
  if (emsg.get_version() == 0) {
    sink = sink + emsg.get_presentation_time_delta();
  } else {
    sink = sink + emsg.get_presentation_time();
  }
}

void use_prft(prft_i const& prft) {
  sink = sink + prft.get_reference_track_id() + prft.get_ntp_timestamp() + prft.get_media_time();
}

void use_ftyp(ftyp_i const& ftyp) {
  sink = sink + ftyp.get_major_brand() + ftyp.get_minor_version();
  for (uint64_t i = 0; i != ftyp.get_compatible_brand_count(); ++i) {
    sink = sink + ftyp.get_compatible_brand(i);
  }
}

// The view of one box by its type; fragments get their movie's defaults
// through get_moof_duration against every movie box met before.
void use_box(box_t const& box, uint8_t const* whole, uint64_t whole_size) {
  // Types without a case are still walked for children by walk but get no view here.
  switch (box_type(box)) {
    case fourcc("ftyp"):
    case fourcc("styp"): use_ftyp(ftyp_i(box)); break;
    case fourcc("moov"): {
      moov_i const moov(box);
      use_moov(moov);
      // Every fragment of the whole input against this movie.
      box_reader const top(whole, whole_size);
      // Fragments are found among the top-level boxes of the whole input, not only this box's
      // siblings, and are asked for tracks 1 and 2.
      guarded([&] {
        for (box_iterator it = top.begin(); it != top.end(); ++it) {
          if (box_type(*it) != fourcc("moof")) continue;
          moof_i const moof(*it);
          for (uint32_t id : {1U, 2U}) sink = sink + get_moof_duration(moov, moof, id);
        }
      });
      break;
    }
    case fourcc("trak"): use_trak(box); break;
    case fourcc("stbl"): use_stbl(box); break;
    case fourcc("stts"): use_stts(stts_i(box)); break;
    case fourcc("subs"): use_subs(box); break;
    case fourcc("mvex"): {
      mvex_i const mvex(box);
      for (box_iterator it = mvex.trex_; it != mvex.end(); it = mvex.next(it, fourcc("trex"))) {
        guarded([&] {
          trex_i const trex(*it);
          sink = sink + trex.get_default_sample_duration() + trex.get_default_sample_size() +
                 trex.get_default_sample_flags() + trex.get_default_sample_description_index();
        });
      }
      break;
    }
    case fourcc("moof"): {
      moof_i const moof(box);
      for (box_iterator it = moof.traf_; it != moof.end(); it = moof.next(it, fourcc("traf"))) {
        guarded([&] { use_traf(*it); });
      }
      break;
    }
    case fourcc("traf"): use_traf(box); break;
    case fourcc("mfra"): {
      mfra_i const mfra(box);
      for (box_iterator it = mfra.tfra_; it != mfra.end(); it = mfra.next(it, fourcc("tfra"))) {
        guarded([&] { use_tfra(*it); });
      }
      guarded([&] { sink = sink + mfra.find_tfra(1).offset_; });
      break;
    }
    case fourcc("tfra"): use_tfra(box); break;
    case fourcc("sidx"): use_sidx(sidx_i(box)); break;
    case fourcc("emsg"): use_emsg(emsg_i(box)); break;
    case fourcc("prft"): use_prft(prft_i(box)); break;
    case fourcc("tref"): {
      tref_i const tref(box);
      for (box_iterator it = tref.begin(); it != tref.end(); ++it) {
        lyra_i const lyra(*it);
        for (uint64_t i = 0; i != lyra.size(); ++i) sink = sink + lyra[i];
      }
      break;
    }
    case fourcc("udta"): {
      udta_i const udta(box);
      if (udta.cprt_ != udta.end()) {
        guarded([&] {
          cprt_i const cprt(*udta.cprt_);
          sink = sink + cprt.get_language().size() + cprt.get_notice().size();
        });
      }
      if (udta.kind_ != udta.end()) {
        guarded([&] { sink = sink + kind_i(*udta.kind_).get_value().first.size(); });
      }
      break;
    }
    // Each of these text boxes is read as a single string.
    case fourcc("vttC"):
    case fourcc("vtta"):
    case fourcc("sttg"):
    case fourcc("iden"):
    case fourcc("payl"):
    case fourcc("vlab"):
    case fourcc("ctim"): sink = sink + boxstring_i(box).get_text().size(); break;
  }
}

// The bucket-list forms, over a copy of the box in two buckets.
void use_box_in_buckets(box_t const& box) {
  // Only the types with a bucket-list view go on; all others return before any copy is made.
  uint32_t const type = box_type(box);
  switch (type) {
    case fourcc("ftyp"):
    case fourcc("moov"):
    case fourcc("moof"):
    case fourcc("mfra"):
    case fourcc("sidx"):
    case fourcc("emsg"):
    case fourcc("prft"): break;
    default: return;
  }
  buckets_ptr_t const list = buckets_create();
  // The split puts half the bytes in each bucket, so every read has to cross the seam: a 9-byte
  // box becomes 4 and 5 bytes.
  uint64_t const half = box.size_ / 2;
  list->head_->insert_before(bucket_heap_create(box.data_, half).release());
  list->head_->insert_before(bucket_heap_create(box.data_ + half, box.size_ - half).release());
  switch (type) {
    case fourcc("ftyp"): use_ftyp(ftyp_i(list.get())); break;
    case fourcc("moov"): use_moov(moov_i(list.get())); break;
    case fourcc("moof"): sink = sink + moof_i(list.get()).mfhd_.offset_; break;
    case fourcc("mfra"): sink = sink + mfra_i(list.get()).mfro_.offset_; break;
    case fourcc("sidx"): use_sidx(sidx_i(list.get())); break;
    case fourcc("emsg"): use_emsg(emsg_i(list.get())); break;
    case fourcc("prft"): use_prft(prft_i(list.get())); break;
  }
}

// The whole input, set before each walk, so that a moov found at any depth can reach the top-level
// moof boxes.
uint8_t const* g_data;
uint64_t g_size;

// Every box, its views, and its payload read as boxes in turn.
void walk(box_reader reader, int depth) {
  // The depth limit bounds the recursion however deeply the boxes nest.
  if (depth >= max_depth) return;
  // The outer guard ends this level at the first box that can't be iterated; the inner guards keep
  // one box's failure from stopping its view, its bucket form or its children.
  guarded([&] {
    for (box_iterator it = reader.begin(); it != reader.end(); ++it) {
      box_t const box = *it;
      guarded([&] { use_box(box, g_data, g_size); });
      guarded([&] { use_box_in_buckets(box); });
      guarded([&] { walk(box_reader(box), depth + 1); });
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  g_data = data;
  g_size = size;
  // A walk starts at depth 0, so the whole input is read as top-level boxes.
  walk(box_reader(data, size), 0);
  // The whole input as one box in a bucket list, whatever its size field says.
  if (size >= 8) guarded([&] { use_box_in_buckets(box_t{data, size}); });
  return 0;
}
