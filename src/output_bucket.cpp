#include "output_bucket.hpp"

#include "bucket_writer.hpp"
#include "mp4_handler_io.hpp"
#include "mp4_platform.hpp"
#include "mp4_uri.hpp"

#include <algorithm>
#include <cstring>

namespace orvex {

namespace {

// An owned 16-byte-aligned block.
struct aligned_block_deleter {
  void operator()(uint8_t* p) const noexcept { aligned_free(p); }
};
using aligned_block_t = std::unique_ptr<uint8_t[], aligned_block_deleter>;

aligned_block_t aligned_block(uint64_t size) {
  if (size > SIZE_MAX) throw std::bad_alloc();
  return aligned_block_t(static_cast<uint8_t*>(aligned_malloc(static_cast<std::size_t>(size))));
}

// Whether [offset, offset + size) lies within capacity bytes.
bool range_fits(uint64_t offset, uint64_t size, uint64_t capacity) {
  return offset <= capacity && size <= capacity - offset;
}

struct bucket_heap_t : bucket_base_t {
  bucket_heap_t(void const* data, uint64_t capacity) { assign(aligned_block(capacity), capacity, data); }

  uint32_t type() const override { return bucket_type_heap; }

  void read(bucket_t* bucket, uint8_t const** data, uint64_t* size) override {
    // A transform or a caller may claim more than the block holds.
    ORVEX_CHECK_IN(range_fits(bucket->offset_, bucket->size_, capacity_), "orvex::bucket_heap_t::read");
    *data = data_.get() + bucket->offset_;
    *size = bucket->size_;
  }

  void write(bucket_t*, uint8_t** data, uint64_t* capacity) override {
    *data = data_.get();
    *capacity = capacity_;
  }

  bucket_base_t* clone() override { return new bucket_heap_t(data_.get(), capacity_); }

  uint64_t capacity_ = 0;
  aligned_block_t data_;

 protected:
  bucket_heap_t() = default;

  void assign(aligned_block_t block, uint64_t capacity, void const* data = nullptr) {
    data_ = std::move(block);
    capacity_ = capacity;
    if (data != nullptr && capacity != 0) std::memcpy(data_.get(), data, capacity);
  }
};

// Bytes a transform computes on first use. Materialised, the payload is a
// heap payload of the transformed bytes for every bucket that shares it.
struct bucket_xfrm_t : bucket_heap_t {
  explicit bucket_xfrm_t(std::shared_ptr<xfrm_func_t> xfrm) : xfrm_(std::move(xfrm)) {}

  uint32_t type() const override { return xfrm_ ? bucket_type_xfrm : bucket_type_heap; }

  void read(bucket_t* bucket, uint8_t const** data, uint64_t* size) override {
    materialise();
    bucket_heap_t::read(bucket, data, size);
  }

  void write(bucket_t* bucket, uint8_t** data, uint64_t* capacity) override {
    if (xfrm_) throw exception(ORVEX_400, "bucket_xfrm_write: not implemented");
    bucket_heap_t::write(bucket, data, capacity);
  }

  bucket_base_t* clone() override {
    if (xfrm_) return new bucket_xfrm_t(xfrm_);
    return bucket_heap_t::clone();
  }

  void split(bucket_t* bucket, uint64_t n) override {
    materialise();
    bucket_heap_t::split(bucket, n);
  }

 private:
  void materialise() {
    if (!xfrm_) return;
    uint64_t const n = xfrm_->size();
    aligned_block_t block = aligned_block(n);
    if (int32_t const r = xfrm_->read(block.get()))
      throw exception(r, "bucket_xfrm_t: the transform of " + std::to_string(n) + " bytes failed");
    assign(std::move(block), n);
    xfrm_.reset();
  }

  std::shared_ptr<xfrm_func_t> xfrm_;
};

struct bucket_stream_t : bucket_base_t {
  explicit bucket_stream_t(std::unique_ptr<bucket_stream_reader_t> reader) {
    ORVEX_CHECK_IN(reader, "orvex::bucket_stream_t::bucket_stream_t");
    reader_ = std::move(reader);
  }

  uint32_t type() const override { return bucket_type_strm; }

