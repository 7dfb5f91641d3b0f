#include "mp4_sample_source.hpp"

#include "avc_util.hpp"
#include "mp4_chunk_stream.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_fragment_times.hpp"
#include "mp4_handler_io.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_sample_loader.hpp"
#include "mp4_process.hpp"
#include "mp4_scanner.hpp"
#include "work_counts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <deque>
#include <vector>

namespace orvex {

// The samples of a loaded table. Handing a sample out advances only the
// cursor; its bytes come off the fronts of the fragment's two lists, which
// therefore always start with the cursor's sample.
class fragment_samples_source_t final : public sample_source_t {
 public:
  fragment_samples_source_t(trak_t trak, fragment_samples_t fragment_samples)
      : trak_(std::move(trak)),
        fragment_samples_(std::move(fragment_samples)),
        cursor_(fragment_samples_.first_) {}

  trak_t const& trak() const override { return trak_; }

  uint64_t get_base_media_decode_time() const override {
    return fragment_samples_.get_base_media_decode_time();
  }

  optional<full_sample_t> read_sample() override {
    if (cursor_ == fragment_samples_.samples_.size()) return {};
    sample_t const& sample = fragment_samples_.samples_[cursor_];
    full_sample_t full = take_full_sample(sample, fragment_samples_.data_.get(),
                                          fragment_samples_.aux_data_.get());
    ++cursor_;
    return optional<full_sample_t>(std::move(full));
  }

  // The records of the samples still to come, the next one first.
  std::span<sample_t const> ahead() const {
    return std::span<sample_t const>(fragment_samples_.samples_).subspan(cursor_);
  }

  // The bytes still to come, the next sample's first.
  buckets_t const* data_ahead() const { return fragment_samples_.data_.get(); }

  // Drops the next n samples unread: their bytes leave the lists in one
  // piece, so nothing is fetched for them.
  void skip(std::size_t n) {
    uint64_t bytes = 0;
    uint64_t aux_bytes = 0;
    for (sample_t const& sample : ahead().first(n)) {
      bytes += sample.size_;
      aux_bytes += sample.aux_size_;
    }
    if (bytes != 0) buckets_split(fragment_samples_.data_.get(), bytes);
    if (aux_bytes != 0) buckets_split(fragment_samples_.aux_data_.get(), aux_bytes);
    cursor_ += n;
  }

 private:
  trak_t trak_;
  fragment_samples_t fragment_samples_;
  // An index rather than an iterator: it stays valid when the source moves.
  std::size_t cursor_;
};

// The sign of dts + cto - begin, in a range where nothing wraps.
int compare_pts(uint64_t dts, int32_t cto, uint64_t begin) {
  __int128 const d = static_cast<__int128>(dts) + cto - static_cast<__int128>(begin);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// The samples of a file's track whose fragments are loaded a page at a
// time, each page handed out as a loaded table's samples are. A page's last
// sample lasts until the next page's first fragment (fragment_time_t::add):
// it is handed out once that page is loaded.
class paged_samples_source_t final : public sample_source_t {
 public:
  paged_samples_source_t(mp4_process_context_t& context, paged_table_t table)
      : context_(context),
        trak_(std::move(table.first_.trak_)),
        base_media_decode_time_(table.first_.fragment_samples_.get_base_media_decode_time()),
        rest_(std::move(table.rest_)) {
    ORVEX_CHECK(rest_ != nullptr);
    page_.emplace(trak_t(0, trak_.mdia_.hdlr_.handler_type_), std::move(table.first_.fragment_samples_));
  }

  trak_t const& trak() const override { return trak_; }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }

  // Where a seek to `begin` starts decoding, found as over a loaded table
  // (below); the pages go on from there.
  optional<uint64_t> skip_toward(uint64_t begin) override;

 private:
  // Goes on from record n of the page held and the movie box's table after
  // it (decoded from `dts` on), the records before it unread: within the
  // page held, or a page loaded from it.
  void skip(uint64_t n, uint64_t dts) {
    std::size_t const held = page_->ahead().size();
    if (n < held) {
      page_->skip(static_cast<std::size_t>(n));
    } else {
      page_.reset();
      rest_->skip_table(n - held);
      page_.emplace(trak_t(0, trak_.mdia_.hdlr_.handler_type_), rest_->next(context_));
    }
    base_media_decode_time_ = dts;
  }

 public:
  optional<full_sample_t> read_sample() override {
    for (;;) {
      optional<full_sample_t> sample = page_->read_sample();
      if (!sample) {
        if (rest_->done()) return {};
        next_page();
        continue;
      }
      if (page_->ahead().empty() && !rest_->done()) {
        uint32_t const lasts = next_page();
        sample->duration_ = duration_once_ended(sample->duration_, lasts);
      }
      return sample;
    }
  }

 private:
  // Loads pages up to one with samples, or to the end; how long the sample
  // before them lasts (0: as written).
  uint32_t next_page() {
    for (;;) {
      if (rest_->done()) return rest_->held_sample_lasts(true);
      // Every sample of the page held is handed out: it goes before the next
      // is loaded, so that one page is held at a time.
      page_.reset();
      page_.emplace(trak_t(0, trak_.mdia_.hdlr_.handler_type_), rest_->next(context_));
      if (!page_->ahead().empty()) return rest_->held_sample_lasts(false);
    }
  }

  mp4_process_context_t& context_;
  trak_t trak_;
  uint64_t base_media_decode_time_;
  std::unique_ptr<fragment_pager_t> rest_;
  optional<fragment_samples_source_t> page_;
};

namespace {

// Where a stream of a file jumps by its index for a seek to a time: the
// fragment's first box, and the decode time the whole stream gives its
// first sample.
struct landing_t {
  uint64_t offset_;
  uint64_t time_;
};

optional<landing_t> land_by_index(mp4_process_context_t& context, fragment_index_t const& index,
                                  stream_chunk_loader_t& loader, trak_t const& trak,
                                  optional<fragment_time_t> const& movie_samples, uint64_t time);

}  // namespace

// The samples of one track of a fragmented stream, chunk by chunk: the
// first chunk is scanned and loaded as a file of its own; every later one
// (the same preamble, then one fragment) is scanned from the end of its
// preamble on and loaded from what the first one's movie box gave, so that
// the movie box and the samples it lists are read once per stream. A delegate
// over each chunk hands its samples out. One sample is kept ahead, so that
// the base decode time is that of the first chunk that has a sample of the
// track.
class streaming_buckets_source_t final : public sample_source_t {
 public:
  streaming_buckets_source_t(mp4_process_context_t& context, mp4_chunk_stream_t chunk_stream, uint32_t track_id,
                             fragment_index_t index, table_watch_t watch)
      : context_(context),
        chunk_stream_(std::move(chunk_stream)),
        track_id_(track_id),
        index_(std::move(index)),
        watch_(std::move(watch)) {
    delegate_.emplace(make_delegate(chunk_stream_.read()));
    trak_ = std::make_unique<trak_t>(delegate_->source_.trak());
    look_ahead_ = pull_sample();
    if (delegate_) base_media_decode_time_ = delegate_->source_.get_base_media_decode_time();
  }

