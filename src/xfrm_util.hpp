// In-memory rewrites of tracks and samples.
#pragma once

#include "mp4_io.hpp"
#include "output_bucket.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <memory>
#include <vector>

struct mp4_process_context_t;
struct orvex_aes_decoder;

namespace orvex {

struct fragment_samples_t;
struct sample_entry_t;
struct sample_t;
struct trak_t;

// Turns a 'priv' or 'text' track carrying SCTE-35 as 'mp4s' or 'dfxp'
// entries into a timed-metadata track ('meta', 'metx' entries naming the
// SCTE-35 XML namespaces). Samples are not touched.
void xfrm_fourcc_c35x_to_metx(trak_t& trak);

// ---- subsample layout per codec (xfrm_util_subsamples.cpp) ----

// Cuts the samples of one sample description into their codec units (NAL
// units, OBUs, VP9 frames) for sub-sample encryption. A splitter keeps its
// parser state from sample to sample, so that parameter sets met in one
// sample serve the next.
struct create_subs_t {
  explicit create_subs_t(buckets_t* buckets) : buckets_(buckets) {}
  create_subs_t(create_subs_t const&) = delete;
  create_subs_t& operator=(create_subs_t const&) = delete;
  virtual ~create_subs_t() = default;

  // The units of one sample's bytes.
  virtual std::vector<subs_t::subsample_t> operator()(uint8_t const* first, std::size_t size) = 0;
  // Takes the sample's bytes off the front of buckets_ and cuts them.
  std::vector<subs_t::subsample_t> operator()(sample_t const& sample);

  buckets_t* buckets_;  // not owned
};

// The splitter for a sample description ('av01'; 'avc1', 'avc3', 'dva1',
// 'dvav'; 'dvh1', 'dvhe', 'hev1', 'hvc1'; 'vp09', by the unprotected
// format), or none for other formats.
std::unique_ptr<create_subs_t> make_create_subs(buckets_t* buckets, sample_entry_t const& entry);

// Gives every sample of the fragment whose description has a splitter its
// subsample list; the others keep theirs.
void create_subsamples(fragment_samples_t& fragment, trak_t const& trak);

// ---- selection, trimming and description merging (xfrm_util_select.cpp) ----

struct sample_table_t;

// Positions (first, last) into a fragment's sample list, last exclusive.
using sample_selection_t = std::pair<std::size_t, std::size_t>;

// The samples of the span, widened to start on a sync sample and to end
// just before one; logs when the span does not start on a sync sample.
sample_selection_t select_timespan_samples(mp4_process_context_t& context, sample_table_t const& table,
                                           time_range_t timespan);
// Leaves exactly the selected samples, with their bytes.
void trim_fragment_samples(fragment_samples_t& fragment_samples, sample_selection_t selection);
// The line of a selection that does not start on a sync sample.
void log_no_sync_start(mp4_process_context_t& context, sample_table_t const& table, std::size_t start);
// "hh:mm:ss.uuuuuu(time/timescale)", or an ISO 8601 date for wall-clock times.
std::string format_time(uint64_t time, uint32_t timescale);
// Rebuilds the track's sample descriptions (one self-contained data
// reference, compatible entries merged); entry k is the new index of old
// description k + 1.
std::vector<uint32_t> merge_sample_descriptions(trak_t& trak);
// One entry per sample of [first, last), numbered from 1.
subs_t build_subs(std::vector<sample_t>::const_iterator first, std::vector<sample_t>::const_iterator last);
// Cuts every sample of a subtitle track at the split times (ascending, in
// the track's timescale) that fall inside it; each piece carries the whole
// sample's bytes (a WebVTT sample rewritten first so that its cues keep
// their identity). Descriptions are merged once something was cut.
sample_table_t xfrm_splice_subtitle(sample_table_t&& table, std::vector<uint64_t> const& split_times);
// The sample's subsample list (empty without one); the sample keeps none.
std::vector<subs_t::subsample_t> take_subsamples(sample_t& sample);

}  // namespace orvex

// ---- Common Encryption auxiliary entries and decryption (xfrm_util_cenc.cpp) ----

struct mp4_process_context_t;
struct output_options_t;

namespace orvex {

// Writes one auxiliary entry per sample into the fragment's (empty)
// auxiliary list, from the IV counter (advanced per sample) and, for the
// formats that encrypt by sub-sample, the sample's codec units. A fragment
// whose first description is not protected gets nothing.
void create_aux_info(trak_t const& trak, fragment_samples_t& fragment_samples, uint128_t& iv,
                     output_options_t const& options);

// The sample-encryption record of the samples [first, last), whose entries
// lie back to back in aux_data.
senc_t xfrm_aux_to_senc(sinf_t const& sinf, std::vector<sample_t>::const_iterator first,
                        std::vector<sample_t>::const_iterator last, buckets_t* aux_data);

// What one protected description gets on its first run: the decoder (null
// without a key) and the scheme's defaults. Every later run of it is
// treated alike; the description itself turns clear only once the whole
// fragment is done (xfrm_decrypt), so a run met after a decrypted one still
// sees its protection. Keyed by sample description index.
struct xfrm_decrypt_plan_t {
  std::shared_ptr<orvex_aes_decoder> decoder_;
  sinf_t sinf_;
  tenc_t tenc_;
};
using xfrm_decrypt_plans_t = std::map<uint32_t, xfrm_decrypt_plan_t>;

// One run of a Common Encryption scheme ('cenc', 'cens', 'cbc1', 'cbcs',
// 'piff'): checks the scheme's rules, asks for a decoder once per
// description and, with one, replaces the run's bytes by transform buckets.
void xfrm_decrypt_cenc(mp4_process_context_t& context, trak_t const& trak, fragment_samples_t& run,
                       xfrm_decrypt_plans_t& plans);
// One run of 'adkm' samples, decrypted at once with the CBC decoder of the
// all-zero key identifier.
void xfrm_decrypt_adkm(mp4_process_context_t& context, trak_t const& trak, fragment_samples_t& run,
                       xfrm_decrypt_plans_t& plans);

// Decrypts every run of protected samples for which the context's decoder
// callback gives a decoder; those descriptions become clear. Runs without a
// decoder stay encrypted and keep their protected description.
void xfrm_decrypt(mp4_process_context_t& context, fragment_samples_t& fragment_samples,
                  trak_t& trak);
// The same, for a caller that knows whether any of the track's descriptions
// is protected (a stream's later chunks: the descriptions are not walked
// again for each).
void xfrm_decrypt(mp4_process_context_t& context, fragment_samples_t& fragment_samples,
                  trak_t& trak, bool any_protected);

}  // namespace orvex
