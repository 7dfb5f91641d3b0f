// Common Encryption: the auxiliary entries of a fragment, the
// sample-encryption record made from them, and the decryption of the
// protected runs of loaded samples.
#include "xfrm_util.hpp"

#include "bucket_writer.hpp"
#include "bucket_xfrm.hpp"
#include "mp4_aes_openssl.hpp"
#include "mp4_error.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_memory_writer.hpp"
#include "mp4_options.hpp"
#include "mp4_piff.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_entry.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace orvex {
namespace {

constexpr uint32_t FOURCC_adkm = fourcc("adkm");
constexpr uint32_t FOURCC_cbc1 = fourcc("cbc1");
constexpr uint32_t FOURCC_cbcs = fourcc("cbcs");
constexpr uint32_t FOURCC_cenc = fourcc("cenc");
constexpr uint32_t FOURCC_cens = fourcc("cens");
constexpr uint32_t FOURCC_piff = fourcc("piff");

// Bit of a unit's codec_specific_parameters_ that marks a slice or tile unit with data to protect;
// units without it stay wholly clear, except for AVC/HEVC under 'piff'.
constexpr uint32_t slice_unit_flag = 0x20000000;

// The AVC and HEVC family formats, Dolby Vision ones included, whose units add_unit treats as
// carrying a nal_length-byte prefix.
bool is_avc_or_hevc(uint32_t format) {
  switch (format) {
    case fourcc("avc1"): case fourcc("avc3"): case fourcc("dva1"): case fourcc("dvav"):
    case fourcc("hvc1"): case fourcc("hev1"): case fourcc("dvh1"): case fourcc("dvhe"):
      return true;
  }
  return false;
}

// Formats whose auxiliary entries list sub-sample ranges; for every other format create_aux_info
// writes IV-only entries.
bool uses_subsamples(uint32_t format) {
  return is_avc_or_hevc(format) || format == fourcc("av01") || format == fourcc("vp09");
}

// Parses the scheme information box and requires a 'tenc' in it; a sinf without one fails the
// check under the caller's function name.
tenc_t read_tenc(sinf_t const& sinf, char const* function) {
  schi_i const schi(sinf.schi_.data(), sinf.schi_.size());
  ORVEX_CHECK_IN(schi.tenc_ != schi.end(), function);
  return tenc_t(tenc_i(*schi.tenc_));
}

// The ranges of one codec unit of n bytes whose slice data starts t bits in.
void add_unit(cenc_sample_auxiliary_data_format_t& entry, uint32_t format, uint32_t scheme,
              uint32_t nal_length, subs_t::subsample_t const& subsample) {
  // Each unit adds one (clear, protected) range pair, or two for av01 with a tail. header is the
  // slice data offset rounded up to whole bytes, e.g. an offset of 19 bits gives (19 + 7) >> 3 = 3
  // bytes.
  char const* const function = "orvex::create_aux_info";
  uint32_t const n = subsample.size_;
  bool const slice = (subsample.codec_specific_parameters_ & slice_unit_flag) != 0;
  uint64_t const header = (uint64_t{subsample.slice_data_offset_} + 7) >> 3;
  if (is_avc_or_hevc(format)) {
    // Under 'piff' only the length prefix and the one byte after it stay clear, and the rest of
    // every unit is protected, slice or not; n must hold at least those bytes.
    if (scheme == FOURCC_piff) {
      ORVEX_CHECK_IN(n >= nal_length + 1, function);
      entry.add_subsample(nal_length + 1, n - nal_length - 1);
      return;
    }
    if (!slice) {
      entry.add_subsample(n, 0);
      return;
    }
    // A slice unit must report a non-zero slice data offset.
    ORVEX_CHECK_IN(subsample.slice_data_offset_, function);
    uint64_t clear = nal_length + header;
    ORVEX_CHECK_IN(clear <= n && "slice header beyond the unit", function);
    // cbc1 moves the remainder into the clear part so that the protected part is whole 16-byte
    // blocks, e.g. n = 100, nal_length 4, header 3: clear 7 + 93 % 16 = 20, protected 80.
    if (scheme == FOURCC_cbc1) clear += (n - clear) % 16;
    entry.add_subsample(static_cast<uint32_t>(clear), static_cast<uint32_t>(n - clear));
    return;
  }
  if (format == fourcc("vp09")) {
    ORVEX_CHECK_IN(subsample.slice_data_offset_, function);
    ORVEX_CHECK_IN(header <= n && "frame header beyond the unit", function);
    // VP9 frames take the same rounding under every scheme: the bytes after the frame header that
    // do not fill a 16-byte block stay clear at the front.
    uint64_t const clear = header + (n - header) % 16;
    entry.add_subsample(static_cast<uint32_t>(clear), static_cast<uint32_t>(n - clear));
    return;
  }
  // av01
  if (!slice) {
    entry.add_subsample(n, 0);
    return;
  }
  ORVEX_CHECK_IN(subsample.slice_data_offset_, function);
  ORVEX_CHECK_IN(header <= n && "tile data beyond the unit", function);
  uint64_t clear = header;
  // Under cenc/cens, AV1 puts the odd bytes before the tile data. Under cbc1/cbcs the protected
  // part is cut down to whole blocks, and the leftover bytes follow as a trailing clear range,
  // e.g. n = 40, header 5: protected 32, rest 3.
  if (scheme == FOURCC_cenc || scheme == FOURCC_cens) clear += (n - clear) % 16;
  uint64_t protected_bytes = n - clear;
  if (scheme == FOURCC_cbc1 || scheme == FOURCC_cbcs) protected_bytes &= ~uint64_t{15};
  entry.add_subsample(static_cast<uint32_t>(clear), static_cast<uint32_t>(protected_bytes));
  uint64_t const rest = n - clear - protected_bytes;
  if (rest != 0) {
    ORVEX_CHECK_IN(rest < 16 && "clear < 16", function);
    entry.add_subsample(static_cast<uint32_t>(rest), 0);
  }
}

// Moves the IV on by one sample. An 8-byte IV counts samples in its upper half. A 16-byte IV adds
// the sample's 16-byte block count to its lower half and carries into the upper half, e.g. 33
// bytes give (33 + 15) >> 4 = 3 blocks. Any other size leaves it unchanged.
void advance_iv(uint128_t& iv, uint8_t iv_size, uint32_t sample_size) {
  if (iv_size == 8) {
    ++iv.first;
  } else if (iv_size == 16) {
    uint64_t const blocks = static_cast<uint32_t>(sample_size + 15) >> 4;
    uint64_t const low = iv.second + blocks;
    if (low < iv.second) ++iv.first;
    iv.second = low;
  }
}

std::shared_ptr<orvex_aes_decoder> request_decoder(mp4_process_context_t& context, uint32_t mode,
                                                   uint128_t kid) {
  // Without a callback there is no decoder, and the caller leaves the run encrypted.
  if (context.aes_decoder_callback_ == nullptr) return nullptr;
  uint8_t bytes[16];
  uint128_to_bytes(kid, bytes);
  // The shared pointer owns whatever the callback returns; a null result gives an empty pointer,
  // which the plan keeps, so later runs of that description are not asked again.
  return std::shared_ptr<orvex_aes_decoder>(
      context.aes_decoder_callback_(context.aes_decoder_data_, static_cast<int32_t>(mode), bytes));
}

// The scheme rules of a Common Encryption run; true when the run is
// protected at all.
bool check_cenc_run(sinf_t const& sinf, tenc_t const& tenc, fragment_samples_t const& run) {
  char const* const function = "orvex::xfrm_decrypt_cenc";
  // A 'tenc' that marks the description as not protected lets the whole run pass unchanged.
  if (!tenc.is_protected_) return false;
  uint32_t const scheme = sinf.schm_.scheme_type_;
  bool const has_aux = !buckets_empty(run.aux_data_.get());
  if (scheme == FOURCC_cenc || scheme == FOURCC_piff || scheme == FOURCC_cbc1) {
    // cenc, piff and cbc1 require a version 0 'tenc'; cens and cbcs require version 1.
    ORVEX_CHECK_IN(tenc.version_ == 0 && "tenc.get_version() == 0", function);
  } else {
    ORVEX_CHECK_IN(tenc.version_ == 1 && "tenc.get_version() == 1", function);
  }
  if (scheme == FOURCC_cbc1) {
    ORVEX_CHECK_IN(tenc.per_sample_iv_size_ == 16 && "tenc.per_sample_iv_size() == 16", function);
  }
  // cbcs must use a constant IV (per-sample size 0), so its runs may lack auxiliary data; every
  // other scheme needs the run's auxiliary entries.
  if (scheme == FOURCC_cbcs) {
    ORVEX_CHECK_IN(tenc.per_sample_iv_size_ == 0 && "tenc.per_sample_iv_size() == 0", function);
  } else {
    ORVEX_CHECK_IN(has_aux && "!buckets_empty(fragment_samples.aux_data_.get())", function);
  }
  return true;
}

void decrypt_cenc_run(trak_t const& trak, fragment_samples_t& run,
                      xfrm_decrypt_plan_t const& plan) {
  // The zero IV only serves as the counter that create_aux_info needs; for a format without
  // sub-sample ranges, no entries are written at all.
  if (plan.sinf_.schm_.scheme_type_ == FOURCC_cbcs && buckets_empty(run.aux_data_.get())) {
    // Constant IV: the entries hold only the sub-sample ranges.
    uint128_t iv{0, 0};
    create_aux_info(trak, run, iv, output_options_t(false));
  }
  bucket_xfrm_decrypt_cenc(run, plan.decoder_, plan.sinf_.schm_, plan.tenc_);
}

// The adkm scheme's checks; its key has an all-zero identifier.
void check_adkm(sinf_t const& sinf) {
  // The adkm box and its adaf must be present, and only 16-byte IVs are accepted, matching the 16
  // bytes read after each sample's flag byte.
  char const* const function = "orvex::xfrm_decrypt_adkm";
  ORVEX_CHECK_IN(sinf.schm_.scheme_type_ == FOURCC_adkm, function);
  schi_i const schi(sinf.schi_.data(), sinf.schi_.size());
  ORVEX_CHECK_IN(schi.adkm_ != schi.end(), function);
  adkm_i const adkm(*schi.adkm_);
  adaf_i const adaf(*adkm.adaf_);
  ORVEX_CHECK_IN(adaf.get_iv_size() == 16 && "Invalid IV size in adaf box", function);
}

// adkm samples: a flag byte, then either the clear bytes, or a 16-byte IV
// and CBC blocks whose last one carries PKCS#7 padding.
void decrypt_adkm_run(fragment_samples_t& run, orvex_aes_decoder& decoder) {
  char const* const function = "orvex::xfrm_decrypt_adkm";
  // Clear bytes go to a fresh bucket list, and each sample's pos_ becomes its offset in that list,
  // so positions restart from 0 for the run.
  buckets_ptr_t clear = buckets_create();
  bucket_writer writer(clear.get(), 0x8000);
  uint64_t const start = writer.bytes_written();
  for (sample_t& sample : run) {
    buckets_ptr_t bytes = buckets_split(run.data_.get(), sample.size_);
    // Each sample's bytes are split off the front of run.data_ in sample order; an empty sample
    // fails the check before src is read.
    uint8_t const* src = sample.size_ != 0 ? buckets_flatten(bytes.get()) : nullptr;
    uint64_t src_size = sample.size_;
    uint64_t const before = writer.bytes_written();
    sample.pos_ = before - start;
    ORVEX_CHECK_IN(src_size >= 1 && "empty adkm sample", function);
    // The top bit of the flag byte selects the encrypted form; otherwise the bytes after the flag
    // byte are copied as they are.
    if (src[0] & 0x80) {
      ORVEX_CHECK_IN(src_size >= 17, function);
      decoder.set_iv(read_128(src + 1));
      // From here on src is the payload after the flag byte and the IV.
      src += 17;
      src_size -= 17;
      ORVEX_CHECK_IN(!(src_size & 15), function);
      ORVEX_CHECK_IN(src_size >= 16, function);
      uint64_t const body = src_size - 16;
      // All blocks but the last are decrypted straight into reserved output space. The last goes
      // to a stack buffer so its padding can be stripped, e.g. 49 bytes leave 32 after the flag
      // and IV: 16 are written directly, then 16 - padding more.
      if (body != 0) decoder.code(src, writer.reserve(body), body);
      uint8_t last[16];
      decoder.code(src + body, last, 16);
      uint8_t const padding = last[15];
      ORVEX_CHECK_IN(padding >= 1 && padding <= 16, function);
      writer.write_bytes(last, last + 16 - padding);
    } else {
      writer.write_bytes(src + 1, src + src_size);
    }
    // Sizes shrink by the flag byte, IV and padding; the auxiliary fields are cleared because the
    // clear run has no entries left.
    sample.size_ = static_cast<uint32_t>(writer.bytes_written() - before);
    sample.aux_pos_ = 0;
    sample.aux_size_ = 0;
  }
  // The encrypted data, now fully consumed, is replaced by the clear bytes, and the auxiliary list
  // is left empty.
  run.data_ = std::move(clear);
  run.aux_data_ = buckets_create();
}

}  // namespace