  trak_t const& trak() const override { return *trak_; }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }

  optional<full_sample_t> read_sample() override {
    optional<full_sample_t> sample = std::move(look_ahead_);
    look_ahead_ = pull_sample();
    // A chunk's last sample lasts until the next chunk's samples start, as
    // the loader's rules end it (pull_sample took that from it).
    if (sample) sample->duration_ = duration_once_ended(sample->duration_, gap_);
    gap_ = 0;
    return sample;
  }

  optional<uint64_t> skip_toward(uint64_t time) override {
    if (!index_ || !chunk_loader_) return {};
    // The index serves one seek: what it holds (its scan) goes with it.
    fragment_index_t const index = std::move(index_);
    index_ = {};
    optional<landing_t> const landing =
        land_by_index(context_, index, *chunk_loader_, *trak_, movie_samples_, time);
    if (!landing || !chunk_stream_.skip_to(landing->offset_)) return {};
    // What was read before the jump is dropped; the first chunk's track and
    // composition shift stay the stream's.
    look_ahead_.reset();
    chunk_loader_->jumped();
    delegate_ = next_delegate();
    look_ahead_ = pull_sample();
    gap_ = 0;
    // The source now yields from there, at the time the whole stream gives
    // that fragment.
    base_media_decode_time_ = landing->time_;
    return base_media_decode_time_;
  }

 private:
  // A loaded chunk and what loading took off its composition offsets: the
  // edit list's media time and, for a chunk that starts at decode time 0, the
  // first sample's offset. Only the first chunk of a stream starts at 0, so
  // the later ones are brought to the first one's shift; otherwise their
  // pictures would be presented late by that offset.
  struct delegate_t {
    fragment_samples_source_t source_;
    optional<int64_t> shift_;  // none when the chunk has no sample of the track
  };

  delegate_t make_delegate(buckets_ptr_t buckets) {
    ORVEX_CHECK(buckets != nullptr);
    if (chunk_loader_) return later_delegate(std::move(buckets));
    mp4_scanner_t const scanner(context_, std::move(buckets));
    time_range_t timespan(0, UINT64_MAX);
    int64_t removed = 0;
    fragment_time_t first_fragment;
    sample_table_t table =
        load_samples(context_, scanner, track_id_, url_t(), timespan, &removed, left_out_report(), &first_fragment);
    // A first chunk without a fragment holds the movie box's own samples,
    // which place the first fragment (fragment_time_t::placed_at).
    // Otherwise it is the first fragment, at its own time.
    if (scanner.moof_ == scanner.end() && first_fragment.next_start_ != UINT64_MAX) {
      movie_samples_ = first_fragment;
    }
    fragment_samples_t const& samples = table.fragment_samples_;
    show(table.trak_, samples);
    optional<int64_t> shift;
    if (samples.first_ < samples.samples_.size()) shift = removed;
    chunk_loader_ = std::make_unique<stream_chunk_loader_t>(scanner, track_id_, first_fragment);
    preamble_ = scanner.preamble();
    return delegate_t{fragment_samples_source_t(std::move(table.trak_), std::move(table.fragment_samples_)),
                      shift};
  }

  delegate_t later_delegate(buckets_ptr_t chunk) {
    mp4_scanner_t const scanner(context_, std::move(chunk), preamble_);
    int64_t removed = 0;
    fragment_samples_t samples = chunk_loader_->load(context_, scanner, removed, left_out_report());
    show(*trak_, samples);
    optional<int64_t> shift;
    if (samples.first_ < samples.samples_.size()) shift = removed;
    // Only the first chunk's track is handed out.
    trak_t const trak(0, trak_->mdia_.hdlr_.handler_type_);
    return delegate_t{fragment_samples_source_t(trak, std::move(samples)), shift};
  }

  // A chunk's records to the watch, before any of them is handed out.
  void show(trak_t const& trak, fragment_samples_t const& samples) const {
    if (watch_ && !samples.empty())
      watch_(trak, std::span<sample_t const>(samples.samples_).subspan(samples.first_));
  }

  // What a chunk cut off leaves out is named in the stream's offsets.
  left_out_report_t left_out_report() const {
    mp4_chunk_stream_t::place_t const place = chunk_stream_.last_chunk_place();
    return {"mp4_sample_loader", place.in_chunk_, place.in_stream_};
  }

  optional<delegate_t> next_delegate() {
    buckets_ptr_t chunk = chunk_stream_.read();
    if (!chunk) return {};
    return make_delegate(std::move(chunk));
  }

  optional<full_sample_t> pull_sample() {
    while (delegate_) {
      if (optional<full_sample_t> sample = delegate_->source_.read_sample()) {
        if (!first_shift_) first_shift_ = delegate_->shift_;
        sample->cto_ = shifted_composition_offset(sample->cto_, *first_shift_ - *delegate_->shift_);
        return sample;
      }
      delegate_ = next_delegate();
      // The sample held ahead is ended by the first later chunk with
      // samples of the track, or, at the stream's end, by the rule for a
      // track's last sample.
      if (gap_ == 0) gap_ = chunk_loader_->held_sample_lasts(!delegate_);
    }
    return {};
  }

