/*
 * Reads and writes the boxes of encrypted ISO media. It reads frma, schm, schi, tenc, adkm/adaf,
 * senc, saio/saiz and the per-sample auxiliary entries through views that check each size before
 * reading a field. PIFF uuid forms of tenc and senc are recognised by their extended type. Each
 * writer pairs with a size function: it writes a header with a placeholder size, writes the body,
 * checks that the bytes written equal the size function's count, and then patches the size.
 * saio_write computes its offset on the assumption that the senc box follows it immediately in the
 * same writer.
 */
#include "mp4_piff.hpp"

#include "mp4_error.hpp"
#include "mp4_memory_reader.hpp"

#include <algorithm>
#include <limits>

namespace orvex {

namespace {

// The payload of a box, after the 16-byte extended type of its uuid form;
// matched tells whether a uuid box carries the expected type.
leaf_i strip_uuid(box_t const& box, uint128_t const& type, char const* is_uuid_function,
                  bool& matched) {
  // A box that is not "uuid" is returned unchanged with matched true, so the callers accept both
  // the plain and the uuid form.
  leaf_i payload(box);
  matched = true;
  if (box_type(box) != fourcc("uuid")) return payload;
  uint64_t const size_ = payload.size_;  // the view's own name, as the check reads
  ORVEX_PARSE_CHECK_IN(size_ >= 16 && "Invalid uuid box", is_uuid_function);
  // Only the extended type decides `matched`; the view returned skips those 16 bytes either way.
  matched = read_128(payload.data_) == type;
  return leaf_i(payload.data_ + 16, payload.size_ - 16);
}

// Stores the low 32 bits of the size big-endian into the placeholder the header writer left:
// 0x1234 becomes 00 00 12 34.
void put_size(uint8_t* at, uint64_t size) {
  for (int i = 0; i != 4; ++i) at[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
}

void write_uuid(uint128_t const& type, memory_writer& writer) {
  writer.write_u64(type.first);
  writer.write_u64(type.second);
}

// Must count exactly the bytes senc_body_write emits, or the writers' checks fail. Two entries of
// 16 bytes give 8 + 32 = 40, and 48 with the dash box header.
uint64_t senc_body_size(senc_t const& senc) {
  uint64_t size = 8;  // version and flags, sample count
  if (senc.flags_ & 1) size += 20;  // override fields, never written (refused below)
  for (std::vector<uint8_t> const& entry : senc.entries_) size += entry.size();
  return size;
}

void senc_body_write(senc_t const& senc, memory_writer& writer) {
  // The override fields are counted by the size but have no source here;
  // such a record cannot be written.
  ORVEX_CHECK_IN(!(senc.flags_ & 1) && "Unsupported senc flags", "orvex::senc_write");
  // The sample count is written as 32 bits, so more entries could not be described.
  ORVEX_CHECK_IN(senc.entries_.size() <= std::numeric_limits<uint32_t>::max(),
                 "orvex::senc_write");
  writer.write_u32(senc.flags_);
  writer.write_u32(static_cast<uint32_t>(senc.entries_.size()));
  for (std::vector<uint8_t> const& entry : senc.entries_) writer.write(entry);
}

// The common length of all entries when they share one non-zero length, else 0.
uint8_t default_sample_info_size(senc_t const& senc) {
  // Entries of 8, 8, 8 give 8; 8 and 16 give 0; 300 each give 0, since saiz holds the default in
  // one byte; no entries give 0.
  if (senc.entries_.empty()) return 0;
  std::size_t const size = senc.entries_.front().size();
  for (std::vector<uint8_t> const& entry : senc.entries_) {
    if (entry.size() != size) return 0;
  }
  return size <= 255 ? static_cast<uint8_t>(size) : 0;
}

}  // namespace

// ------------------------------------------------------------ scheme boxes

frma_i::frma_i(box_t const& box) : leaf_i(box) {
  // Four bytes are required for the format read by get_original_format.
  ORVEX_PARSE_CHECK_IN(size_ >= 4 && "Invalid frma box", "orvex::frma_i::frma_i");
}

// Two four-character codes are renamed (ovc1 to vc-1, owma to "wma "); any other format is
// returned as stored.
uint32_t frma_i::get_original_format() const {
  uint32_t const format = read_32(data_);
  if (format == fourcc("ovc1")) return fourcc("vc-1");
  if (format == fourcc("owma")) return fourcc("wma ");
  return format;
}

schm_i::schm_i(box_t const& box) : leaf_i(box) {
  // Twelve payload bytes cover version/flags, the scheme type and its version.
  ORVEX_PARSE_CHECK_IN(size_ >= 12 && "Invalid schm box", "orvex::schm_i::schm_i");
}

// adkm_ and tenc_ start at end(), meaning absent. Only the first of each is kept; the counts let a
// second one be refused after the loop. A uuid child counts as tenc only when its payload has 16
// bytes and carries the PIFF tenc type.
schi_i::schi_i(uint8_t const* data, uint64_t size)
    : container_i(box_reader(data, size)), adkm_(end()), tenc_(end()) {
  uint32_t has_adkm = 0;
  uint32_t has_tenc = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    box_t const box = *it;
    uint32_t const type = box_type(box);
    if (type == fourcc("adkm")) {
      if (has_adkm++ == 0) adkm_ = it;
    } else if (type == fourcc("tenc") ||
               (type == fourcc("uuid") && box.get_payload_size() >= 16 &&
                read_128(box.get_payload_data()) == mp4_uuid_piff_tenc)) {
      if (has_tenc++ == 0) tenc_ = it;
    }
  }
  char const* const function = "orvex::schi_i::schi_i";
  ORVEX_PARSE_CHECK_IN(has_adkm <= 1 && "Need exactly zero or one adkm box", function);
  ORVEX_PARSE_CHECK_IN(has_tenc <= 1 && "Need exactly zero or one tenc box", function);
}

// After the uuid prefix is stripped, data_ and size_ point at the version byte, so every later
// offset in this view is counted from there.
tenc_i::tenc_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::tenc_i::tenc_i";
  bool matched = true;
  leaf_i const payload =
      strip_uuid(box, mp4_uuid_piff_tenc, "orvex::tenc_i::is_uuid", matched);
  auto const is_uuid = [matched] { return matched; };
  ORVEX_PARSE_CHECK_IN(is_uuid() && "Invalid tenc box", function);
  data_ = payload.data_;
  size_ = payload.size_;
  // Twenty-four bytes reach past the per-sample IV size byte and the key id that follow
  // version/flags.
  ORVEX_PARSE_CHECK_IN(size_ >= 24 && "Invalid tenc box", function);
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version < 2 && "Unsupported tenc version", function);
}

