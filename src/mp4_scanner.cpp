#include "mp4_scanner.hpp"

#include "bucket_writer.hpp"
#include "mp4_error.hpp"
#include "mp4_box_stream.hpp"
#include "mp4_handler_io.hpp"
#include "mp4_io.hpp"
#include "mp4_memory_reader.hpp"
#include "mp4_process.hpp"
#include "mp4_stbl_iterator.hpp"
#include "mp4_util.hpp"
#include "work_counts.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvex {

box_preamble_t read_box_preamble(uint8_t const* data, uint64_t available) {
  if (available < 8) {
    throw exception(ORVEX_MISSING_PREAMBLE, "a box header is cut short: the input ends " + std::to_string(available) +
                                                " bytes into its 8");
  }
  box_preamble_t preamble;
  preamble.size_ = read_32(data);
  preamble.type_ = read_32(data + 4);
  preamble.preamble_size_ = 8;
  if (preamble.size_ == 1) {
    if (available < 16) {
      throw exception(ORVEX_MISSING_PREAMBLE, fourcc_to_string(preamble.type_) +
                                                  " box: its 64-bit size is cut short by the end of the input");
    }
    preamble.size_ = read_64(data + 8);
    preamble.preamble_size_ = 16;
  }
  if (preamble.size_ != 0 && preamble.size_ < preamble.preamble_size_) {
    throw exception(ORVEX_415, fourcc_to_string(preamble.type_) + " box: its size " + std::to_string(preamble.size_) +
                                   " is smaller than its " + std::to_string(preamble.preamble_size_) +
                                   "-byte header");
  }
  return preamble;
}

namespace {

// An unread file or remote range is read a window at a time for a header,
// never as the whole range its payload covers (for an input opened whole,
// the whole resource). The first window holds a typical movie fragment and
// the header after it, so that walking fragments costs one request each; a
// walk that runs on into the next window (a run of small boxes) doubles it,
// up to the largest, so that dense headers cost few requests.
constexpr uint64_t header_window = 4096;
constexpr uint64_t largest_header_window = uint64_t(1) << 20;

}  // namespace

std::string printable_bytes(uint8_t const* bytes, uint64_t n) {
  std::string text;
  for (uint64_t i = 0; i != n; ++i) {
    uint8_t const b = bytes[i];
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      text += static_cast<char>(b);
    } else {
      text += "\\x";
      text += "0123456789abcdef"[b >> 4];
      text += "0123456789abcdef"[b & 15];
    }
  }
  return text;
}

void judge_first_box(uint8_t const* bytes, uint64_t n) {
  // Shorter than a header: the walk's own refusal says so.
  if (n < 4) return;
  uint64_t size = read_32(bytes);
  // A size below a header's leaves no type to name (a stream does not read one).
  if (size > 1 && size < 8) {
    throw exception(ORVEX_415, "the first box: its size " + std::to_string(size) +
                                   " is smaller than its 8-byte header");
  }
  if (n < 8) return;
  uint32_t const type = read_32(bytes + 4);
  uint64_t header = 8;
  if (size == 1 && n >= 16) {
    size = read_64(bytes + 8);
    header = 16;
  }
  std::string const box = "the first box ('" + fourcc_to_string(type) + "')";
  if (type != fourcc("ftyp") && type != fourcc("styp")) {
    // What was found instead (a web page, an error text) says most.
    throw exception(ORVEX_MISSING_FTYP, box + " is not an ftyp box: the input starts \"" +
                                            printable_bytes(bytes, header) + "\"");
  }
  if (size == 0) {
    throw exception(ORVEX_415, box + ": its size field is 0, which claims every byte of the input: no moov box "
                                     "can follow it");
  }
  if (size < header) {
    throw exception(ORVEX_415, box + ": its size " + std::to_string(size) + " is smaller than its " +
                                   std::to_string(header) + "-byte header");
  }
  if (size > max_stream_box_size) {
    throw exception(ORVEX_415, box + ": its size " + std::to_string(size) + " is more than the " +
                                   std::to_string(max_stream_box_size) + " bytes a box before the moov box may hold");
  }
}

namespace {

bool in_memory(bucket_t const* bucket) {
  uint32_t const type = bucket->data_->type();
  return type == bucket_type_heap || type == bucket_type_iobf;
}

}  // namespace

void mp4_scanner_t::copy_bytes(bucket_t* bucket, uint64_t start, uint64_t at, uint64_t n, uint8_t* out) const {
  if (auto* const file = dynamic_cast<bucket_file_t*>(bucket->data_); file != nullptr && !file->buf_) {
    uint64_t const position = file->offset_ + bucket->offset_ + at;
    orvex_handler_io_t* const handler = file->handler_;
    uint64_t const offset = start + at;
    // Reached by walking on from the window before: a wider one.
    bool const walked_on =
        window_ && offset >= window_at_ && offset - window_at_ < window_->size_ + std::max(window_size_, header_window);
    window_size_ = walked_on ? std::min(2 * std::max(window_size_, header_window), largest_header_window) : header_window;
    uint64_t size = std::max(n, std::min(window_size_, bucket->size_ - at));
    if (auto const cached = handler->find_cached_range(position, static_cast<uint32_t>(n))) {
      // What is held already serves unless the walk wants a wider window.
      uint64_t const rest = std::min(cached->offset_ + cached->size_ - position, bucket->size_ - at);
      if (rest >= size || !walked_on) size = rest;
    }
    std::shared_ptr<io_buf> buf = handler->get_io_buf(position, size);
    ORVEX_CHECK(n <= buf->size_);
    std::memcpy(out, buf->get(), n);
    window_ = std::move(buf);
    window_at_ = offset;
    return;
  }
  uint8_t const* data;
  uint64_t size;
  bucket->read(&data, &size);
  ORVEX_CHECK(at <= size && n <= size - at);
  std::memcpy(out, data + at, n);
}