  mp4_process_context_t& context_;
  mp4_chunk_stream_t chunk_stream_;
  uint32_t track_id_;
  fragment_index_t index_;
  table_watch_t watch_;
  optional<delegate_t> delegate_;
  std::unique_ptr<trak_t> trak_;
  std::unique_ptr<stream_chunk_loader_t> chunk_loader_;  // once the first chunk is loaded
  mp4_scanner_t::preamble_t preamble_;                    // as the first chunk's scan met it
  uint64_t base_media_decode_time_ = UINT64_MAX;
  // The times the movie box's own samples leave, when the first chunk holds
  // them: they place the first fragment; none: it is at its own time.
  optional<fragment_time_t> movie_samples_;
  optional<int64_t> first_shift_;  // the shift of the first chunk with a sample of the track
  optional<full_sample_t> look_ahead_;
  uint32_t gap_ = 0;  // how long the look-ahead's sample before lasts; 0: as written
};

namespace {

// The look-ahead of a seek: at most this many samples or sample bytes are
// held while the start is searched for.
constexpr std::size_t max_seek_samples = 16384;
constexpr uint64_t max_seek_bytes = uint64_t{64} << 20;
// The walk back over a loaded table inspects at most this many sync samples
// and reads at most this many of their first bytes (one small read each,
// released before the next); past that, decoding starts at the input's
// start, which only decodes more.
constexpr std::size_t max_seek_inspections = 1024;
constexpr uint64_t max_seek_inspected_bytes = uint64_t{1} << 20;
// Reads of a remote resource cost a round trip each: the walk makes at most
// this many, each of at most one window of bytes (plus the heads it grows
// by), before it gives up as above.
constexpr std::size_t max_seek_remote_reads = 32;
constexpr uint64_t max_seek_window = 65536;
// A new window reaches this far past its head at most, whatever the heads
// before needed: one long head does not widen every window after it.
constexpr uint64_t max_seek_head_guess = 4096;
// The samples looked at to place a window (zero-sized ones move nothing).
constexpr std::size_t max_window_scan = 16384;

// Whether an AVC SEI NAL unit holds a recovery point message.
bool has_recovery_point(uint8_t const* nal, uint64_t size) {
  std::vector<uint8_t> rbsp(nal + 1, nal + size);
  uint32_t zero_run = 0;
  uint8_t const* const end = strip_trailing_zeros(
      rbsp.data(), remove_emulation_prevention(rbsp.data(), rbsp.data(), rbsp.data() + rbsp.size(), zero_run));
  uint8_t const* p = rbsp.data();
  // A message's type and size: runs of 255 plus a last byte below it.
  auto read_value = [&](uint64_t& value) {
    for (value = 0; p != end;) {
      uint8_t const byte = *p++;
      value += byte;
      if (byte != 0xff) return true;
    }
    return false;
  };
  // The trailing bits end the messages.
  while (p != end && !(end - p == 1 && *p == 0x80)) {
    uint64_t type = 0;
    uint64_t payload_size = 0;
    if (!read_value(type) || !read_value(payload_size)) return false;
    if (payload_size > static_cast<uint64_t>(end - p)) return false;
    if (type == 6) return true;
    p += payload_size;
  }
  return false;
}

// The first n bytes of a list, contiguous. A first bucket that holds them is
// read in place: a sample read ahead is held anyway, and its shared payload
// is then fetched once for it and its neighbours.
uint8_t const* front_bytes(buckets_t* data, uint64_t n) {
  bucket_t* const first = data->head_->next();
  if (first == data->head_ || first->size() < n) return buckets_flatten(data, 0, n);
  uint8_t const* bytes = nullptr;
  uint64_t size = 0;
  first->read(&bytes, &size);
  return bytes;
}

// Whether a decoder that starts at an AVC sample of `size` bytes shows its
// picture: its access unit holds an IDR slice, or a recovery point ahead of
// its first slice. A decoder that starts at another I picture may show
// nothing up to the next IDR picture. Reads the NAL units up to the first
// slice, the sample's first bytes in doubling steps from 64 through
// `first_bytes` (null: not to be read); a malformed unit, or bytes not read,
// count as no.
template <typename FirstBytes>
bool avc_decoding_starts(uint64_t size, uint32_t length_size, FirstBytes first_bytes) {
  if (length_size < 1 || length_size > 4 || size == UINT64_MAX) return false;
  uint64_t held = 0;
  uint8_t const* bytes = nullptr;
  auto bytes_up_to = [&](uint64_t n) {
    if (n > held) {
      held = std::min(size, std::max({n, 2 * held, uint64_t{64}}));
      bytes = first_bytes(held);
    }
    return bytes;
  };
  for (uint64_t pos = 0; size - pos > length_size;) {
    uint8_t const* const prefix = bytes_up_to(pos + length_size + 1);
    if (prefix == nullptr) return false;
    uint64_t nal_size = 0;
    for (uint32_t i = 0; i != length_size; ++i) nal_size = nal_size << 8 | prefix[pos + i];
    uint8_t const nal_unit_type = prefix[pos + length_size] & 0x1f;
    pos += length_size;
    if (nal_size == 0 || nal_size > size - pos) return false;
    if (nal_unit_type == 5) return true;
    if (nal_unit_type >= 1 && nal_unit_type <= 4) return false;
    if (nal_unit_type == 6) {
      uint8_t const* const unit = bytes_up_to(pos + nal_size);
      if (unit == nullptr) return false;
      if (has_recovery_point(unit + pos, nal_size)) return true;
    }
    pos += nal_size;
  }
  return false;
}

// The configuration of a sync sample's description when decoding may not
// start at every sync sample (AVC); null for other input, where it may.
avc::avcC_t const* avc_config(trak_t const& trak, uint32_t index) {
  auto const& entries = trak.mdia_.minf_.stbl_.stsd_.sample_entries_;
  if (index == 0 || index > entries.size()) return nullptr;
  auto const* entry = dynamic_cast<video_sample_entry_t const*>(entries[index - 1].get());
  if (entry == nullptr || (entry->fourcc_ != FOURCC_avc1 && entry->fourcc_ != FOURCC_avc3)) return nullptr;
  return entry->avcC_.get();
}

// Whether decoding may start at a sync sample held with those bytes: for
// AVC, as above; for other input, always.
bool decoding_starts(trak_t const& trak, uint32_t index, buckets_t* data) {
  avc::avcC_t const* const config = avc_config(trak, index);
  return config == nullptr || avc_decoding_starts(buckets_size(data), config->nal_unit_length_,
                                                  [data](uint64_t n) { return front_bytes(data, n); });
}

// The size of a bucket of a loaded table, which is always known.
uint64_t known_size(bucket_t const* bucket) {
  ORVEX_CHECK(bucket->size() != UINT64_MAX);
  return bucket->size();
}

// A position in a loaded table's list that moves back sample by sample: the
// bucket that holds it and where that bucket starts. A walk back over the
// table so costs one step per bucket, not a walk from the list's head per
// sample.
class list_cursor_t {
 public:
  // At `offset`, found from the list's head.
  list_cursor_t(buckets_t const* list, uint64_t offset) : head_(list->head_), bucket_(head_->next()) {
    while (bucket_ != head_ && offset - start_ >= known_size(bucket_)) {
      ++work_counts.list_steps_;
      start_ += bucket_->size();
      bucket_ = bucket_->next();
    }
  }