// Byte 7 of the payload. Only 0, 8 and 16 pass the check.
uint8_t tenc_i::per_sample_iv_size() const {
  uint8_t const per_sample_iv_size = data_[7];
  ORVEX_PARSE_CHECK_IN((per_sample_iv_size == 0 || per_sample_iv_size == 8 || per_sample_iv_size == 16) &&
                       "Invalid IV size in tenc box",
                       "orvex::tenc_i::per_sample_iv_size");
  return per_sample_iv_size;
}

uint8_t tenc_i::constant_iv_size() const {
  char const* const function = "orvex::tenc_i::constant_iv_size";
  // Calling this is only valid on a protected track whose per-sample IV size is 0.
  ORVEX_CHECK_IN(is_protected() && per_sample_iv_size() == 0, function);
  // The size byte and the IV itself lie past the 24 bytes the view requires.
  ORVEX_PARSE_CHECK_IN(size_ >= 25 && "Invalid tenc box", function);
  uint8_t const constant_iv_size = data_[24];
  ORVEX_PARSE_CHECK_IN((constant_iv_size == 8 || constant_iv_size == 16) && "Invalid IV size in tenc box",
                       function);
  // Ensures the IV itself fits: a 16-byte IV needs 25 + 16 = 41 payload bytes.
  ORVEX_PARSE_CHECK_IN(size_ >= 25u + constant_iv_size && "Invalid IV size in tenc box", function);
  return constant_iv_size;
}

std::vector<uint8_t> tenc_i::constant_iv() const {
  uint8_t const size = constant_iv_size();
  // Copies the IV bytes following the size byte at offset 24; constant_iv_size has already proven
  // they lie inside the box.
  return std::vector<uint8_t>(data_ + 25, data_ + 25 + size);
}