  // One step of the stream: the bucket becomes a heap bucket of the next
  // piece, and a bucket for the rest of the stream follows it. At the end
  // the bucket becomes an empty heap bucket and the stream is released.
  void read(bucket_t* bucket, uint8_t const** data, uint64_t* size) override {
    ORVEX_CHECK_IN(this->unique(), "orvex::bucket_stream_t::read");
    uint64_t const n = reader_->read(buffer_, sizeof buffer_);
    ORVEX_CHECK_IN(n <= sizeof buffer_, "orvex::bucket_stream_t::read");
    auto heap = std::make_unique<bucket_heap_t>(buffer_, n);
    if (n > 0) bucket->insert_after(bucket->share(bucket->offset_, bucket->size_).release());
    bucket->data_ = heap.release();
    bucket->offset_ = 0;
    bucket->size_ = n;
    release();  // may destroy this payload: nothing of it is touched below
    bucket->data_->read(bucket, data, size);
  }

  void write(bucket_t*, uint8_t**, uint64_t*) override {
    throw exception(ORVEX_400, "bucket_stream_t::write(): not implemented");
  }

  bucket_base_t* clone() override {
    throw exception(ORVEX_400, "bucket_stream_t_t::clone(): not implemented");
  }

 private:
  std::unique_ptr<bucket_stream_reader_t> reader_;
  uint8_t buffer_[65536];
};

// Reads the process's standard input front to back.
struct pipe_reader_t : bucket_stream_reader_t {
  pipe_reader_t() {
    if (int const r = file_.open("", 0)) throw exception(r, "pipe_reader_t: standard input cannot be read");
  }

  uint64_t read(uint8_t* buffer, uint64_t capacity) override {
    uint32_t const n = file_->read(buffer, position_, static_cast<uint32_t>(std::min<uint64_t>(capacity, UINT32_MAX)));
    position_ += n;
    return n;
  }

 private:
  file_t file_;
  uint64_t position_ = 0;
};

uint32_t file_kind(orvex_handler_io_t* handler) {
  std::string const& scheme = handler->get_url().scheme_;
  if (scheme == "stdin" || scheme == "stdout") return bucket_type_strm;
  if (scheme == "http" || scheme == "https") return bucket_type_http;
  return bucket_type_file;
}

}  // namespace

void bucket_base_t::split(bucket_t* bucket, uint64_t n) {
  if (n > bucket->size_) return;
  bucket->insert_after(bucket->share(bucket->offset_ + n, bucket->size_ - n).release());
  bucket->size_ = n;
}

bucket_iobf_t::bucket_iobf_t(std::shared_ptr<io_buf> buf) : buf_(std::move(buf)) {}

bucket_iobf_t::~bucket_iobf_t() = default;

void bucket_iobf_t::read(bucket_t* bucket, uint8_t const** data, uint64_t* size) {
  // A handler clips a range at the end of its resource, so the view may be
  // shorter than the range a bucket was made for.
  ORVEX_CHECK(range_fits(bucket->offset_, bucket->size_, buf_->size_));
  *data = static_cast<uint8_t const*>(buf_->get()) + bucket->offset_;
  *size = bucket->size_;
}

void bucket_iobf_t::write(bucket_t*, uint8_t**, uint64_t*) {
  throw exception(ORVEX_400, "bucket_iobf_write: not implemented");
}

bucket_base_t* bucket_iobf_t::clone() { return new bucket_iobf_t(buf_); }

bucket_file_t::bucket_file_t(orvex_handler_io_t* handler, uint64_t offset, uint64_t size)
    : handler_(handler), url_(handler->interned_url()), offset_(offset), size_(size),
      kind_(file_kind(handler)), hold_(handler->payload_hold()) {}

void bucket_file_t::read(bucket_t* bucket, uint8_t const** data, uint64_t* size) {
  if (!buf_) {
    if (unique()) {
      // Only this bucket needs bytes: fetch just its range.
      offset_ += bucket->offset_;
      bucket->offset_ = 0;
      size_ = bucket->size_;
      if (size_ == 0) return;  // nothing to fetch; a handler refuses empty ranges
    } else {
      // Fetch the whole payload range, as far as merging has extended it,
      // once for every bucket that shares it.
      ORVEX_CHECK(bucket->size_ != UINT64_MAX);
    }
    std::shared_ptr<io_buf> buf = handler_->get_io_buf(offset_, size_);
    if (bucket->size_ == UINT64_MAX) {
      ORVEX_CHECK(bucket->offset_ <= buf->size_);
      bucket->size_ = buf->size_ - bucket->offset_;
    }
    buf_ = std::move(buf);
  }
  bucket_iobf_t::read(bucket, data, size);
}

void bucket_file_t::write(bucket_t* bucket, uint8_t** data, uint64_t* capacity) {
  if (buf_) return bucket_iobf_t::write(bucket, data, capacity);
  throw exception(ORVEX_400, "bucket_file_write: not implemented");
}

bucket_base_t* bucket_file_t::clone() {
  if (buf_) return bucket_iobf_t::clone();
  return new bucket_file_t(handler_, offset_, size_);
}

}  // namespace orvex