  // Moves back to an offset not after the current one.
  void back_to(uint64_t offset) {
    while (offset < start_) {
      ++work_counts.list_steps_;
      bucket_ = bucket_->prev();
      ORVEX_CHECK(bucket_ != head_);
      start_ -= known_size(bucket_);
    }
  }

  // Where [offset, offset + size), offset not before the cursor's bucket,
  // lies in the resource of a handler, when that bucket holds it all and
  // its payload is not read yet.
  struct unread_t {
    orvex_handler_io_t* handler_ = nullptr;
    uint64_t at_ = 0;
    bool remote_ = false;
  };
  optional<unread_t> unread(uint64_t offset, uint64_t size) const {
    if (bucket_ == head_) return {};
    uint64_t const in_bucket = offset - start_;
    if (in_bucket > known_size(bucket_) || size > bucket_->size() - in_bucket) return {};
    auto const* file = dynamic_cast<bucket_file_t const*>(bucket_->data_);
    if (file == nullptr || file->buf_) return {};
    uint64_t const in_payload = bucket_->offset_ + in_bucket;
    ORVEX_CHECK(in_payload >= bucket_->offset_ && file->offset_ <= UINT64_MAX - in_payload);
    return unread_t{file->handler_, file->offset_ + in_payload, file->kind_ == bucket_type_http};
  }

  // The bytes of the cursor's bucket from `offset` on.
  uint64_t room(uint64_t offset) const {
    uint64_t const in_bucket = offset - start_;
    return bucket_ == head_ || in_bucket > known_size(bucket_) ? 0 : bucket_->size() - in_bucket;
  }

  // A list of the bytes [offset, offset + size) from the cursor's bucket on,
  // offset not before its start, whose reading fetches those bytes alone: a
  // range of a payload not read yet comes from a payload of its own over the
  // same handler, where sharing the payload would fetch (and keep, as long
  // as the table does) the whole piece the table's neighbouring samples
  // share. Bytes already read are shared. `fetches` is set when a range of
  // an unread payload is among them.
  buckets_ptr_t own_range(uint64_t offset, uint64_t size, bool* fetches = nullptr) const {
    buckets_ptr_t range = buckets_create();
    offset -= start_;
    for (bucket_t const* bucket = bucket_; size != 0 && bucket != head_; bucket = bucket->next()) {
      ++work_counts.list_steps_;
      if (offset >= known_size(bucket)) {
        offset -= bucket->size();
        continue;
      }
      uint64_t const n = std::min(bucket->size() - offset, size);
      auto const* file = dynamic_cast<bucket_file_t const*>(bucket->data_);
      if (file != nullptr && !file->buf_) {
        uint64_t const in_payload = bucket->offset_ + offset;
        ORVEX_CHECK(file->offset_ <= UINT64_MAX - in_payload);
        range->head_->insert_before(bucket_file_create(file->handler_, file->offset_ + in_payload, n).release());
        if (fetches != nullptr) *fetches = true;
      } else {
        range->head_->insert_before(bucket->share(bucket->offset_ + offset, n).release());
      }
      offset = 0;
      size -= n;
    }
    ORVEX_CHECK(size == 0);
    return range;
  }

 private:
  bucket_t* head_;
  bucket_t* bucket_;
  uint64_t start_ = 0;
};

// The first bytes of the sync samples a walk back over a loaded table
// inspects, newest first. Bytes of a payload not read yet come straight from
// its handler through a window: one read that covers the head asked for
// and those of the sync samples the walk meets next, as far back as fit in
// max_seek_window of the resource; a head that grows past the window's end
// reads only the missing tail. Bytes already read are used in place. Bounded
// by the bytes of heads inspected and by the reads of remote resources;
// past either, nothing more is read.
class head_reader_t {
 public:
  head_reader_t(std::span<sample_t const> samples, buckets_t const* list, uint64_t offset)
      : samples_(samples), cursor_(list, offset) {}

  // Moves to sample i, whose bytes start at `offset` in the list, before
  // the sample of the last move.
  void move_to(std::size_t i, uint64_t offset) {
    index_ = i;
    offset_ = offset;
    held_ = 0;
    in_place_.reset();
    cursor_.back_to(offset);
  }

  // The first n bytes of the current sample, n growing from one call to
  // the next; null once a budget is spent.
  uint8_t const* first_bytes(uint64_t n) {
    uint64_t const tail = n - std::min(n, held_);
    if (tail > bytes_left_) return spend();
    bytes_left_ -= tail;
    held_ = std::max(held_, n);
    head_guess_ = std::max(head_guess_, std::min(n, max_seek_head_guess));
    if (optional<list_cursor_t::unread_t> const at = cursor_.unread(offset_, n)) return from_window(*at, n);
    in_place_.reset();  // released before the next read
    bool fetches = false;
    buckets_ptr_t range = cursor_.own_range(offset_, n, &fetches);
    if (fetches && !take_read(fetches_remote(offset_, n))) return spend();
    in_place_ = std::move(range);
    return buckets_flatten(in_place_.get());
  }