box_preamble_t const& mp4_scanner_t::const_iterator::operator*() const {
  if (preamble_.preamble_size_ == 0) {
    // An iterator made at an offset past the input reads no bytes.
    uint64_t const filesize = scanner_->filesize_;
    uint64_t const n = offset_ < filesize ? std::min<uint64_t>(16, filesize - offset_) : 0;
    if (n == 0) return preamble_ = read_box_preamble(nullptr, 0);
    uint8_t bytes[16];
    if (scanner_->peek(offset_, n, bytes)) return preamble_ = read_box_preamble(bytes, n);
    buckets_ptr_t const cut = scanner_->range(offset_, n);
    preamble_ = read_box_preamble(buckets_flatten(cut.get()), n);
  }
  return preamble_;
}

buckets_ptr_t mp4_scanner_t::range(uint64_t offset, uint64_t size) const {
  buckets_ptr_t clone = buckets_clone(buckets_.get());
  buckets_ptr_t const before = buckets_split(clone.get(), offset);
  return buckets_split(clone.get(), size);
}

bucket_t* mp4_scanner_t::locate(uint64_t offset, uint64_t& start) const {
  bucket_t* const head = buckets_->head_;
  bucket_t* bucket = head->next_;
  start = 0;
  if (cursor_ != nullptr && cursor_start_ <= offset) {
    bucket = cursor_;
    start = cursor_start_;
  }
  for (; bucket != head; bucket = bucket->next_) {
    uint64_t const size = bucket->size_;
    if (size == UINT64_MAX) return nullptr;
    if (offset - start < size) {
      cursor_ = bucket;
      cursor_start_ = start;
      return bucket;
    }
    start += size;
  }
  return nullptr;
}

void mp4_scanner_t::count_steps(uint64_t steps) const {
  work_counts.scanner_steps_ += steps;
  unasked_ += steps;
  if (unasked_ < mp4_scanner_steps_per_question) return;
  unasked_ = 0;
  if (client_gone(context_)) throw_client_gone();
}

bool mp4_scanner_t::peek(uint64_t offset, uint64_t n, uint8_t* out) const {
  count_steps(1 + n / header_window);
  // Most headers of a walk lie in the window the one before was read from.
  if (window_ && offset >= window_at_ && offset - window_at_ <= window_->size_ &&
      n <= window_->size_ - (offset - window_at_)) {
    std::memcpy(out, window_->get() + (offset - window_at_), n);
    return true;
  }
  uint64_t start = 0;
  bucket_t* bucket = locate(offset, start);
  for (uint64_t at = offset - start; n != 0; start += bucket->size_, bucket = bucket->next_, at = 0) {
    if (bucket == nullptr || bucket == buckets_->head_ || bucket->size_ == UINT64_MAX) return false;
    uint64_t const piece = std::min(n, bucket->size_ - at);
    if (piece != 0) copy_bytes(bucket, start, at, piece, out);
    out += piece;
    n -= piece;
  }
  return true;
}

mp4_scanner_t::const_iterator mp4_scanner_t::end() const {
  ORVEX_CHECK_IN(filesize_ != UINT64_MAX, "orvex::mp4_scanner_t::end");
  return const_iterator(this, filesize_);
}

buckets_t const* mp4_scanner_t::tfra_head(uint64_t offset) const {
  if (tfra_heads_.empty()) return nullptr;
  auto const found = std::lower_bound(tfras_.begin(), tfras_.end(), offset,
                                      [](tfra_at_t const& t, uint64_t at) { return t.box_.offset_ < at; });
  if (found == tfras_.end() || found->box_.offset_ != offset) return nullptr;
  return tfra_heads_[static_cast<std::size_t>(found - tfras_.begin())].get();
}