using orvex::bucket_base_t;

// Buckets

bucket_t::bucket_t() : prev_(this), next_(this), offset_(0), size_(0), data_(nullptr) {}

bucket_t::bucket_t(bucket_base_t* adopted, uint64_t offset, uint64_t size)
    : prev_(this), next_(this), offset_(offset), size_(size), data_(adopted) {}

bucket_t::~bucket_t() {
  if (data_ != nullptr) data_->release();
  remove();
}

void bucket_t::read(uint8_t const** data, uint64_t* size) {
  *data = nullptr;
  *size = 0;
  bucket_base_t* bucket_base = data_;
  ORVEX_CHECK_IN(bucket_base, "bucket_t::read");
  bucket_base->read(this, data, size);
}

uint64_t bucket_t::establish_size() {
  uint64_t result = size_;
  if (result == UINT64_MAX) {
    uint8_t const* data;
    read(&data, &result);
    result = size_;
  }
  ORVEX_CHECK_IN(result != UINT64_MAX, "bucket_t::establish_size");
  return result;
}

void bucket_t::split(uint64_t size) {
  uint64_t const bucket_size = size_;
  ORVEX_CHECK_IN(data_ != nullptr, "bucket_t::split");
  ORVEX_CHECK_IN(bucket_size != UINT64_MAX, "bucket_t::split");
  ORVEX_CHECK_IN(size <= bucket_size, "bucket_t::split");
  data_->split(this, size);
}

bucket_ptr_t bucket_t::share(uint64_t offset, uint64_t size) const {
  // The reference is taken once the node exists, so a failed allocation
  // leaves the count as it was.
  auto node = std::make_unique<bucket_t>(data_, offset, size);
  data_->add_ref();
  return node;
}

void bucket_t::remove() {
  prev_->next_ = next_;
  next_->prev_ = prev_;
  prev_ = next_ = this;
}

void bucket_t::insert_after(bucket_t* node) {
  node->prev_ = this;
  node->next_ = next_;
  next_->prev_ = node;
  next_ = node;
}

void bucket_t::insert_before(bucket_t* node) { prev_->insert_after(node); }

namespace {

// A detached bucket over a new payload; the payload is freed when the node
// cannot be made.
bucket_ptr_t adopt(std::unique_ptr<bucket_base_t> payload, uint64_t offset, uint64_t size) {
  auto node = std::make_unique<bucket_t>(payload.get(), offset, size);
  payload.release();
  return node;
}

}  // namespace

bucket_ptr_t bucket_t::xfrm_create(uint64_t offset, uint64_t size,
                                   std::shared_ptr<xfrm_func_t> xfrm_func) {
  ORVEX_CHECK_IN(xfrm_func.get() != nullptr, "bucket_t::xfrm_create");
  return adopt(std::make_unique<orvex::bucket_xfrm_t>(std::move(xfrm_func)), offset, size);
}

bucket_ptr_t bucket_heap_create(void const* data, uint64_t size) {
  return adopt(std::make_unique<orvex::bucket_heap_t>(data, size), 0, size);
}

bucket_ptr_t bucket_file_create(orvex_handler_io_t* handler, uint64_t offset, uint64_t size) {
  return adopt(std::make_unique<orvex::bucket_file_t>(handler, offset, size), 0, size);
}