  bool spent() const { return spent_; }

 private:
  uint8_t const* spend() {
    spent_ = true;
    return nullptr;
  }

  // Counts a read; false when it would pass the budget of remote reads.
  bool take_read(bool remote) {
    if (!remote) return true;
    if (remote_reads_ == max_seek_remote_reads) return false;
    ++remote_reads_;
    return true;
  }

  bool fetches_remote(uint64_t offset, uint64_t n) const {
    optional<list_cursor_t::unread_t> const at = cursor_.unread(offset, std::min(n, cursor_.room(offset)));
    return !at || at->remote_;
  }

  // Appends [at, at + n) of the handler's resource to the window.
  bool fetch(list_cursor_t::unread_t const& from, uint64_t at, uint64_t n) {
    if (!take_read(from.remote_)) return false;
    std::shared_ptr<io_buf> const buf = from.handler_->get_io_buf(at, n);
    ORVEX_MEDIA_CHECK(buf->size_ == n, "the sample table lists bytes at " + std::to_string(at) +
                                           " and on, past the end of the input");
    uint8_t const* const bytes = buf->get();
    window_.insert(window_.end(), bytes, bytes + n);
    return true;
  }

  uint8_t const* from_window(list_cursor_t::unread_t const& head, uint64_t n) {
    bool const same = handler_ == head.handler_ && head.at_ >= start_;
    uint64_t const end = start_ + window_.size();
    if (same && head.at_ <= end) {
      // Held, or held up to a tail that continues the window.
      if (n > end - head.at_ && !fetch(head, end, head.at_ + n - end)) return spend();
      return window_.data() + (head.at_ - start_);
    }
    // A new window from the earliest of the next sync samples whose head
    // lies in the same resource within reach, up to a little past this head.
    // A local file's handler maps and keeps views of its own, which a wider
    // read would only multiply: there the window is the head.
    uint64_t const last = head.at_ + (head.remote_ ? std::max(n, std::min(head_guess_, cursor_.room(offset_))) : n);
    uint64_t first = head.at_;
    list_cursor_t cursor = cursor_;
    uint64_t offset = offset_;
    for (std::size_t i = index_, scanned = 0; head.remote_ && i-- != 0 && scanned != max_window_scan; ++scanned) {
      offset -= samples_[i].size_;
      if (offset_ - offset > max_seek_window) break;
      if (!samples_[i].is_sync_sample()) continue;
      cursor.back_to(offset);
      optional<list_cursor_t::unread_t> const at = cursor.unread(offset, std::min<uint64_t>(samples_[i].size_, 1));
      if (!at || at->handler_ != head.handler_ || at->at_ >= first || last - at->at_ > max_seek_window) break;
      first = at->at_;
    }
    window_.clear();
    handler_ = nullptr;
    if (!fetch(head, first, last - first)) return spend();
    handler_ = head.handler_;
    start_ = first;
    return window_.data() + (head.at_ - start_);
  }

  std::span<sample_t const> samples_;
  list_cursor_t cursor_;
  std::size_t index_ = 0;
  uint64_t offset_ = 0;  // of the current sample in the list
  uint64_t held_ = 0;    // of its bytes counted so far
  uint64_t bytes_left_ = max_seek_inspected_bytes;
  std::size_t remote_reads_ = 0;
  uint64_t head_guess_ = 64;  // the longest head needed so far, capped
  bool spent_ = false;
  buckets_ptr_t in_place_;
  // The window: bytes of handler_'s resource from start_ on.
  orvex_handler_io_t* handler_ = nullptr;
  uint64_t start_ = 0;
  std::vector<uint8_t> window_;
};

class seeking_source_t final : public sample_source_t {
 public:
  seeking_source_t(mp4_process_context_t& context, sample_source_ptr_t input, uint64_t begin,
                   std::shared_ptr<optional<uint64_t>> input_end)
      : poll_(context), input_(std::move(input)), input_end_(std::move(input_end)) {
    ORVEX_CHECK(input_ != nullptr);
    ORVEX_CHECK(input_end_ != nullptr);
    // A loaded table lists every sample ahead: the start is found from its
    // records, whatever lies before the span, and only the sync samples
    // that may become the start are read. A stream is read ahead.
    if (auto* table = dynamic_cast<fragment_samples_source_t*>(input_.get())) {
      seek_in_table(*table, begin);
      return;
    }
    read_ahead(begin);
  }

  trak_t const& trak() const override { return input_->trak(); }
  uint64_t get_base_media_decode_time() const override { return base_media_decode_time_; }

  optional<full_sample_t> read_sample() override {
    if (next_held_ != held_.size()) return std::move(held_[next_held_++]);
    if (next_held_ != 0) {
      std::vector<optional<full_sample_t>>().swap(held_);
      next_held_ = 0;
    }
    return pull();
  }

 private:
  // Pulls samples up to the span and holds those from the start on.
  void read_ahead(uint64_t begin) {
    // A file read as a stream jumps by its index over what lies well before
    // the span, unread.
    input_->skip_toward(begin);
    // In the order a sample stream asks: the first sample, then the base.
    optional<full_sample_t> sample = pull();
    base_media_decode_time_ = input_->get_base_media_decode_time();
    uint64_t dts = base_media_decode_time_;
    if (sample) first_cto_ = sample->cto_;
    // The held samples start at the last sync sample where decoding can
    // start that comes before the last sync sample seen, else at the input's
    // first sample.
    std::size_t last_sync = SIZE_MAX;
    uint64_t held_bytes = 0;
    while (sample && held_.size() < max_seek_samples && held_bytes < max_seek_bytes) {
      poll_();
      int const order = compare_pts(dts, sample->cto_, begin);
      bool const sync = sample->is_sync_sample();
      if (order > 0 || (order == 0 && !sync)) break;
      if (sync) {
        // The sync sample before becomes the start if decoding can start there.
        if (last_sync != SIZE_MAX && decoding_starts(input_->trak(), held_[last_sync]->sample_description_index_,
                                                     held_[last_sync]->data_.get())) {
          for (std::size_t i = 0; i != last_sync; ++i) {
            base_media_decode_time_ += held_[i]->duration_;
            held_bytes -= buckets_size(held_[i]->data_.get());
          }
          held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(last_sync));
        }
        last_sync = held_.size();
      }
      dts += sample->duration_;
      held_bytes += buckets_size(sample->data_.get());
      held_.push_back(std::move(sample));
      sample = pull();
      // A sync sample presented at begin is the last one needed.
      if (order == 0) break;
    }
    if (sample) held_.push_back(std::move(sample));
  }