uint8_t get_per_sample_iv_size(sinf_t const& sinf) {
  // Re-parses the stored schi payload on each call; a schi without a tenc is a parse failure.
  schi_i const schi(sinf.schi_.data(), sinf.schi_.size());
  ORVEX_PARSE_CHECK_IN(schi.tenc_ != schi.end(), "orvex::get_per_sample_iv_size");
  return tenc_i(*schi.tenc_).per_sample_iv_size();
}

adaf_i::adaf_i(box_t const& box) : leaf_i(box) {
  char const* const function = "orvex::adaf_i::adaf_i";
  // Seven bytes cover version/flags and the fields read later; only version 0 passes.
  ORVEX_PARSE_CHECK_IN(size_ >= 7 && "Invalid adaf box", function);
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version == 0 && "Unsupported adaf version", function);
}

namespace {
// Skips the first 4 payload bytes so the children are read from the bytes after them; fewer than 4
// fail as an invalid adkm box.
box_reader adkm_children(box_t const& box) {
  ORVEX_PARSE_CHECK_IN(box.get_payload_size() >= 4 && "Invalid adkm box", "orvex::adkm_i::adkm_i");
  return box_reader(box.get_payload_data() + 4, box.get_payload_size() - 4);
}
}  // namespace

// Both tests run for each child, and only the first of each type is kept. The counts then demand
// exactly one ahdr and exactly one adaf.
adkm_i::adkm_i(box_t const& box) : container_i(adkm_children(box)), ahdr_(end()), adaf_(end()) {
  uint32_t has_ahdr = 0;
  uint32_t has_adaf = 0;
  for (box_iterator it = begin(); it != end(); ++it) {
    uint32_t const type = box_type(*it);
    if (type == fourcc("ahdr") && has_ahdr++ == 0) ahdr_ = it;
    if (type == fourcc("adaf") && has_adaf++ == 0) adaf_ = it;
  }
  char const* const function = "orvex::adkm_i::adkm_i";
  ORVEX_PARSE_CHECK_IN(has_ahdr == 1 && "Need exactly one ahdr box", function);
  ORVEX_PARSE_CHECK_IN(has_adaf == 1 && "Need exactly one adaf box", function);
}

// Three schemes give 2, three give 1, and any other scheme gives 0.
uint32_t scheme_to_aes_mode(uint32_t scheme_type) {
  switch (scheme_type) {
    case fourcc("adkm"):
    case fourcc("cbc1"):
    case fourcc("cbcs"):
      return 2;
    case fourcc("cenc"):
    case fourcc("cens"):
    case fourcc("piff"):
      return 1;
    default:
      return 0;
  }
}

// ------------------------------------------------------- auxiliary entries

uint64_t cenc_sample_auxiliary_data_format_size(cenc_sample_auxiliary_data_format_t const& entry,
                                                uint8_t iv_size, uint32_t flags) {
  // IV bytes, plus a 2-byte count and 6 bytes per subsample when subsample encryption is on. An
  // 8-byte IV with 3 subsamples gives 8 + 2 + 18 = 28.
  uint64_t size = iv_size;
  if (flags & SENC_USE_SUBSAMPLE_ENCRYPTION) size += 2 + 6 * entry.subsamples_.size();
  return size;
}

void cenc_sample_auxiliary_data_format_write(cenc_sample_auxiliary_data_format_t const& entry,
                                             memory_writer& writer, uint8_t iv_size,
                                             uint32_t flags) {
  ORVEX_CHECK(iv_size == 0 || iv_size == 8 || iv_size == 16);
  if (iv_size >= 8) writer.write_u64(entry.iv_.first);
  if (iv_size == 16) writer.write_u64(entry.iv_.second);
  if (flags & SENC_USE_SUBSAMPLE_ENCRYPTION) {
    // The count is written in 16 bits. Each subsample is 2 bytes of clear length and 4 bytes of
    // protected length, the 6 counted by the size function.
    ORVEX_CHECK(entry.subsamples_.size() <= 0xFFFF);
    writer.write_u16(static_cast<uint16_t>(entry.subsamples_.size()));
    for (auto const& subsample : entry.subsamples_) {
      writer.write_u16(subsample.bytes_of_clear_data_);
      writer.write_u32(subsample.bytes_of_protected_data_);
    }
  }
}