buckets_ptr_t mp4_scanner_t::read_box(const_iterator const& it, bool kept) const {
  // The movie box is read once, when the walk meets it: every reader
  // shares that copy.
  if (it.offset_ == moov_.offset_ && moov_.scanner_ != nullptr) {
    ORVEX_CHECK(!movie_dropped_);
    if (movie_) return buckets_clone(movie_.get());
  }
  box_preamble_t const& preamble = *it;
  // A box of size 0 runs to the end of the input; its copy does too.
  uint64_t const size = preamble.size_ == 0 ? filesize_ - it.offset_ : preamble.size_;
  if (context_.verbose_ >= 4) {
    log_debug(context_, "mp4_scanner_t(" + std::to_string(it.offset_) +
                            ",type=" + fourcc_to_string(preamble.type_) +
                            ",size=" + std::to_string(preamble.size_) + ")");
  }
  ORVEX_CHECK(size <= filesize_ - it.offset_);
  // What the mfra's check kept of a tfra box: all of it, or the head its
  // window held, after which the rest is read.
  buckets_t const* const head = tfra_head(it.offset_);
  uint64_t const have = head != nullptr ? buckets_size(head) : 0;
  ORVEX_CHECK(have <= size);
  if (head != nullptr && have == size) return buckets_clone(head);
  uint64_t const from = it.offset_ + have;
  uint64_t const n = size - have;
  uint64_t start = 0;
  bucket_t* bucket = locate(from, start);
  // A box read from the file or the remote input is held whole by whoever
  // views it, beside what the scan holds already: it must fit what is left
  // of the one budget, checked before a byte of it is read.
  if (!kept && n > mp4_scanner_max_resident_box - resident_ - kept_ && !held(bucket, from - start, n)) {
    refuse_to_hold(preamble, size);
  }
  if (head == nullptr) {
    if (bucket == nullptr) return buckets_copy(range(it.offset_, size).get());
    if (size <= header_window && !held(bucket, it.offset_ - start, size)) {
      uint8_t bytes[header_window];
      if (peek(it.offset_, size, bytes)) {
        buckets_ptr_t box = buckets_create();
        buckets_push_back(box.get(), bucket_heap_create(bytes, size).release());
        return box;
      }
      bucket = locate(it.offset_, start);
    }
  }
  // What copying a cut clone gives (adjacent file ranges merged), taken
  // from the box's own buckets only.
  buckets_ptr_t box = head != nullptr ? buckets_clone(head) : buckets_create();
  bucket_writer writer(box.get(), 0);
  for (uint64_t at = from - start, left = n; left != 0; bucket = bucket->next_, at = 0) {
    ORVEX_CHECK(bucket != nullptr && bucket != buckets_->head_ && bucket->size_ != UINT64_MAX);
    uint64_t const piece = std::min(left, bucket->size_ - at);
    if (piece != 0) writer.append_range(bucket, at, piece);
    left -= piece;
  }
  return box;
}

bool mp4_scanner_t::has_brand(uint32_t brand) const {
  const_iterator const last = end();
  if (ftyp_ == last) return false;
  buckets_ptr_t const box = read_box(ftyp_);
  ftyp_i const ftyp(box.get());
  for (uint64_t i = 8; i + 4 <= ftyp.size_; i += 4) {
    if (read_32(ftyp.data_ + i) == brand) return true;
  }
  return false;
}

bool starts_chunk(uint32_t type) {
  return type == fourcc("moof") || type == fourcc("styp") || type == fourcc("emsg") || type == fourcc("prft");
}

std::size_t fragment_header_in(uint8_t const* bytes, std::size_t n) {
  for (std::size_t p = 0; p + fragment_header_bytes <= n; ++p) {
    uint8_t const* const b = bytes + p;
    if (std::memcmp(b + 4, "moof", 4) == 0 && std::memcmp(b + 12, "mfhd", 4) == 0 && read_32(b + 8) == 16 &&
        read_32(b) >= fragment_header_bytes) {
      return p;
    }
  }
  return n;
}

namespace {

std::string hex_offset(uint64_t offset) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[offset & 15]);
    offset >>= 4;
  } while (offset != 0);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "0x" + digits;
}

// Where the movie box's slot stands in mp4_scanner_t::slots().
constexpr std::size_t moov_slot = 3;

// Whether the walk ends after the box just recorded: once a movie box has
// been met, at the first fragment, index or mfra, and at media data while
// it ends the walk.
bool walk_ends(mp4_scanner_t::counts_t const& counts, bool media_data_ends) {
  return counts.moovs != 0 &&
         ((media_data_ends && counts.mdats != 0) || counts.moofs != 0 || counts.sidxs != 0 || counts.mfras != 0);
}

}  // namespace

// The movie and mfra boxes are held in memory whole: refuse sizes no real
// file comes near, and more of them than one such box, before a byte of
// them is read.
void mp4_scanner_t::hold(box_preamble_t const& box, uint64_t size) {
  if (size > mp4_scanner_max_resident_box - resident_) refuse_to_hold(box, size);
  resident_ += size;
}

namespace {

// The boxes of a movie box that hold boxes only, walked for free and skip
// boxes to leave out: down to a sample table's children (moov > trak >
// mdia > minf > stbl). A container deeper than that is kept as it is.
bool walked_container(uint32_t type) {
  switch (type) {
    case fourcc("trak"):
    case fourcc("mdia"):
    case fourcc("minf"):
    case fourcc("stbl"):
    case fourcc("dinf"):
    case fourcc("edts"):
    case fourcc("udta"):
    case fourcc("mvex"):
      return true;
    default:
      return false;
  }
}
constexpr int deepest_container = 3;

// A movie box up to this size is read in one piece before its free boxes
// are left out.
constexpr uint64_t movie_read_whole = 16u << 20;

bool left_out(uint32_t type) { return type == fourcc("free") || type == fourcc("skip"); }

void store_be(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes; i-- != 0; value >>= 8) out[i] = static_cast<uint8_t>(value);
}

}  // namespace