  // The start read_ahead would choose were it unbounded, from the records:
  // the same walk to the last sync sample ahead of the span, then back over
  // the sync samples before it to the first where decoding can start, each
  // read up to what the decision needs through a small read of its own and
  // released before the next. The walk back is bounded (inspections and
  // bytes read); past the bound decoding starts at the input's start, as
  // where no sync sample before the span can start it. The samples before
  // the start are skipped unread.
  void seek_in_table(fragment_samples_source_t& table, uint64_t begin) {
    base_media_decode_time_ = table.get_base_media_decode_time();
    std::span<sample_t const> const samples = table.ahead();
    if (samples.empty()) return;
    first_cto_ = samples[0].cto_;
    uint64_t dts = base_media_decode_time_;
    uint64_t offset = 0;  // of the sample's bytes in the table's list
    std::size_t last_sync = SIZE_MAX;
    uint64_t last_sync_offset = 0;
    for (sample_t const& sample : samples) {
      poll_();
      int const order = compare_pts(dts, sample.cto_, begin);
      bool const sync = sample.is_sync_sample();
      if (order > 0 || (order == 0 && !sync)) break;
      if (sync) {
        last_sync = static_cast<std::size_t>(&sample - samples.data());
        last_sync_offset = offset;
      }
      dts += sample.duration_;
      offset += sample.size_;
      if (order == 0) break;
    }
    std::size_t start = 0;
    if (last_sync != SIZE_MAX) {
      head_reader_t heads(samples, table.data_ahead(), last_sync_offset);
      std::size_t inspections = 0;
      // The first sample is the start when no other one is.
      for (std::size_t i = last_sync; i-- > 1;) {
        poll_();
        sample_t const& sample = samples[i];
        last_sync_offset -= sample.size_;
        if (!sample.is_sync_sample()) continue;
        avc::avcC_t const* const config = avc_config(table.trak(), sample.sample_description_index_);
        if (config == nullptr) {
          start = i;
          break;
        }
        if (inspections++ == max_seek_inspections) break;
        heads.move_to(i, last_sync_offset);
        if (avc_decoding_starts(sample.size_, config->nal_unit_length_,
                                [&heads](uint64_t n) { return heads.first_bytes(n); })) {
          start = i;
          break;
        }
        if (heads.spent()) break;
      }
    }
    for (sample_t const& sample : samples.first(start)) {
      base_media_decode_time_ += sample.duration_;
      durations_ += sample.duration_;
    }
    table.skip(start);
  }

  // The input's next sample; at its end, the end time of the whole input.
  optional<full_sample_t> pull() {
    if (input_ended_) return {};
    optional<full_sample_t> sample = input_->read_sample();
    if (sample) {
      end_.add(input_->get_base_media_decode_time() + durations_, sample->cto_, sample->duration_);
      durations_ += sample->duration_;
    } else {
      input_ended_ = true;
      // As a decoder computes it, wrapping alike.
      optional<uint64_t> const end = end_.end();
      *input_end_ = end ? *end
                        : input_->get_base_media_decode_time() + durations_ +
                              static_cast<uint64_t>(static_cast<int64_t>(first_cto_));
    }
    return sample;
  }

  client_gone_poll_t poll_;
  sample_source_ptr_t input_;
  std::shared_ptr<optional<uint64_t>> input_end_;
  uint64_t base_media_decode_time_ = 0;
  // Samples read ahead, each engaged, handed out from next_held_ on.
  std::vector<optional<full_sample_t>> held_;
  std::size_t next_held_ = 0;
  int32_t first_cto_ = 0;
  uint64_t durations_ = 0;  // of every sample taken from the input
  presentation_end_t end_;  // of the samples pulled
  bool input_ended_ = false;
};

}  // namespace

// The start a seek over the whole table would find (seeking_source_t's
// seek_in_table), from the records of the page held and of the movie box's
// table after it, read without their bytes, and the heads of the sync
// samples inspected back from the span; the pages then go on from there,
// unread before it, and the seek, reading ahead from there, finds the same
// start. Where the span lies past the movie box's table, or no sync sample
// before it can start decoding, nothing is skipped.
optional<uint64_t> paged_samples_source_t::skip_toward(uint64_t begin) {
  client_gone_poll_t poll(context_);
  // The sync samples before the span, the last ones kept, each with its
  // number from the page's first record and its decode time.
  struct sync_t {
    uint64_t number;
    uint64_t dts;
    sample_t record;
  };
  std::deque<sync_t> syncs;
  uint64_t dts = base_media_decode_time_;
  uint64_t number = 0;
  auto reaches_span = [&](std::span<sample_t const> records) {
    for (sample_t const& sample : records) {
      poll();
      int const order = compare_pts(dts, sample.cto_, begin);
      bool const sync = sample.is_sync_sample();
      if (order > 0 || (order == 0 && !sync)) return true;
      if (sync) {
        syncs.push_back({number, dts, sample});
        if (syncs.size() > max_seek_inspections + 1) syncs.pop_front();
      }
      dts += sample.duration_;
      ++number;
      if (order == 0) return true;
    }
    return false;
  };
  if (!reaches_span(page_->ahead())) {
    fragment_pager_t::table_ahead_t table = rest_->table_ahead();
    for (;;) {
      samples_t const batch = table.next(std::size_t{1} << 16);
      if (batch.empty()) return {};
      if (reaches_span(batch)) break;
    }
  }
  // The last sync sample before the span is the last one kept; the start is
  // the last before it where decoding can start.
  if (syncs.size() < 2) return {};
  samples_t records;
  for (sync_t const& sync : syncs) records.push_back(sync.record);
  buckets_ptr_t const bytes = rest_->bytes_of(context_, records);
  uint64_t offset = 0;
  for (sample_t const& record : records) offset += record.size_;
  offset -= records.back().size_;
  head_reader_t heads(records, bytes.get(), offset);
  for (std::size_t i = records.size() - 1; i-- != 0;) {
    poll();
    sample_t const& sample = records[i];
    offset -= sample.size_;
    avc::avcC_t const* const config = avc_config(trak_, sample.sample_description_index_);
    bool starts = config == nullptr;
    if (!starts) {
      heads.move_to(i, offset);
      starts = avc_decoding_starts(sample.size_, config->nal_unit_length_,
                                   [&heads](uint64_t n) { return heads.first_bytes(n); });
    }
    if (starts) {
      skip(syncs[i].number, syncs[i].dts);
      return base_media_decode_time_;
    }
    if (heads.spent()) return {};
  }
  return {};
}