cenc_sample_auxiliary_data_format_i::cenc_sample_auxiliary_data_format_i(uint8_t const* data,
                                                                         uint64_t size,
                                                                         uint8_t iv_size)
    : data_(data), iv_size_(iv_size), subsample_count_(0) {
  char const* const function =
      "orvex::cenc_sample_auxiliary_data_format_i::cenc_sample_auxiliary_data_format_i";
  ORVEX_PARSE_CHECK_IN(size >= iv_size_ && "Invalid CencSampleAuxiliaryDataFormat", function);
  // A size equal to the IV size means the entry has no subsample list.
  if (size == iv_size_) return;
  ORVEX_PARSE_CHECK_IN(size >= iv_size_ + 2u && "Invalid CencSampleAuxiliaryDataFormat", function);
  subsample_count_ = read_16(data_ + iv_size_);
  uint64_t const stride = 6;
  // The size must match exactly: an 8-byte IV with a count of 2 needs 8 + 2 + 12 = 22 bytes.
  ORVEX_PARSE_CHECK_IN(size == iv_size_ + 2 + subsample_count_ * stride, function);
}

uint128_t cenc_sample_auxiliary_data_format_i::get_iv() const {
  uint128_t iv{0, 0};
  // An 8-byte IV fills only `first`; `second` stays zero.
  if (iv_size_ >= 8) iv.first = read_64(data_);
  if (iv_size_ >= 16) iv.second = read_64(data_ + 8);
  return iv;
}

cenc_sample_auxiliary_data_format_t::subsample_t cenc_sample_auxiliary_data_format_i::operator[](
    uint16_t i) const {
  ORVEX_CHECK(i < subsample_count_);
  // Subsample i starts after the IV and the count: with an 8-byte IV, i = 1 is at data_ + 8 + 2 +
  // 6 = 16.
  uint8_t const* const p = data_ + iv_size_ + 2 + 6 * i;
  return {read_16(p), read_32(p + 2)};
}

// ------------------------------------------------------- senc, saiz, saio

senc_i::senc_i(box_t const& box, uint8_t per_sample_iv_size)
    : leaf_i(box), per_sample_iv_size_(per_sample_iv_size) {
  char const* const function = "orvex::senc_i::senc_i";
  bool matched = true;
  leaf_i const payload =
      strip_uuid(box, mp4_uuid_piff_senc, "orvex::senc_i::is_uuid", matched);
  auto const is_uuid = [matched] { return matched; };
  ORVEX_PARSE_CHECK_IN(is_uuid() && "Invalid senc box", function);
  data_ = payload.data_;
  size_ = payload.size_;
  ORVEX_PARSE_CHECK_IN(size_ >= 8 && "Invalid senc box", function);
  uint8_t const version = get_version();
  ORVEX_PARSE_CHECK_IN(version < 1 && "Unsupported senc version", function);
  flags_ = get_flags();
  // Only version 0 is read, and flag bit 1 (the override fields) is refused, matching what the
  // writer supports.
  ORVEX_PARSE_CHECK_IN(!(flags_ & 1) && "Unsupported senc flags", function);
  // The sample count follows the 4 bytes of version and flags.
  sample_count_ = read_32(data_ + 4);
}