bucket_ptr_t bucket_stream_create(std::unique_ptr<bucket_stream_reader_t> reader) {
  return adopt(std::make_unique<orvex::bucket_stream_t>(std::move(reader)), 0, UINT64_MAX);
}

bucket_ptr_t bucket_stdin_create() {
  return bucket_stream_create(std::make_unique<orvex::pipe_reader_t>());
}

// Lists

namespace {

// Moves the run of nodes [first, last] of one list to just before pos.
void move_run(bucket_t* first, bucket_t* last, bucket_t* pos) {
  first->prev_->next_ = last->next_;
  last->next_->prev_ = first->prev_;
  bucket_t* before = pos->prev_;
  before->next_ = first;
  first->prev_ = before;
  last->next_ = pos;
  pos->prev_ = last;
}

void destroy_buckets(bucket_t* head) {
  while (head->next_ != head) delete head->next_;
}

// The sum of the sizes, reading every bucket of unknown size (a stream is
// read to its end). A sum that does not fit counts as unknown.
uint64_t buckets_establish_size(bucket_t* head) {
  uint64_t sz = 0;
  for (bucket_t* bucket = head->next_; bucket != head && sz != UINT64_MAX; bucket = bucket->next_) {
    uint64_t const n = bucket->establish_size();
    sz = n <= UINT64_MAX - sz ? sz + n : UINT64_MAX;
  }
  ORVEX_CHECK_IN(sz != UINT64_MAX, "buckets_establish_size");
  return sz;
}

}  // namespace

buckets_t::buckets_t() : head_(new bucket_t) {}

buckets_t::~buckets_t() {
  destroy_buckets(head_);
  delete head_;
}

buckets_ptr_t buckets_create() { return std::make_unique<buckets_t>(); }

void buckets_destroy(buckets_t* buckets) { delete buckets; }

bool buckets_empty(buckets_t const* buckets) { return buckets->head_->next_ == buckets->head_; }

uint64_t buckets_size(buckets_t const* buckets) {
  bucket_t const* head = buckets->head_;
  uint64_t total = 0;
  for (bucket_t const* bucket = head->next_; bucket != head; bucket = bucket->next_) {
    if (bucket->size_ > UINT64_MAX - total) return UINT64_MAX;
    total += bucket->size_;
  }
  return total;
}

buckets_ptr_t buckets_clone(buckets_t const* buckets) {
  buckets_ptr_t clone = buckets_create();
  bucket_t const* head = buckets->head_;
  for (bucket_t const* bucket = head->next_; bucket != head; bucket = bucket->next_)
    clone->head_->insert_before(bucket->share(bucket->offset_, bucket->size_).release());
  return clone;
}

buckets_ptr_t buckets_copy(buckets_t const* buckets) {
  uint64_t const size = buckets_size(buckets);
  ORVEX_CHECK(size != UINT64_MAX);
  buckets_ptr_t copy = buckets_create();
  orvex::bucket_writer writer(copy.get(), 0);
  writer.write(buckets, 0, size);
  return copy;
}

void orvex::move_bytes(bucket_t* source_head, uint64_t n, bucket_t* target_head) {
  if (n == 0) return;
  bucket_t* const first = source_head->next_;
  bucket_t* last = first;
  for (;;) {
    if (last == source_head) throw exception(ORVEX_500, "buckets_move(): offset out of range");
    // Reading a bucket of unknown size reads a stream just as far as needed.
    if (n < last->establish_size()) last->split(n);
    n -= last->size_;
    if (n == 0) break;
    last = last->next_;
  }
  move_run(first, last, target_head);
}

void buckets_move(buckets_t* source, uint64_t n, buckets_t* target) {
  orvex::move_bytes(source->head_, n, target->head_);
}

buckets_ptr_t buckets_split(buckets_t* buckets, uint64_t n) {
  buckets_ptr_t front = buckets_create();
  buckets_move(buckets, n, front.get());
  return front;
}

void bucket_list_splice(orvex::splice_source source, orvex::splice_target target) {
  bucket_t* head = source.list_->head_;
  if (head->next_ != head) move_run(head->next_, head->prev_, target.list_->head_);
}

void buckets_push_back(buckets_t* buckets, bucket_t* bucket) {
  if (bucket == buckets->head_) return;
  bucket->remove();
  buckets->head_->insert_before(bucket);
}