// The header of the box at `at` inside a container that ends at `end`;
// false where none fits there: those bytes are kept as they are, for the
// movie box's view to judge as it judges them in the input.
bool mp4_scanner_t::child_header(uint64_t at, uint64_t end, box_preamble_t& child) const {
  uint64_t const rest = end - at;
  if (rest < 8) return false;
  uint8_t bytes[16];
  copy_input(at, std::min<uint64_t>(16, rest), bytes);
  child.size_ = read_32(bytes);
  child.type_ = read_32(bytes + 4);
  child.preamble_size_ = 8;
  if (child.size_ == 1) {
    if (rest < 16) return false;
    child.size_ = read_64(bytes + 8);
    child.preamble_size_ = 16;
  }
  return child.size_ >= child.preamble_size_ && child.size_ <= rest;
}

uint64_t mp4_scanner_t::kept_children(uint64_t begin, uint64_t end, int depth) const {
  uint64_t kept = 0;
  for (uint64_t at = begin; at != end;) {
    box_preamble_t child;
    if (!child_header(at, end, child)) return kept + (end - at);
    if (walked_container(child.type_) && depth <= deepest_container) {
      kept += child.preamble_size_ + kept_children(at + child.preamble_size_, at + child.size_, depth + 1);
    } else if (!left_out(child.type_)) {
      kept += child.size_;
    }
    at += child.size_;
  }
  return kept;
}

uint8_t* mp4_scanner_t::copy_children(uint64_t begin, uint64_t end, int depth, uint8_t* out) const {
  for (uint64_t at = begin; at != end;) {
    box_preamble_t child;
    if (!child_header(at, end, child)) {
      copy_input(at, end - at, out);
      return out + (end - at);
    }
    if (walked_container(child.type_) && depth <= deepest_container) {
      uint8_t* const header = out;
      copy_input(at, child.preamble_size_, header);
      out = copy_children(at + child.preamble_size_, at + child.size_, depth + 1, header + child.preamble_size_);
      uint64_t const size = static_cast<uint64_t>(out - header);
      if (child.preamble_size_ == 8) store_be(header, size, 4);
      else store_be(header + 8, size, 8);
    } else if (!left_out(child.type_)) {
      copy_input(at, child.size_, out);
      out += child.size_;
    }
    at += child.size_;
  }
  return out;
}

void mp4_scanner_t::copy_input(uint64_t offset, uint64_t n, uint8_t* out) const {
  if (movie_read_ != nullptr) {
    ORVEX_CHECK(offset >= movie_read_at_ && offset - movie_read_at_ <= movie_read_size_ &&
                n <= movie_read_size_ - (offset - movie_read_at_));
    std::memcpy(out, movie_read_ + (offset - movie_read_at_), n);
    return;
  }
  // A large box is read a window at a time: its copy is all that is held.
  while (n != 0) {
    uint64_t const piece = std::min(n, largest_header_window);
    bool const read = peek(offset, piece, out);
    ORVEX_CHECK(read);
    offset += piece;
    out += piece;
    n -= piece;
  }
}

void mp4_scanner_t::read_bytes(uint64_t offset, uint64_t n, uint8_t* out) const {
  ORVEX_CHECK(offset <= filesize_ && n <= filesize_ - offset);
  for (uint64_t piece = 0; n != 0; offset += piece, out += piece, n -= piece) {
    piece = std::min(n, largest_header_window);
    if (!peek(offset, piece, out)) buckets_flatten(range(offset, piece).get(), out);
  }
}

void mp4_scanner_t::read_movie(const_iterator const& it, uint64_t size) {
  box_preamble_t const box = *it;
  uint64_t const begin = it.offset_ + box.preamble_size_;
  uint64_t const end = it.offset_ + size;
  movie_.reset();
  // A movie box of a common size is read in one piece (its headers one by
  // one would cost a read each from a remote input), and what it keeps is
  // copied from there. Any other has its headers walked first: the budget
  // is charged with what is held before a byte of that is read.
  buckets_ptr_t whole;
  if (size <= movie_read_whole && size <= mp4_scanner_max_resident_box - resident_) {
    whole = buckets_copy(range(it.offset_, size).get());
    movie_read_ = buckets_flatten(whole.get());
    movie_read_at_ = it.offset_;
    movie_read_size_ = size;
  }
  struct forget_t {
    mp4_scanner_t const* scanner;
    ~forget_t() { scanner->movie_read_ = nullptr; }
  } const forget{this};
  uint64_t const held_size = box.preamble_size_ + kept_children(begin, end, 0);
  hold(box, held_size);
  if (held_size == size) {
    // Nothing left out: the box as stored, in one read.
    if (!whole) {
      whole = buckets_copy(range(it.offset_, size).get());
      buckets_flatten(whole.get());
    }
    movie_ = std::move(whole);
    return;
  }
  bucket_ptr_t flat = bucket_heap_create(nullptr, held_size);
  uint8_t* out;
  uint64_t capacity;
  flat->data_->write(flat.get(), &out, &capacity);
  ORVEX_CHECK(capacity >= held_size);
  copy_input(it.offset_, box.preamble_size_, out);
  uint8_t const* const last = copy_children(begin, end, 0, out + box.preamble_size_);
  ORVEX_CHECK(last == out + held_size);
  if (box.preamble_size_ == 8) store_be(out, held_size, 4);
  else store_be(out + 8, held_size, 8);
  movie_ = buckets_create();
  buckets_push_back(movie_.get(), flat.release());
}