// Reads the saio and saiz payloads together: both carry flags, and when flag bit 1 is set, 8 more
// bytes come before their counts. saio then holds an offset count and offsets (4 bytes each in
// version 0, 8 otherwise). saiz holds a default size byte, a sample count, and per-sample sizes
// when the default is 0.
sample_aux_i::sample_aux_i(box_t const& saio, box_t const& saiz) {
  char const* const function = "orvex::sample_aux_i::sample_aux_i";
  // Every field is checked against its payload before it is read.
  uint64_t const saio_size = saio.get_payload_size();
  uint64_t const saiz_size = saiz.get_payload_size();
  uint8_t const* const saio_data = saio.get_payload_data();
  uint8_t const* const saiz_data = saiz.get_payload_data();
  ORVEX_PARSE_CHECK_IN(saio_size >= 4 && "Invalid saio box", function);
  ORVEX_PARSE_CHECK_IN(saiz_size >= 4 && "Invalid saiz box", function);
  uint32_t const saio_flags = read_24(saio_data + 1);
  uint32_t const saiz_flags = read_24(saiz_data + 1);
  // Both boxes must agree on flag bit 1, since it shifts the fields of each.
  ORVEX_PARSE_CHECK_IN((saio_flags & 1) == (saiz_flags & 1), function);
  uint64_t const type_size = (saio_flags & 1) ? 8 : 0;

  saio_version_ = saio_data[0];
  saiz_version_ = saiz_data[0];

  uint64_t const saio_count_at = 4 + type_size;
  ORVEX_PARSE_CHECK_IN(saio_size >= saio_count_at + 4 && "Invalid saio box", function);
  offsets_ = read_32(saio_data + saio_count_at);
  saio_ = saio_data + saio_count_at + 4;
  uint64_t const stride = saio_version_ ? 8 : 4;
  // With flags 0 and version 0 the count is at 4, the offsets start at 8, and 4 bytes per offset
  // must follow.
  ORVEX_PARSE_CHECK_IN(saio_size - saio_count_at - 4 >= offsets_ * stride && "Invalid saio box", function);

  uint64_t const saiz_default_at = 4 + type_size;
  ORVEX_PARSE_CHECK_IN(saiz_size >= saiz_default_at + 5 && "Invalid saiz box", function);
  default_sample_info_size_ = saiz_data[saiz_default_at];
  samples_ = read_32(saiz_data + saiz_default_at + 1);
  saiz_ = saiz_data + saiz_default_at + 5;
  // With a default size, no per-sample sizes are stored; without one, exactly one byte per sample
  // must remain.
  if (default_sample_info_size_ == 0) {
    uint64_t const held = saiz_size - saiz_default_at - 5;
    ORVEX_MEDIA_CHECK(held == samples_, "saiz box: " + std::to_string(samples_) + " sample sizes, and the box holds " +
                                            (held < samples_ ? "only " : "") + std::to_string(held));
  }
  // Only a single offset is accepted, checked after all fields have been read and bounded.
  ORVEX_PARSE_CHECK_IN(offsets_ == 1, function);
}

// ------------------------------------------------------------------ writers

uint64_t dash_senc_size(ftyp_t const&, senc_t const& senc) { return 8 + senc_body_size(senc); }

void dash_senc_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  // The header is written with a placeholder size that put_size fills once the body is done.
  uint8_t* const size_at = box_header_write(fourcc("senc"), writer);
  senc_body_write(senc, writer);
  uint64_t const atom_size = writer.pos_ - start;
  // Catches any drift between the size function and what was written, before the size is patched.
  ORVEX_CHECK_IN(dash_senc_size(mp4_writer, senc) == atom_size, "orvex::dash_senc_write");
  put_size(size_at, atom_size);
}

uint64_t piff_senc_size(ftyp_t const& mp4_writer, senc_t const& senc) {
  // The PIFF form adds the 16-byte extended type after the header.
  return dash_senc_size(mp4_writer, senc) + 16;
}

void piff_senc_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("uuid"), writer);
  write_uuid(mp4_uuid_piff_senc, writer);
  senc_body_write(senc, writer);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(piff_senc_size(mp4_writer, senc) == atom_size, "orvex::piff_senc_write");
  put_size(size_at, atom_size);
}

uint64_t saiz_size(ftyp_t const&, senc_t const& senc) {
  // 17 = 8 header + 4 version/flags + 1 default size + 4 count, plus one byte per entry when the
  // sizes differ. Entries of 8, 16 and 16 give 20.
  return 17 + (default_sample_info_size(senc) == 0 ? senc.entries_.size() : 0);
}

void saiz_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer) {
  // One byte per entry size: a longer entry cannot be described.
  for (std::vector<uint8_t> const& entry : senc.entries_) {
    ORVEX_CHECK_IN(entry.size() <= 255 && "Invalid saiz entry size", "orvex::saiz_write");
  }
  ORVEX_CHECK_IN(senc.entries_.size() <= std::numeric_limits<uint32_t>::max(), "orvex::saiz_write");
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("saiz"), writer);
  writer.write_u32(0);
  uint8_t const default_size = default_sample_info_size(senc);
  writer.write_u8(default_size);
  writer.write_u32(static_cast<uint32_t>(senc.entries_.size()));
  if (default_size == 0) {
    for (std::vector<uint8_t> const& entry : senc.entries_) writer.write_u8(static_cast<uint8_t>(entry.size()));
  }
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(saiz_size(mp4_writer, senc) == atom_size, "orvex::saiz_write");
  put_size(size_at, atom_size);
}