sample_source_ptr_t create_fragment_samples_source(sample_table_t table) {
  return std::make_unique<fragment_samples_source_t>(std::move(table.trak_),
                                                     std::move(table.fragment_samples_));
}

sample_source_ptr_t create_paged_samples_source(mp4_process_context_t& context, paged_table_t table) {
  return std::make_unique<paged_samples_source_t>(context, std::move(table));
}

namespace {

// The entries of the track's tfra looked at back from a time, each a moof
// read: past that, the stream reads on.
constexpr std::size_t most_inspected = 1024;

// The first `size` bytes of a sample at `pos` of a scanned input, in a
// payload of their own: a remote input is not fetched whole for them.
buckets_ptr_t sample_bytes(mp4_scanner_t const& input, uint64_t pos, uint64_t size) {
  list_cursor_t const cursor(input.buckets_.get(), pos);
  return cursor.own_range(pos, size);
}

// Whether an index entry's time lies within the fragment it names: from
// its first decode time to its last presentation time, its own or moved on
// by `lead` (muxers write either).
bool entry_within(uint64_t entry_time, samples_t const& samples, uint64_t lead) {
  __int128 latest = 0;
  for (sample_t const& sample : samples) latest = std::max(latest, static_cast<__int128>(sample.dts_) + sample.cto_);
  __int128 const first = samples.front().dts_;
  __int128 const t = entry_time;
  return (t >= first && t <= latest) || (t >= first + lead && t <= latest + lead);
}

optional<landing_t> land_by_index(mp4_process_context_t& context, fragment_index_t const& index,
                                  stream_chunk_loader_t& loader, trak_t const& trak,
                                  optional<fragment_time_t> const& movie_samples, uint64_t time) {
  mp4_scanner_t const& input = index.scanner();
  std::string disagreement;
  char const* kind = "tfra";
  try {
    if (!index.by_tfra()) kind = "sidx";
  } catch (exception const&) {
    // The entries' own read names the damage.
  }
  auto const said = [&] {
    if (disagreement.empty()) return;
    log_warning(context, std::string("mp4_sample_source: ") + kind + " box of track " +
                             std::to_string(index.track_id()) + ": " +
                             disagreement + "; the seek lands only where the fragments confirm the index");
  };
  try {
    // The fragments' own times, moved on by what the whole stream adds to
    // them: after the movie box's own samples, the first fragment starts
    // where they place it (its own time, unless they cannot last until it).
    uint64_t lead = 0;
    if (movie_samples) {
      if (input.moof_ == input.end()) return {};
      stream_chunk_loader_t::peeked_t const first = loader.peek(context, input, input.moof_.offset_);
      if (first.samples_.empty() || !first.timed_) return {};
      lead = movie_samples->placed_at(first.base_) - first.base_;
    }
    if (time < lead) return {};
    int syncs = 0;
    uint64_t last_offset = UINT64_MAX;
    // Entries in the fragments' own times or in the track's (the lead
    // added) alike: the fragments tell which.
    for (fragment_index_t::entry_t const& entry : index.entries_before(time)) {
      if (entry.offset_ == last_offset) continue;
      last_offset = entry.offset_;
      stream_chunk_loader_t::peeked_t fragment;
      try {
        fragment = loader.peek(context, input, entry.offset_);
      } catch (exception const& e) {
        if (disagreement.empty()) {
          disagreement = "its entry at offset " + std::to_string(entry.offset_) + " names no fragment that reads (" +
                         e.words_ + ")";
        }
        continue;
      }
      if (fragment.samples_.empty()) {
        if (disagreement.empty()) {
          disagreement = "its entry at offset " + std::to_string(entry.offset_) + " names no fragment of the track";
        }
        continue;
      }
      // A fragment without a time of its own is placed by those before it,
      // which a jump does not read.
      if (!fragment.timed_) continue;
      if (disagreement.empty() && !entry_within(entry.time_, fragment.samples_, lead)) {
        disagreement = "its entry at time " + std::to_string(entry.time_) + " names the fragment at offset " +
                       std::to_string(entry.offset_) + ", which starts at decode time " +
                       std::to_string(fragment.base_);
      }
      if (fragment.base_ > UINT64_MAX - lead) continue;
      uint64_t const at = fragment.base_ + lead;
      sample_t const& first = fragment.samples_.front();
      if (at > time || !first.is_sync_sample()) continue;
      // Decoding for the span starts at the sync sample before the last
      // one ahead of it, which, whether the entries' times are decode or
      // presentation times, lies at or after the third such fragment back.
      if (++syncs < 3) continue;
      buckets_ptr_t const bytes = sample_bytes(input, first.pos_, first.size_);
      if (!decoding_starts(trak, first.sample_description_index_, bytes.get())) continue;
      said();
      return landing_t{entry.offset_, at};
    }
  } catch (exception const& e) {
    // Damage of the index is the stream's to judge when it reads it, if it
    // does; the seek reads on from where the stream stands.
    if (disagreement.empty()) disagreement = "set aside for the seek: " + e.words_;
  }
  said();
  return {};
}

}  // namespace