void mp4_scanner_t::drop_movie() {
  movie_.reset();
  movie_dropped_ = true;
}

void mp4_scanner_t::refuse_to_hold(box_preamble_t const& box, uint64_t size) const {
  std::string text = fourcc_to_string(box.type_) + " box too large to hold in memory: size=" + std::to_string(size);
  if (resident_ + kept_ != 0) text += ", " + std::to_string(resident_ + kept_) + " bytes held already";
  throw exception(ORVEX_415, text);
}

void mp4_scanner_t::keep(const_iterator const& it, uint32_t copies, uint64_t record) const {
  box_preamble_t const& box = *it;
  uint64_t const rest = it.offset_ < filesize_ ? filesize_ - it.offset_ : 0;
  uint64_t const size = box.size_ == 0 ? rest : box.size_;
  uint64_t const left = mp4_scanner_max_resident_box - resident_ - kept_;
  // Within the budget the product cannot wrap: size is then below 2^28.
  if (size > left || record > left || (copies != 0 && size > (left - record) / copies)) {
    throw exception(ORVEX_415, fourcc_to_string(box.type_) + " box at offset " + std::to_string(it.offset_) +
                                   " past what the load can keep in memory: size=" + std::to_string(size) + ", " +
                                   std::to_string(resident_ + kept_) + " bytes held already");
  }
  kept_ += copies * size + record;
}

bool mp4_scanner_t::held(bucket_t const* bucket, uint64_t at, uint64_t size) const {
  for (; bucket != nullptr && bucket != buckets_->head_ && in_memory(bucket); bucket = bucket->next_, at = 0) {
    if (bucket->size_ - at >= size) return true;
    size -= bucket->size_ - at;
  }
  return false;
}

bool mp4_scanner_t::ends_inside(const_iterator const& it, uint32_t* type) const {
  uint64_t const rest = it.offset_ < filesize_ ? filesize_ - it.offset_ : 0;
  // A header read already is whole: only its size is judged again.
  if (it.preamble_.preamble_size_ != 0) {
    if (type) *type = it.preamble_.type_;
    return it.preamble_.size_ > rest;
  }
  if (type) *type = 0;
  if (rest < 8) return true;
  uint8_t bytes[16];
  uint64_t const n = std::min<uint64_t>(16, rest);
  if (!peek(it.offset_, n, bytes)) {
    buckets_ptr_t const cut = range(it.offset_, n);
    std::memcpy(bytes, buckets_flatten(cut.get()), n);
  }
  uint64_t size = read_32(bytes);
  uint32_t preamble_size = 8;
  if (size == 1) {
    if (rest < 16) return true;
    size = read_64(bytes + 8);
    preamble_size = 16;
  }
  uint32_t const box_type = read_32(bytes + 4);
  if (type) *type = box_type;
  // A whole header of a valid size is the iterator's: a walk that asks for
  // it next reads it once.
  if (size == 0 || size >= preamble_size)
    it.preamble_ = box_preamble_t{box_type, size, preamble_size};
  return size > rest;
}

void mp4_scanner_t::record(const_iterator const& it, counts_t& counts) {
  box_preamble_t const& box = *it;
  bool const has_moof = counts.moofs != 0;
  if (context_.verbose_ >= 5) {
    log_trace(context_, hex_offset(it.offset_) + ": type=" + fourcc_to_string(box.type_) +
                            ", size=" + std::to_string(box.size_));
  }
  uint64_t const rest = filesize_ - it.offset_;
  if (box.size_ > rest) throw_box_beyond_input(box.type_, box.size_, box.size_ - rest);
  const_iterator const last = end();
  switch (box.type_) {
    case fourcc("ftyp"): ftyp_ = it; break;
    case fourcc("uuid"):
      if (counts.uuids++ == 0 && counts.moovs == 0) uuid_ = it;
      break;
    case fourcc("bloc"): bloc_ = it; break;
    case fourcc("moov"): {
      // Past media data the movie is the one before them: a later movie
      // box is neither read nor kept.
      if (past_media_data_) break;
      uint64_t const size = box.size_ == 0 ? rest : box.size_;
      moov_ = it;
      if (++counts.moovs == 1) {
        // A stream's preamble ends here: its later chunks start their walk
        // from this state.
        preamble_.size_ = it.offset_ + size;
        preamble_.counts_ = counts;
        auto const list = slots();
        for (std::size_t i = 0; i != list.size(); ++i) {
          preamble_.slots_[i] = *list[i] == last ? UINT64_MAX : list[i]->offset_;
        }
      }
      // A movie box already whole in memory (a stream chunk's preamble) is
      // not copied again; any other is read without its free boxes.
      uint64_t start = 0;
      bucket_t const* const bucket = locate(it.offset_, start);
      if (bucket == nullptr || !in_memory(bucket) || size > bucket->size_ - (it.offset_ - start)) {
        read_movie(it, size);
      } else {
        hold(box, size);
        movie_.reset();
      }
      break;
    }
    case fourcc("styp"):
      if (has_moof) throw exception(ORVEX_415, "styp box after a moof box");
      if (styp_ == last) styp_ = it;
      break;
    case fourcc("prft"):
      if (has_moof) throw exception(ORVEX_415, "prft box after a moof box");
      if (prft_ == last) prft_ = it;
      break;
    case fourcc("emsg"):
      if (has_moof) throw exception(ORVEX_415, "emsg box after a moof box");
      if (emsg_ == last) emsg_ = it;
      break;
    case fourcc("sidx"):
      if (counts.sidxs++ == 0) sidx_ = it;
      break;
    case fourcc("moof"):
      if (counts.moofs++ == 0) moof_ = it;
      break;
    case fourcc("mdat"):
      if (counts.mdats++ == 0) mdat_ = it;
      break;
    case fourcc("mfra"):
      ++counts.mfras;
      if (box.size_ != 8) mfra_ = it;
      break;
    default: break;
  }
}