void create_aux_info(trak_t const& trak, fragment_samples_t& fragment_samples, uint128_t& iv,
                     output_options_t const& options) {
  char const* const function = "orvex::create_aux_info";
  // Entries are appended, and each aux_pos_ is measured from the writer's first byte, so the list
  // must start empty.
  ORVEX_CHECK_IN(buckets_empty(fragment_samples.aux_data_.get()), function);
  if (fragment_samples.empty()) return;
  // Only the first sample's description decides the protection, IV size and format for the whole
  // fragment.
  sample_entry_t const& entry =
      get_sample_entry(trak, fragment_samples.begin()->sample_description_index_);
  if (entry.protection_schemes_.empty()) return;
  sinf_t const& sinf = entry.protection_schemes_.front();
  uint8_t const iv_size = read_tenc(sinf, function).per_sample_iv_size_;

  bucket_writer writer(fragment_samples.aux_data_.get(), 4096);
  uint64_t const start = writer.bytes_written();
  uint32_t const format = entry.get_original_fourcc();
  uint32_t const flags = uses_subsamples(format) ? SENC_USE_SUBSAMPLE_ENCRYPTION : 0;
  auto write_entry = [&](sample_t& sample, cenc_sample_auxiliary_data_format_t const& aux) {
    // Each entry is sized first and then written into exactly that much reserved space. aux_pos_
    // and aux_size_ record where it lies, and the IV moves on after every sample.
    uint64_t const size = cenc_sample_auxiliary_data_format_size(aux, iv_size, flags);
    sample.aux_pos_ = writer.bytes_written() - start;
    sample.aux_size_ = static_cast<uint32_t>(size);
    memory_writer out(writer.reserve(size), size);
    cenc_sample_auxiliary_data_format_write(aux, out, iv_size, flags);
    advance_iv(iv, iv_size, sample.size_);
  };

  if (flags == 0) {
    // With a constant IV an IV-only entry would be empty, so the samples get none and keep their
    // aux fields as they are.
    if (iv_size == 0) return;
    for (sample_t& sample : fragment_samples) {
      cenc_sample_auxiliary_data_format_t aux;
      aux.iv_ = iv;
      write_entry(sample, aux);
    }
    return;
  }

  uint32_t scheme = sinf.schm_.scheme_type_;
  bool piff;
  // Samples that already carry units choose the PIFF layout by !options.flag_; otherwise the units
  // are made here and options.piff_ decides.
  if (fragment_samples.has_subsamples()) {
    piff = !options.flag_;
  } else {
    create_subsamples(fragment_samples, trak);
    piff = options.piff_;
  }
  // Only 'cenc' switches to the 'piff' unit layout; every other scheme keeps its own.
  if (scheme == FOURCC_cenc && piff) scheme = FOURCC_piff;
  auto const* video = dynamic_cast<video_sample_entry_t const*>(&entry);
  // The NAL length prefix size comes from a video description; any other entry gives 0.
  uint32_t const nal_length = video ? video->get_nal_unit_length() : 0;

  for (sample_t& sample : fragment_samples) {
    cenc_sample_auxiliary_data_format_t aux;
    aux.iv_ = iv;
    subsamples_t units;
    // The units are moved out, and the sample is left with no subsample list.
    if (sample.subsamples_) units = std::move(*sample.subsamples_);
    sample.subsamples_ = optional<subsamples_t>();
    for (auto const& unit : units) add_unit(aux, format, scheme, nal_length, unit);
    write_entry(sample, aux);
  }
}

