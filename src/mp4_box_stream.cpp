#include "mp4_box_stream.hpp"

#include "mp4_error.hpp"
#include "mp4_io.hpp"
#include "mp4_scanner.hpp"

#include <algorithm>
#include <string>

namespace orvex {

mp4_box_stream_t::mp4_box_stream_t(buckets_ptr_t input) : input_(std::move(input)) {
  ORVEX_CHECK(input_ != nullptr);
  for (bucket_t const* b = input_->head_->next(); b != input_->head_ && !streamed_; b = b->next())
    streamed_ = b->data_->type() == bucket_type_strm;
}

namespace {

// Moves up to n bytes of the input's front to the end of target, reading a
// stream as far as needed; fewer only when the input ends first. Returns
// the bytes moved.
uint64_t move_available(buckets_t* input, uint64_t n, buckets_t* target) {
  bucket_t* const head = input->head_;
  uint64_t moved = 0;
  while (moved != n && head->next() != head) {
    bucket_t* const first = head->next();
    uint64_t const size = first->establish_size();
    if (size == 0) {
      // A stream that delivered nothing more.
      first->remove();
      delete first;
      continue;
    }
    uint64_t const take = std::min(size, n - moved);
    if (take < size) first->split(take);
    buckets_push_back(target, first);
    moved += take;
  }
  return moved;
}

// Moves up to n (at most 8) bytes of the input's front to the end of the
// header list and copies them into out; false when the input ends first.
bool take_header_bytes(buckets_t* input, uint64_t n, buckets_t* header, uint8_t* out) {
  buckets_ptr_t part = buckets_create();
  uint64_t const moved = move_available(input, n, part.get());
  if (moved == n) buckets_flatten(part.get(), out);
  bucket_list_splice(splice_source(part.get()), splice_target(header));
  return moved == n;
}

// Whether the next n bytes of the input (all of it, where it ends first)
// lie in a file or on an origin, in buckets of known size: moving them
// reads nothing, and they are fetched only when a sample is read (a piece
// of the file read already, for a header before them, is held as it is).
bool stored_ahead(buckets_t const* input, uint64_t n) {
  for (bucket_t const* b = input->head_->next(); n != 0 && b != input->head_; b = b->next()) {
    uint32_t const type = b->data_->type();
    bool const of_file = type == bucket_type_file || type == bucket_type_http || type == bucket_type_iobf;
    if (!of_file || b->size() == UINT64_MAX) return false;
    n -= std::min(n, b->size());
  }
  return true;
}

}  // namespace

stream_box_t mp4_box_stream_t::read_box() { return read_box({}); }

stream_box_t mp4_box_stream_t::read_box(std::function<void(stream_box_t const& header, uint64_t size)> const& judge) {
  // Empty nodes (a stream that delivered nothing more) are dropped.
  bucket_t* const head = input_->head_;
  while (head->next() != head) {
    bucket_t* const first = head->next();
    if (first->establish_size() != 0) break;
    first->remove();
    delete first;
  }
  if (head->next() == head) return {};

  stream_box_t box;
  box.buckets_ = buckets_create();
  buckets_t* const bytes_of_box = box.buckets_.get();
  // Whatever arrived of a box the input ends inside is its last.
  auto const cut_short = [&]() -> stream_box_t {
    box.size_ = box.bytes();
    box.cut_short_ = true;
    position_ += box.bytes();
    return std::move(box);
  };

  uint8_t bytes[8];
  if (!take_header_bytes(input_.get(), 4, bytes_of_box, bytes)) return cut_short();
  uint64_t size = read_32(bytes);
  uint64_t preamble = 4;
  // Size 0: the box runs to the end of the input; its header has a type.
  if (size >= 8 || size == 1 || size == 0) {
    if (!take_header_bytes(input_.get(), 4, bytes_of_box, bytes)) return cut_short();
    box.type_ = read_32(bytes);
    preamble = 8;
    if (size == 1) {
      if (!take_header_bytes(input_.get(), 8, bytes_of_box, bytes)) return cut_short();
      size = read_64(bytes);
      preamble = 16;
    }
  }
  box.preamble_size_ = preamble;
  if (judge) judge(box, size);
  // Media data still in a file or on an origin are taken by reference,
  // whatever their size: nothing of them is held until a sample is read.
  box.stored_ = box.type_ == fourcc("mdat") &&
                stored_ahead(input_.get(), size == 0 ? UINT64_MAX : size - std::min(size, preamble));
  // Large media data arriving in memory go to disk as they arrive, and
  // are read from there as stored ones are. Those of a size of 0 go once
  // more than the threshold of them has arrived.
  bool const spooled = spool_ != nullptr && box.type_ == fourcc("mdat") && !box.stored_;
  if (spooled && size == 0) {
    buckets_ptr_t const held = buckets_create();
    uint64_t const body = move_available(input_.get(), stream_spool_threshold + 1, held.get());
    // What arrived goes back in front of the rest.
    bucket_list_splice(splice_source(input_.get()), splice_target(held.get()));
    bucket_list_splice(splice_source(held.get()), splice_target(input_.get()));
    if (body <= stream_spool_threshold) {
      box.size_ = preamble + move_available(input_.get(), body, bytes_of_box);
      position_ += box.size_;
      return box;
    }
  }
  if (spooled && (size == 0 || (size > stream_spool_threshold && size >= preamble))) {
    uint64_t const body = size == 0 ? UINT64_MAX : size - preamble;
    uint64_t const moved = spool_->move(input_.get(), body, bytes_of_box, "mdat");
    box.stored_ = true;
    if (size != 0 && moved != body) return cut_short();
    box.size_ = size == 0 ? preamble + moved : size;
    position_ += box.size_;
    return box;
  }
  if (pass_large_indexes_ && box.type_ == fourcc("mfra") && size > max_stream_box_size && !box.stored_) {
    return pass_index(std::move(box), size);
  }
  if (box.stored_ && size == 0) {
    box.size_ = preamble + move_available(input_.get(), UINT64_MAX, bytes_of_box);
    position_ += box.size_;
    return box;
  }
  // A size is the input's fault (415) only by what arrived: a box the
  // input ends inside is cut short whatever it claims, as in a file, so a
  // header that announces more than the limit is refused once one byte
  // past the limit shows that the input goes on.
  if (size > max_stream_box_size && !box.stored_) {
    uint64_t const body = move_available(input_.get(), max_stream_box_size - preamble + 1, bytes_of_box);
    if (body <= max_stream_box_size - preamble) return cut_short();
    // A fragment's records past the bound are valid media this engine does
    // not hold, as a walk of the same fragment in a file finds.
    if (box.type_ == fourcc("moof")) {
      throw exception(ORVEX_NOT_IMPLEMENTED, "moof box: its size " + std::to_string(size) + " is more than the " +
                                                 std::to_string(max_stream_box_size) +
                                                 " bytes one fragment's records may take");
    }
    throw exception(ORVEX_415, fourcc_to_string(box.type()) + " box: its size " + std::to_string(size) +
                                   " is more than the " + std::to_string(max_stream_box_size) +
                                   " bytes a box of a streamed input may hold");
  }
  if (size != 0 && size < preamble) {
    // A size below 8 leaves the type unread.
    std::string const name = preamble == 4 ? std::string("a box") : fourcc_to_string(box.type()) + " box";
    throw exception(ORVEX_415, name + ": its size " + std::to_string(size) + " is smaller than its " +
                                   std::to_string(preamble == 4 ? 8 : preamble) + "-byte header");
  }
  if (size == 0) {
    // Held whole like any box, so under the same bound: one byte past it
    // shows that the input goes on.
    uint64_t const body = move_available(input_.get(), max_stream_box_size - preamble + 1, bytes_of_box);
    if (body > max_stream_box_size - preamble) {
      throw exception(ORVEX_415, fourcc_to_string(box.type()) + " box: its size field is 0, and the rest of the "
                                     "input it claims is more than the " + std::to_string(max_stream_box_size) +
                                     " bytes a box of a streamed input may hold");
    }
    box.size_ = preamble + body;
  } else {
    box.size_ = size;
    if (move_available(input_.get(), size - preamble, bytes_of_box) != size - preamble) return cut_short();
  }
  position_ += box.size_;
  return box;
}

stream_box_t mp4_box_stream_t::pass_index(stream_box_t box, uint64_t size) {
  uint64_t const preamble = box.preamble_size_;
  uint64_t const start = position_;
  uint64_t passed = preamble;  // of the box
  // Moves up to n bytes of the box on, a window at a time, into `keep`
  // (dropped where null); false where the input ends first.
  auto const pass = [&](uint64_t n, buckets_t* keep) {
    while (n != 0) {
      buckets_ptr_t const window = buckets_create();
      uint64_t const step = move_available(input_.get(), std::min(n, stream_spool_window), keep ? keep : window.get());
      passed += step;
      n -= step;
      if (step == 0) return false;
    }
    return true;
  };
  bool cut = false;
  // Judged by its headers as they pass, as a scan judges the mfra a trailing
  // mfro names: the children visited in order, the bytes between dropped.
  auto const header_at = [&](uint64_t offset) -> box_preamble_t {
    if (offset == start) return {box.type_, size, static_cast<uint32_t>(preamble)};
    if (cut || !pass(offset - start - passed, nullptr)) {
      cut = true;
      return {0, 8, 8};  // the rest is not judged: the input ended inside
    }
    // Eight bytes, and eight more for a 64-bit size: no header reads into
    // the box after it.
    buckets_ptr_t const head = buckets_create();
    cut = !pass(std::min<uint64_t>(8, size - passed), head.get());
    uint64_t held = buckets_size(head.get());
    if (held < 8) return {0, 8, 8};
    uint8_t bytes[16];
    buckets_flatten(head.get(), bytes);
    if (read_32(bytes) == 1 && !cut) {
      cut = !pass(std::min<uint64_t>(8, size - passed), head.get());
      held = buckets_size(head.get());
      buckets_flatten(head.get(), bytes);
    }
    return read_box_preamble(bytes, held);
  };
  try {
    check_named_mfra(size, start + size, header_at);
  } catch (exception const&) {
    if (!cut) throw;
  }
  if (!cut) cut = !pass(size - passed, nullptr);
  position_ = start + passed;
  box.size_ = cut ? preamble : size;
  box.cut_short_ = cut;
  return box;
}

uint64_t mp4_box_stream_t::skip(uint64_t n) {
  buckets_ptr_t const passed = buckets_create();
  uint64_t const moved = move_available(input_.get(), n, passed.get());
  position_ += moved;
  return moved;
}

}  // namespace orvex