mp4_scanner_t::const_iterator mp4_scanner_t::walk(const_iterator it, counts_t& counts, bool media_data_ends) {
  // Box headers only, each read once: a window read for one header serves
  // the headers after it (see copy_bytes), so even a run of tiny boxes
  // costs a read per window, not per box.
  for (const_iterator const last = end(); it != last; ++it) {
    // A recording cut off inside its first fragment: the walk ends at the
    // fragment, which the load leaves out (a header too short to name its
    // type may be one).
    // So is one after the boxes that lead a fragment, before its moof: the
    // load judges it with them, as it judges the same bytes in a file.
    uint32_t type = 0;
    if (counts.moovs != 0 && ends_inside(it, &type) && (type == 0 || starts_chunk(type) || leading_ != filesize_)) {
      cut_ = it.offset_;
      break;
    }
    record(it, counts);
    if (counts.moovs != 0 && leading_ == filesize_ && starts_chunk(type) && type != fourcc("moof")) leading_ = it.offset_;
    if (walk_ends(counts, media_data_ends)) break;
  }
  return it;
}

void check_named_mfra(uint64_t size, uint64_t input_size,
                      std::function<box_preamble_t(uint64_t offset)> const& header_at) {
  // Headers only, before the box is read: what its view would refuse
  // (no mfra there, or one without exactly one mfro) is refused here at the
  // cost of its headers. An mfra indexes one track per tfra; a box that
  // holds more headers than tracks can be is no real one.
  constexpr uint32_t most_children = 4096;
  uint64_t const offset = input_size - size;
  std::string const reason =
      "mfro names an mfra box of size=" + std::to_string(size) + " at offset " + std::to_string(offset);
  box_preamble_t const mfra = header_at(offset);
  if (mfra.type_ != fourcc("mfra") || (mfra.size_ != size && mfra.size_ != 0)) {
    throw exception(ORVEX_415, reason + ": no such box there");
  }
  uint32_t mfros = 0;
  uint64_t last_child = 0;
  uint32_t children = 0;
  for (uint64_t at = offset + mfra.preamble_size_; at != input_size;) {
    if (++children > most_children) throw exception(ORVEX_415, reason + ": too many boxes in it");
    box_preamble_t const child = header_at(at);
    uint64_t const rest = input_size - at;
    if (child.size_ > rest) throw_box_beyond_input(child.type_, child.size_, child.size_ - rest);
    if (child.type_ == fourcc("mfro")) ++mfros;
    last_child = at;
    at = child.size_ == 0 ? input_size : at + child.size_;
  }
  if (mfros != 1 || last_child != input_size - 16) {
    throw exception(ORVEX_415, reason + ": it does not end with its one mfro box");
  }
}

void mp4_scanner_t::check_trailing_mfra(uint64_t size) {
  // A few boxes are judged by their headers alone (one that swallows the
  // rest is refused unread); past them the box, which is held whole once
  // it passes, is read in one piece and checked in memory: read one by one
  // from a remote input, far-apart headers would cost a request each.
  constexpr uint32_t headers_alone = 8;
  uint32_t headers = 0;
  bool const in_memory = size <= mp4_scanner_mfra_in_memory;
  uint64_t const mfra_at = filesize_ - size;
  check_named_mfra(size, filesize_, [&](uint64_t offset) {
    if (++headers == headers_alone && in_memory) {
      buckets_flatten(buckets_.get(), mfra_at, size);
      cursor_ = nullptr;
    }
    const_iterator const it(this, offset);
    box_preamble_t const header = *it;
    uint64_t const rest = filesize_ - offset;
    uint64_t const box_size = header.size_ == 0 ? rest : header.size_;
    if (offset == mfra_at || header.type_ != fourcc("tfra") || box_size > rest) return header;
    // The track id follows the version and flags word.
    uint8_t id[4];
    if (box_size < header.preamble_size_ + 8 || !peek(offset + header.preamble_size_ + 4, 4, id)) {
      tfra_too_short_ = true;
      return header;
    }
    tfras_.push_back({it, read_32(id)});
    // What the window holds of the box is kept. A box that runs on past
    // the window by no more than a window is read to its end now, where the
    // walk goes on anyway (every tfra is read by a load that checks the
    // index); of a larger one the head is kept, which a read of the box
    // completes.
    buckets_ptr_t kept;
    if (!in_memory && window_ && offset >= window_at_ && offset - window_at_ < window_->size_) {
      uint64_t const in_window = std::min(box_size, window_->size_ - (offset - window_at_));
      uint64_t const held_size = box_size - in_window <= largest_header_window ? box_size : in_window;
      bucket_ptr_t bytes = bucket_heap_create(nullptr, held_size);
      uint8_t* out;
      uint64_t capacity;
      bytes->data_->write(bytes.get(), &out, &capacity);
      ORVEX_CHECK(capacity >= held_size);
      std::memcpy(out, window_->get() + (offset - window_at_), in_window);
      if (held_size != in_window) copy_input(offset + in_window, held_size - in_window, out + in_window);
      kept = buckets_create();
      buckets_push_back(kept.get(), bytes.release());
      resident_ += held_size;
      tfra_held_ += held_size;
    }
    tfra_heads_.push_back(std::move(kept));
    return header;
  });
  tfras_recorded_ = true;
}