senc_t xfrm_aux_to_senc(sinf_t const& sinf, std::vector<sample_t>::const_iterator first,
                        std::vector<sample_t>::const_iterator last, buckets_t* aux_data) {
  char const* const function = "orvex::xfrm_aux_to_senc";
  ORVEX_CHECK_IN(first != last && "no samples", function);
  // The first sample decides whether all samples have entries or none; a mix fails, and all-empty
  // fails next, so every sample needs an entry.
  bool const all_set = first->aux_size_ != 0;
  bool const all_empty = !all_set;
  for (auto it = first; it != last; ++it) {
    if (it->aux_size_ == 0) {
      ORVEX_CHECK_IN(all_empty && "cannot mix clear/encrypted samples", function);
    } else {
      ORVEX_CHECK_IN(all_set && "cannot mix clear/encrypted samples", function);
    }
  }
  ORVEX_CHECK_IN(!all_empty && "missing aux data for samples", function);
  ORVEX_CHECK_IN(sinf.schm_.scheme_type_ == FOURCC_cenc || sinf.schm_.scheme_type_ == FOURCC_piff ||
                     sinf.schm_.scheme_type_ == FOURCC_cbc1 ||
                     sinf.schm_.scheme_type_ == FOURCC_cens || sinf.schm_.scheme_type_ == FOURCC_cbcs,
                 function);
  // The IV size tells the entry parser where each entry's sub-sample part begins.
  uint8_t const iv_size = get_per_sample_iv_size(sinf);

  senc_t senc;
  uint64_t aux_size = buckets_size(aux_data);
  // Entries are read back to back from the start of aux_data in sample order, not by aux_pos_;
  // aux_size stops the reads from running past the end.
  uint8_t const* aux = aux_size != 0 ? buckets_flatten(aux_data) : nullptr;
  for (auto it = first; it != last; ++it) {
    sample_t const& sample = *it;
    ORVEX_CHECK_IN(aux_size >= sample.aux_size_, function);
    cenc_sample_auxiliary_data_format_i const entry(aux, sample.aux_size_, iv_size);
    // The sub-sample flag is set once any parsed entry reports a non-zero size().
    if (entry.size() != 0) senc.flags_ = SENC_USE_SUBSAMPLE_ENCRYPTION;
    senc.entries_.emplace_back(aux, aux + sample.aux_size_);
    aux += sample.aux_size_;
    aux_size -= sample.aux_size_;
  }
  return senc;
}