namespace {

// The last entries (at most most_inspected) of `entries` in order whose
// time is not after `time`, the latest first; the first entry past the time
// ends the look.
template <typename Entries>
std::vector<fragment_index_t::entry_t> latest_before(Entries const& entries, uint64_t time) {
  std::vector<fragment_index_t::entry_t> kept(most_inspected);
  std::size_t before = 0;
  entries([&](fragment_index_t::entry_t const& entry) {
    if (entry.time_ > time) return false;
    kept[before++ % most_inspected] = entry;
    return true;
  });
  std::vector<fragment_index_t::entry_t> latest_first;
  latest_first.reserve(std::min(before, most_inspected));
  for (std::size_t n = 0; n != std::min(before, most_inspected); ++n) {
    latest_first.push_back(kept[(before - 1 - n) % most_inspected]);
  }
  return latest_first;
}

}  // namespace

bool fragment_index_t::by_tfra() const {
  mp4_scanner_t const& scanner = *scanner_;
  if (scanner.mfra_ == scanner.end()) return false;
  for (mp4_scanner_t::tfra_at_t const& at : scanner.tfras()) {
    if (at.track_id_ == track_id_) return true;
  }
  return false;
}

std::vector<fragment_index_t::entry_t> fragment_index_t::entries_before(uint64_t time) const {
  mp4_scanner_t const& scanner = *scanner_;
  if (!by_tfra()) return sidx_entries_before(time);
  for (mp4_scanner_t::tfra_at_t const& at : scanner.tfras()) {
    if (at.track_id_ != track_id_) continue;
    buckets_ptr_t const box = scanner.read_box(at.box_);
    tfra_i const tfra(box_t{buckets_flatten(box.get()), buckets_size(box.get())});
    uint64_t const movie_end = scanner.moov_.offset_ + scanner.moov_->size_;
    if (!index_usable(*context_, tfra, movie_end, scanner.mfra_.offset_, false)) return {};
    // A muxer may list every fragment, each at its first picture's
    // presentation time (out of order with B pictures): the first entry
    // past the time ends the look, which only goes back further.
    return latest_before(
        [&](auto const& visit) {
          for (tfra_i::const_iterator k = tfra.begin(); k != tfra.end(); ++k) {
            tfra_i::entry_t const entry = *k;
            if (!visit(entry_t{entry.time_, entry.moof_offset_})) break;
          }
        },
        time);
  }
  return {};
}

// A file's one sidx before its fragments (ffmpeg's global_sidx) serves as
// its tfra would: each reference a fragment at its earliest presentation
// time, in the sidx's timescale brought to the track's. A sidx of another
// track, or one that indexes other sidx boxes, names no fragment here.
std::vector<fragment_index_t::entry_t> fragment_index_t::sidx_entries_before(uint64_t time) const {
  mp4_scanner_t const& scanner = *scanner_;
  if (scanner.sidx_ == scanner.end() || timescale_ == 0) return {};
  buckets_ptr_t const box = scanner.read_box(scanner.sidx_);
  sidx_i const sidx(box.get());
  if (sidx.get_reference_id() != track_id_ || sidx.get_timescale() == 0) return {};
  uint64_t const anchor = scanner.sidx_.offset_ + scanner.sidx_->size_;
  uint64_t const first_offset = sidx.get_first_offset();
  if (first_offset > scanner.filesize_ - std::min(anchor, scanner.filesize_)) return {};
  using u128 = unsigned __int128;
  u128 const earliest = sidx.get_earliest_presentation_time();
  return latest_before(
      [&](auto const& visit) {
        for (sidx_i::const_iterator k = sidx.begin(); k != sidx.end(); ++k) {
          sidx_reference_t const reference = *k;
          uint64_t const offset = anchor + first_offset + k.offset_;
          if (reference.reference_type_ != 0 || offset >= scanner.filesize_) break;
          u128 const at = (earliest + k.time_) * timescale_ / sidx.get_timescale();
          if (!visit(entry_t{at > UINT64_MAX ? UINT64_MAX : uint64_t(at), offset})) break;
        }
      },
      time);
}

fragment_index_t scanned_fragment_index(mp4_process_context_t& context, std::unique_ptr<mp4_scanner_t> scanner,
                                        uint32_t track_id) {
  if (!scanner->trailer_fault().empty()) {
    log_warning(context, "mp4_scanner: " + scanner->trailer_fault() + ": the index is set aside for the seek");
  }
  if (scanner->mfra_ == scanner->end() && scanner->sidx_ == scanner->end()) return {};
  // A sidx's times are brought to the track's timescale.
  uint32_t timescale = 0;
  try {
    buckets_ptr_t const moov_box = scanner->read_box(scanner->moov_);
    moov_i const moov(moov_box.get());
    timescale = trak_t(moov.find_trak(track_id)).mdia_.mdhd_.timescale_;
  } catch (exception const&) {
    // The stream judges the movie box; a sidx then names nothing here.
  }
  // The index reads fragments and its mfra or sidx; the stream's movie box
  // reads the fragments, never the scan's.
  scanner->drop_movie();
  return fragment_index_t(context, std::shared_ptr<mp4_scanner_t const>(std::move(scanner)), track_id, timescale);
}

sample_source_ptr_t create_streaming_buckets_source(mp4_process_context_t& context, buckets_ptr_t input,
                                                    uint32_t track_id, fragment_index_t index, table_watch_t watch) {
  return std::make_unique<streaming_buckets_source_t>(context, mp4_chunk_stream_t(context, std::move(input)),
                                                      track_id, std::move(index), std::move(watch));
}

sample_source_ptr_t create_streaming_buckets_source(mp4_process_context_t& context, buckets_ptr_t input,
                                                    scanned_start_t start, uint32_t track_id, fragment_index_t index,
                                                    table_watch_t watch) {
  return std::make_unique<streaming_buckets_source_t>(
      context, mp4_chunk_stream_t(context, std::move(input), std::move(start)), track_id, std::move(index),
      std::move(watch));
}

sample_source_ptr_t create_seeking_source(mp4_process_context_t& context, sample_source_ptr_t input,
                                          uint64_t begin, std::shared_ptr<optional<uint64_t>> input_end) {
  return std::make_unique<seeking_source_t>(context, std::move(input), begin, std::move(input_end));
}

}  // namespace orvex