std::vector<mp4_scanner_t::tfra_at_t> mp4_scanner_t::tfras() const {
  std::vector<tfra_at_t> found;
  if (mfra_ == end()) return found;
  uint64_t const mfra_end = mfra_->size_ == 0 ? filesize_ : mfra_.offset_ + mfra_->size_;
  // An mfra no real recording writes is refused unread, as one held whole
  // would be (what its check kept of it is held already).
  uint64_t const size = mfra_end - mfra_.offset_;
  if (size - tfra_held_ > mp4_scanner_max_resident_box - resident_ - kept_) {
    uint64_t start = 0;
    bucket_t* const bucket = locate(mfra_.offset_, start);
    if (bucket == nullptr || !held(bucket, mfra_.offset_ - start, size)) refuse_to_hold(*mfra_, size);
  }
  if (tfras_recorded_) {
    ORVEX_MEDIA_CHECK(!tfra_too_short_, "tfra box: its size does not hold its fields");
    return tfras_;
  }
  uint32_t mfros = 0;
  for (const_iterator it(this, mfra_.offset_ + mfra_->preamble_size_); it.offset_ < mfra_end; ++it) {
    box_preamble_t const& child = *it;
    if (child.size_ != 0 && child.size_ > mfra_end - it.offset_) {
      throw_box_beyond_input(child.type_, child.size_, child.size_ - (mfra_end - it.offset_));
    }
    if (child.type_ == fourcc("mfro")) ++mfros;
    if (child.type_ != fourcc("tfra")) continue;
    // The track id follows the version and flags word.
    uint8_t id[4];
    uint64_t const at = it.offset_ + child.preamble_size_ + 4;
    ORVEX_MEDIA_CHECK(child.size_ >= child.preamble_size_ + 8 && peek(at, 4, id),
                      "tfra box: its size does not hold its fields");
    found.push_back({it, read_32(id)});
  }
  ORVEX_MEDIA_CHECK(mfros == 1, "mfra box: exactly one mfro box is needed, and there is none or more than one");
  return found;
}

bool mp4_scanner_t::declares_fragments(const_iterator const& moov) const {
  buckets_ptr_t const moov_box = read_box(moov);
  moov_i const view(moov_box.get());
  return view.mvex_ != view.end();
}

bool mp4_scanner_t::walk_to_fragments(const_iterator stop, counts_t& counts, bool mvex) {
  // Media data end the walk of a file without fragments: its samples are
  // all in the movie box. With fragments declared, the fragments after the
  // media data (a file without mfra, or with one that indexes nothing) are
  // found only by walking on to the first of them. Without, fragments are
  // walked to all the same where no other media data lie before them (a
  // stream loads them, and judges their index): the headers after the
  // media data are read up to the first fragment, index or media data.
  auto const first_fragment = [this](const_iterator it) {
    for (++it; it != end(); ++it) {
      uint32_t type = 0;
      bool const inside = ends_inside(it, &type);
      if (starts_chunk(type) || type == fourcc("sidx")) return it;
      // Past the file's end, a box to its end, or a header of no valid size
      // (junk after the media data): no fragment follows.
      if (inside || it.preamble_.preamble_size_ == 0 || it.preamble_.size_ == 0 || type == fourcc("mdat") ||
          type == fourcc("moov")) {
        break;
      }
    }
    return end();
  };
  if (stop != end() && cut_ == filesize_ && counts.moofs == 0 && counts.sidxs == 0 && counts.mfras == 0) {
    const_iterator const from = mvex ? ++stop : first_fragment(stop);
    if (from != end()) {
      past_media_data_ = true;
      walk(from, counts, false);
    }
  }
  // Only a movie box that declares fragments makes a cut-off box one.
  if (cut_ != filesize_ && !mvex) {
    // The iterator owns the header it reads: it must outlive the read.
    const_iterator const cut(this, cut_);
    throw_box_beyond_input(cut->type_, cut->size_, cut->size_ - (filesize_ - cut_));  // a short header's own refusal
  }
  return mvex;
}

void mp4_scanner_t::judge_trailer() const {
  if (!trailer_fault_.empty()) throw exception(ORVEX_415, trailer_fault_);
}