// The protection of a run's description, or null when it has none.
static sinf_t const* run_protection(trak_t const& trak, fragment_samples_t const& run) {
  // Only the first protection scheme of the description of the run's first sample counts.
  if (run.empty()) return nullptr;
  sample_entry_t const& entry = get_sample_entry(trak, run.begin()->sample_description_index_);
  return entry.protection_schemes_.empty() ? nullptr : &entry.protection_schemes_.front();
}

void xfrm_decrypt_cenc(mp4_process_context_t& context, trak_t const& trak, fragment_samples_t& run,
                       xfrm_decrypt_plans_t& plans) {
  sinf_t const* sinf = run_protection(trak, run);
  if (sinf == nullptr) return;
  tenc_t const tenc = read_tenc(*sinf, "orvex::xfrm_decrypt_cenc");
  if (!check_cenc_run(*sinf, tenc, run)) return;
  // One plan per description index: the first run fills it and asks for a decoder, and later runs
  // in the same call reuse it, decoder or not.
  auto [plan, added] = plans.try_emplace(run.begin()->sample_description_index_);
  if (added) {
    plan->second.sinf_ = *sinf;
    plan->second.tenc_ = tenc;
    plan->second.decoder_ = request_decoder(context, scheme_to_aes_mode(sinf->schm_.scheme_type_), tenc.default_kid_);
  }
  // Without a decoder the run is left as it is, still encrypted.
  if (plan->second.decoder_) decrypt_cenc_run(trak, run, plan->second);
}

