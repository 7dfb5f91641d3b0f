/*
 * Rewrites a WebVTT sample so that each cue box gains a source identifier taken from a hash of its
 * content, and other boxes stay references into the original sample. vttc_t gathers a cue's text
 * boxes and identifier. vtt_sample_rewrite builds a new bucket list box by box and hands it back
 * in place of the sample.
 */
#include "vtt_util.hpp"

#include "bucket_writer.hpp"
#include "mp4_box_iterator.hpp"
#include "mp4_error.hpp"
#include "mp4_hash.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_writer.hpp"

namespace orvex {

vttc_t::vttc_t(vttc_i const& vttc) {
  // A cue must have its payload box. The identifier box, when present, must hold exactly 4 bytes.
  ORVEX_CHECK(vttc.payl_ != vttc.end());
  payload_ = boxstring_i(*vttc.payl_).get_text();
  if (vttc.iden_ != vttc.end()) id_ = boxstring_i(*vttc.iden_).get_text();
  if (vttc.sttg_ != vttc.end()) settings_ = boxstring_i(*vttc.sttg_).get_text();
  if (vttc.vsid_ != vttc.end()) {
    box_reader::box_t const vsid = *vttc.vsid_;
    ORVEX_CHECK(vsid.get_payload_size() == 4);
    source_id_ = read_32(vsid.get_payload_data());
  }
}

void vtt_sample_rewrite(buckets_ptr_t& sample) {
  uint64_t const size = buckets_size(sample.get());
  uint8_t const* const data = buckets_flatten(sample.get());
  buckets_ptr_t rewritten = buckets_create();
  {
    bucket_writer writer(rewritten.get(), 4096);
    // A null flattened pointer gives an empty walk, which leaves the new list empty too.
    box_reader boxes(data, data ? size : 0);
    for (box_reader::const_iterator it = boxes.begin(); it != boxes.end(); ++it) {
      box_reader::box_t const box = *it;
      uint64_t const offset = static_cast<uint64_t>(box.data_ - data);
      // Boxes too short for a type, and every box that is not a cue, are copied as byte ranges of
      // the old sample.
      if (box.size_ < 8 || box_type(box) != fourcc("vttc")) {
        writer.write(sample.get(), offset, box.size_);
        continue;
      }
      // Children are counted first, so a cue time box or a wrong number of payload boxes is
      // refused before anything is built.
      uint32_t payl_count = 0;
      bool has_vsid = false;
      box_reader children(box);
      for (box_reader::box_t child : children) {
        switch (box_type(child)) {
          case fourcc("payl"): ++payl_count; break;
          case fourcc("vsid"): has_vsid = true; break;
          case fourcc("ctim"): throw exception(ORVEX_500, "Unsupported CueTimeBox (ctim)");
        }
      }
      if (payl_count != 1) throw exception(ORVEX_500, "Need exactly one CuePayloadBox");
      // A cue that already has an identifier is copied unchanged.
      if (has_vsid) {
        writer.write(sample.get(), offset, box.size_);
        continue;
      }
      vttc_t cue{vttc_i(box)};
      fnv1a_32 hash;
      // Payload and then settings are hashed, so the same text with different settings gets a
      // different identifier.
      hash.update(cue.payload_);
      hash.update(cue.settings_);
      cue.source_id_ = hash.value_;  // a hash of 0 writes no identifier box
      uint64_t const cue_size = vttc_size(cue);
      memory_writer cue_writer(writer.reserve(cue_size), cue_size);
      vttc_write(cue, cue_writer);
    }
  }
  sample = std::move(rewritten);
}

}  // namespace orvex