mp4_scanner_t::mp4_scanner_t(mp4_process_context_t& context, buckets_ptr_t buckets, movie_first_t)
    : context_(context),
      buckets_(std::move(buckets)),
      filesize_(buckets_size(buckets_.get())),
      cut_(filesize_),
      leading_(filesize_) {
  {
    uint8_t bytes[16];
    uint64_t const n = std::min<uint64_t>(sizeof bytes, filesize_);
    if (!peek(0, n, bytes)) std::memcpy(bytes, buckets_flatten(range(0, n).get()), n);
    judge_first_box(bytes, n);
  }
  const_iterator const first = begin();
  // An input cut off inside its first box is the input's fault.
  if (first->size_ > filesize_) throw_box_beyond_input(first->type_, first->size_, first->size_ - filesize_);
  {
    buckets_ptr_t const box = read_box(first);
    ftyp_i const check(box.get());
  }
  const_iterator const last = end();
  for (const_iterator* const slot : slots()) *slot = last;
  counts_t counts;
  const_iterator const stop = walk(first, counts, true);
  if (counts.moovs == 0)
    throw exception(ORVEX_MISSING_MOOV, "no moov box at the top level (" +
                                            std::to_string(counts.moofs) + " moof, " +
                                            std::to_string(counts.mdats) + " mdat boxes)");

  bool const mvex = walk_to_fragments(stop, counts, declares_fragments(moov_));
  // Fragments right after a movie box that declares none are loaded all the
  // same: their index is read and judged as a stream's end judges it.
  index_sought_ = (mvex || counts.moofs != 0) && counts.mfras == 0;
}

mp4_scanner_t::mp4_scanner_t(mp4_process_context_t& context, buckets_ptr_t buckets, trailer_t trailer)
    : mp4_scanner_t(context, std::move(buckets), movie_first) {
  find_index(trailer);
}

void mp4_scanner_t::find_index(trailer_t trailer_kind) {
  if (!index_sought_) return;
  index_sought_ = false;
  mfra_ = end();
  if (filesize_ < 16) return;
  // The tail is read in one piece, from where the bytes in memory end:
  // cutting a resident movie box would have the load copy it whole.
  uint64_t from = filesize_ - std::min<uint64_t>(filesize_, 65536);
  uint64_t start = 0;
  for (bucket_t const* bucket = locate(from, start); bucket != nullptr && from != filesize_ && in_memory(bucket);
       bucket = bucket->next_ == buckets_->head_ ? nullptr : bucket->next_) {
    start += bucket->size_;
    from = start;
  }
  if (from != filesize_) buckets_flatten(buckets_.get(), from, filesize_ - from);
  cursor_ = nullptr;
  uint8_t trailer[16];
  bool const read = peek(filesize_ - 16, 16, trailer);
  ORVEX_CHECK(read);
  uint8_t const* const bytes = trailer + 16;
  if (read_32(bytes - 12) == fourcc("mfro")) {
    uint64_t const size = read_32(bytes - 4);
    // An mfro naming more bytes than the input (or fewer than a box
    // header) is ignored rather than followed outside the input.
    if (size >= 16 && size <= filesize_ && size <= mp4_scanner_max_resident_box - resident_) {
      try {
        check_trailing_mfra(size);
      } catch (exception const& e) {
        if (trailer_kind == trailer_t::judged || e.code_ != ORVEX_415) throw;
        trailer_fault_ = e.words_;
        return;
      }
      mfra_ = const_iterator(this, filesize_ - size);
      if (size <= mp4_scanner_mfra_in_memory) {
        resident_ += size;
        buckets_flatten(buckets_.get(), filesize_ - size, size);
        cursor_ = nullptr;
      }
    }
  }
}

mp4_scanner_t::mp4_scanner_t(mp4_process_context_t& context, buckets_ptr_t buckets, preamble_t const& preamble)
    : context_(context),
      buckets_(std::move(buckets)),
      filesize_(buckets_size(buckets_.get())),
      cut_(filesize_),
      leading_(filesize_),
      preamble_(preamble) {
  const_iterator const last = end();
  ORVEX_CHECK(preamble.counts_.moovs != 0 && preamble.size_ <= filesize_);
  auto const list = slots();
  for (std::size_t i = 0; i != list.size(); ++i) {
    uint64_t const offset = preamble.slots_[i];
    *list[i] = offset == UINT64_MAX ? last : const_iterator(this, offset);
  }
  counts_t counts = preamble.counts_;
  // Where a walk over the whole chunk stands after the preamble's movie box.
  const_iterator stop = moov_;
  if (!walk_ends(counts, true)) stop = walk(const_iterator(this, preamble.size_), counts, true);
  walk_to_fragments(stop, counts, preamble.mvex_);
  // Boxes that lead a fragment whose moof the stream never gave (it ended
  // first, or their sizes ran past it) are a fragment cut off, as a file's
  // load finds them at its end: the load walks them.
  if (preamble.mvex_ && cut_ == filesize_ && moof_ == last && sidx_ == last) cut_ = leading_;
}

mp4_scanner_t::preamble_t mp4_scanner_t::preamble() const {
  preamble_t preamble = preamble_;
  preamble.mvex_ = declares_fragments(const_iterator(this, preamble.slots_[moov_slot]));
  return preamble;
}

}  // namespace orvex