buckets_ptr_t buckets_stream_create(std::unique_ptr<bucket_stream_reader_t> reader) {
  buckets_ptr_t buckets = buckets_create();
  buckets->head_->insert_before(bucket_stream_create(std::move(reader)).release());
  return buckets;
}

uint8_t const* orvex::buckets_flatten(buckets_t* buckets) {
  bucket_t* head = buckets->head_;
  uint64_t const total = buckets_establish_size(head);
  uint8_t const* data;
  uint64_t size;
  if (head->next_ == head) return nullptr;
  if (head->next_->next_ == head) {
    head->next_->read(&data, &size);
    return data;
  }
  bucket_ptr_t flat = bucket_heap_create(nullptr, total);
  uint8_t* out;
  uint64_t capacity;
  flat->data_->write(flat.get(), &out, &capacity);
  uint64_t pos = 0;
  // Each piece is let go once copied: a large range read in pieces is then
  // held once, in the copy, not also in every piece it was read from.
  try {
    while (head->next_ != head) {
      bucket_t* const bucket = head->next_;
      ORVEX_CHECK(bucket->size() != UINT64_MAX);
      bucket->read(&data, &size);
      ORVEX_CHECK(size <= total - pos);
      if (size != 0) std::memcpy(out + pos, data, size);
      pos += size;
      delete bucket;
    }
  } catch (...) {
    // The list keeps its bytes: what was copied stands in for its pieces.
    if (pos != 0) head->next_->insert_before(flat->share(flat->offset_, pos).release());
    throw;
  }
  head->insert_before(flat.release());
  return out;
}

uint8_t const* orvex::buckets_flatten(buckets_t* buckets, uint64_t offset, uint64_t size) {
  buckets_t a, b, c;
  try {
    buckets_move(buckets, offset, &a);
    buckets_move(buckets, size, &b);
    bucket_list_splice(splice_source(buckets), splice_target(&c));
    ORVEX_CHECK(buckets_empty(buckets));
    // Adjacent ranges of one resource become one payload, read once.
    buckets_ptr_t copy = buckets_copy(&b);
    destroy_buckets(b.head_);
    bucket_list_splice(splice_source(copy.get()), splice_target(&b));
    uint8_t const* data = buckets_flatten(&b);
    bucket_list_splice(splice_source(&a), splice_target(buckets));
    bucket_list_splice(splice_source(&b), splice_target(buckets));
    bucket_list_splice(splice_source(&c), splice_target(buckets));
    return data;
  } catch (...) {
    // Put every byte back in its place: A, B, what was not moved yet, C.
    bucket_list_splice(splice_source(buckets), splice_target(&b));
    bucket_list_splice(splice_source(&a), splice_target(buckets));
    bucket_list_splice(splice_source(&b), splice_target(buckets));
    bucket_list_splice(splice_source(&c), splice_target(buckets));
    throw;
  }
}

void orvex::buckets_flatten(buckets_t* buckets, uint8_t* buffer) {
  bucket_t* head = buckets->head_;
  for (bucket_t* bucket = head->next_; bucket != head; bucket = bucket->next_) {
    uint8_t const* data;
    uint64_t size;
    bucket->read(&data, &size);
    if (size != 0) std::memcpy(buffer, data, size);
    buffer += size;
  }
}

// The flat interface

bucket_t* bucket_next(bucket_t* bucket) { return bucket->next_; }

uint64_t bucket_size(bucket_t* bucket) { return bucket->size_; }

namespace {

template <typename F>
int32_t error_code_of(F&& f) {
  try {
    f();
    return ORVEX_OK;
  } catch (orvex::exception const& e) {
    return e.code_;
  } catch (std::exception const&) {
    return ORVEX_500;
  }
}

}  // namespace

int32_t bucket_read(bucket_t* bucket, uint8_t const** data, uint64_t* size) {
  return error_code_of([&] { bucket->read(data, size); });
}

int32_t bucket_split(bucket_t* bucket, uint64_t n) {
  return error_code_of([&] { bucket->split(n); });
}

void bucket_remove(bucket_t* bucket) { bucket->remove(); }

void bucket_delete(bucket_t* bucket) { delete bucket; }