void xfrm_decrypt_adkm(mp4_process_context_t& context, trak_t const& trak, fragment_samples_t& run,
                       xfrm_decrypt_plans_t& plans) {
  sinf_t const* sinf = run_protection(trak, run);
  if (sinf == nullptr) return;
  check_adkm(*sinf);
  auto [plan, added] = plans.try_emplace(run.begin()->sample_description_index_);
  if (added) {
    plan->second.sinf_ = *sinf;
    // adkm asks for a CBC-mode decoder; its plan keeps no tenc.
    plan->second.decoder_ = request_decoder(context, AES_MODE_CBC, uint128_t{0, 0});
  }
  if (plan->second.decoder_) decrypt_adkm_run(run, *plan->second.decoder_);
}

void xfrm_decrypt(mp4_process_context_t& context, fragment_samples_t& fragment_samples,
                  trak_t& trak) {
  std::vector<stsd_t::entry_ptr> const& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
  // Counts as protected if any description of the track has a protection scheme, whichever ones
  // the fragment uses.
  bool const any_protected = std::any_of(entries.begin(), entries.end(), [](stsd_t::entry_ptr const& entry) {
    return !entry->protection_schemes_.empty();
  });
  xfrm_decrypt(context, fragment_samples, trak, any_protected);
}

void xfrm_decrypt(mp4_process_context_t& context, fragment_samples_t& fragment_samples,
                  trak_t& trak, bool any_protected) {
  if (!any_protected && fragment_samples.emsgs_.empty() && fragment_samples.prfts_.empty()) {
    // Every run would pass unchanged: the rebuild below would give the same
    // records, bytes and base, without the segment type. A whole track's
    // records stay where they are instead of being split off and appended.
    fragment_samples.styp_.reset();
    fragment_samples.compact();
    return;
  }
  xfrm_decrypt_plans_t plans;
  fragment_samples_t result(fragment_samples.get_base_media_decode_time());
  while (!fragment_samples.empty()) {
    // Each pass splits off the leading samples that share one description index, so every run has
    // a single description.
    fragment_samples_t run = fragment_samples.split(fragment_samples.sample_description_run_end());
    uint32_t const index = run.begin()->sample_description_index_;
    sample_entry_t const& entry = get_sample_entry(trak, index);
    if (!entry.protection_schemes_.empty()) {
      sinf_t const& sinf = entry.protection_schemes_.front();
      uint32_t const scheme = sinf.schm_.scheme_type_;
      // Schemes other than adkm and the five Common Encryption ones pass through untouched.
      if (scheme == FOURCC_adkm) {
        xfrm_decrypt_adkm(context, trak, run, plans);
      } else if (scheme == FOURCC_cbc1 || scheme == FOURCC_cbcs || scheme == FOURCC_cenc ||
                 scheme == FOURCC_cens || scheme == FOURCC_piff) {
        xfrm_decrypt_cenc(context, trak, run, plans);
      }
    }
    // Appended as they are: merging equal descriptions here could put a run
    // left encrypted under a description that is about to become clear, as
    // protection schemes take no part in comparing descriptions.
    result.append(std::move(run));
  }
  // The rebuilt fragment keeps the original base media decode time.
  fragment_samples = std::move(result);

  // Only now do the decrypted descriptions become clear.
  for (auto const& [index, plan] : plans) {
    // Descriptions whose decoder request gave nothing stay protected, so their still-encrypted
    // runs keep matching them.
    if (!plan.decoder_) continue;
    sample_entry_t& entry = get_sample_entry(trak, index);
    // Restores the unprotected format code and drops the protection schemes.
    entry.fourcc_ = entry.get_original_fourcc();
    entry.protection_schemes_.clear();
  }
}

}  // namespace orvex