// 20 = 8 header + 4 version/flags + 4 count + 4 offset.
uint64_t saio_size(ftyp_t const&, senc_t const&) { return 20; }

void saio_write(ftyp_t const& mp4_writer, senc_t const& senc, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("saio"), writer);
  writer.write_u32(0);
  writer.write_u32(1);
  // The first entry of the senc box written right after this one: past the
  // offset field, the senc header, flags and count (and the override fields).
  uint64_t const offset = writer.pos_ + 4 + 16 + ((senc.flags_ & 1) ? 20 : 0);
  ORVEX_CHECK_IN(offset <= std::numeric_limits<uint32_t>::max(), "orvex::saio_write");
  writer.write_u32(static_cast<uint32_t>(offset));
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(saio_size(mp4_writer, senc) == atom_size, "orvex::saio_write");
  put_size(size_at, atom_size);
}

namespace {

// 12 = 8 header + 4-byte format.
uint64_t frma_size(ftyp_t const&, uint32_t) { return 12; }

// 20 = 8 header + 4 flags + 4 type + 2 + 2 version. A URI adds its length and one more byte, which
// write_str's output must match for schm_write's check to pass.
uint64_t schm_size(ftyp_t const&, sinf_t::schm_t const& schm) {
  return 20 + (schm.scheme_uri_.empty() ? 0 : schm.scheme_uri_.size() + 1);
}

uint64_t schi_size(ftyp_t const&, std::vector<uint8_t> const& schi) { return 8 + schi.size(); }

void frma_write(ftyp_t const& mp4_writer, uint32_t frma, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("frma"), writer);
  writer.write_u32(frma);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(frma_size(mp4_writer, frma) == atom_size, "orvex::frma_write");
  put_size(size_at, atom_size);
}

void schm_write(ftyp_t const& mp4_writer, sinf_t::schm_t const& schm, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("schm"), writer);
  bool const has_uri = !schm.scheme_uri_.empty();
  // Flag 1 marks that a URI follows; it is set exactly when the URI is non-empty.
  writer.write_u32(has_uri ? 1 : 0);
  writer.write_u32(schm.scheme_type_);
  writer.write_u16(schm.scheme_version_major_);
  writer.write_u16(schm.scheme_version_minor_);
  if (has_uri) writer.write_str(schm.scheme_uri_);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(schm_size(mp4_writer, schm) == atom_size, "orvex::schm_write");
  put_size(size_at, atom_size);
}

void schi_write(ftyp_t const& mp4_writer, std::vector<uint8_t> const& schi, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("schi"), writer);
  // The stored payload is copied as it is, without being parsed again.
  writer.write(schi);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(schi_size(mp4_writer, schi) == atom_size, "orvex::schi_write");
  put_size(size_at, atom_size);
}

}  // namespace

// The container header plus its three children, each sized by the same functions that sinf_write's
// children check against.
uint64_t sinf_size(ftyp_t const& mp4_writer, sinf_t const& sinf) {
  return 8 + frma_size(mp4_writer, sinf.original_format_) + schm_size(mp4_writer, sinf.schm_) +
         schi_size(mp4_writer, sinf.schi_);
}

void sinf_write(ftyp_t const& mp4_writer, sinf_t const& sinf, memory_writer& writer) {
  uint64_t const start = writer.pos_;
  uint8_t* const size_at = box_header_write(fourcc("sinf"), writer);
  // The children are written in a fixed order (frma, schm, schi), so that order is the one readers
  // of this box get.
  frma_write(mp4_writer, sinf.original_format_, writer);
  schm_write(mp4_writer, sinf.schm_, writer);
  schi_write(mp4_writer, sinf.schi_, writer);
  uint64_t const atom_size = writer.pos_ - start;
  ORVEX_CHECK_IN(sinf_size(mp4_writer, sinf) == atom_size, "orvex::sinf_write");
  put_size(size_at, atom_size);
}

}  // namespace orvex
