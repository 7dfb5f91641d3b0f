// Buckets: the byte ranges every stage hands on. A bucket is a node of a
// circular doubly linked list and sees one range of a reference-counted
// payload (heap block, file or HTTP range, handler view, stream, lazy
// transform). Payloads are shared between buckets and never copied; reading
// may turn a payload into a cheaper kind in place, for every bucket that
// shares it. Bucket lists (`buckets_t`) own one such list each, and the flat
// `bucket_*` functions let the web-server module walk an output list.
//
// Reference counts are plain integers: a bucket never leaves the thread of
// its request.
#pragma once

#include "mp4_error.hpp"

#include <cstdint>
#include <iterator>
#include <memory>

struct bucket_t;
struct buckets_t;
struct orvex_handler_io_t;

namespace orvex {
class io_buf;
}

// A lazy byte transform: reports how many bytes it makes, then makes them.
struct xfrm_func_t {
  virtual ~xfrm_func_t() = default;
  virtual uint64_t size() = 0;
  // Writes exactly size() bytes into buffer; 0 or an orvex_error_t code.
  virtual int32_t read(uint8_t* buffer) = 0;
};

// The pull source behind a stream bucket.
struct bucket_stream_reader_t {
  // Bytes delivered into buffer, at most capacity; 0 at the end of the stream.
  virtual uint64_t read(uint8_t* buffer, uint64_t capacity) = 0;
  virtual ~bucket_stream_reader_t() = default;
};

namespace orvex {

// Type codes: the four letters read as a big-endian number.
inline constexpr uint32_t bucket_type_heap = 0x48454150;  // HEAP
inline constexpr uint32_t bucket_type_file = 0x46494C45;  // FILE
inline constexpr uint32_t bucket_type_http = 0x48545450;  // HTTP
inline constexpr uint32_t bucket_type_strm = 0x5354524D;  // STRM
inline constexpr uint32_t bucket_type_iobf = 0x494F4246;  // IOBF
inline constexpr uint32_t bucket_type_xfrm = 0x5846524D;  // XFRM

// The payload base: a virtual table and a plain reference count, 1 at
// construction; released by the last bucket that holds it.
struct bucket_base_t {
  bucket_base_t() = default;
  bucket_base_t(bucket_base_t const&) = delete;
  bucket_base_t& operator=(bucket_base_t const&) = delete;
  virtual ~bucket_base_t() = default;

  virtual uint32_t type() const = 0;
  // Makes the bucket's bytes available.
  virtual void read(bucket_t* bucket, uint8_t const** data, uint64_t* size) = 0;
  // Writable storage: the whole block of a heap payload, code 4 elsewhere.
  virtual void write(bucket_t* bucket, uint8_t** data, uint64_t* capacity) = 0;
  // A new payload (count 1) of the same content.
  virtual bucket_base_t* clone() = 0;
  // Splits the bucket at n bytes: a bucket sharing this payload with the
  // rest of the range follows it; n beyond its size does nothing.
  virtual void split(bucket_t* bucket, uint64_t n);

  bool unique() const { return refs_ == 1; }
  void add_ref() { ++refs_; }
  void release() {
    if (--refs_ == 0) delete this;
  }

  int32_t refs_ = 1;
};

// A view of bytes already read through an input/output handler.
struct bucket_iobf_t : bucket_base_t {
  explicit bucket_iobf_t(std::shared_ptr<io_buf> buf);
  ~bucket_iobf_t() override;

  uint32_t type() const override { return bucket_type_iobf; }
  void read(bucket_t* bucket, uint8_t const** data, uint64_t* size) override;
  void write(bucket_t* bucket, uint8_t** data, uint64_t* capacity) override;
  bucket_base_t* clone() override;

  std::shared_ptr<io_buf> buf_;

 protected:
  bucket_iobf_t() = default;
};

// A range of a file or remote resource that has not been read. The first
// read fetches the whole payload range through the handler and turns this
// payload into a read buffer (type IOBF) for every bucket that shares it.
struct bucket_file_t : bucket_iobf_t {
  // size: all ones runs to the end of the resource.
  bucket_file_t(orvex_handler_io_t* handler, uint64_t offset, uint64_t size);

  uint32_t type() const override { return buf_ ? bucket_type_iobf : kind_; }
  void read(bucket_t* bucket, uint8_t const** data, uint64_t* size) override;
  void write(bucket_t* bucket, uint8_t** data, uint64_t* capacity) override;
  bucket_base_t* clone() override;

  orvex_handler_io_t* handler_;  // owned by the request's handler cache
  char const* url_;              // the handler's interned URL
  uint64_t offset_;              // in the resource
  uint64_t size_;                // all ones: to the end
  uint32_t kind_;                // FILE, HTTP or STRM, from the URL's scheme
  std::shared_ptr<void> hold_;   // the handler's payload_hold(): what keeps it
};

}  // namespace orvex

using bucket_ptr_t = std::unique_ptr<bucket_t>;
using buckets_ptr_t = std::unique_ptr<buckets_t>;

// One node of a bucket list. A detached node links to itself; a list head
// has offset 0, size 0 and no payload.
struct bucket_t {
  // A detached node without payload (a list head).
  bucket_t();
  // A detached node over a payload whose reference it takes over.
  bucket_t(orvex::bucket_base_t* adopted, uint64_t offset, uint64_t size);
  bucket_t(bucket_t const&) = delete;
  bucket_t& operator=(bucket_t const&) = delete;
  // Releases the payload reference and joins the neighbours.
  ~bucket_t();

  bucket_t* next() const { return next_; }
  bucket_t* prev() const { return prev_; }
  uint64_t size() const { return size_; }

  void read(uint8_t const** data, uint64_t* size);
  // The size, reading the bucket first when it is unknown.
  uint64_t establish_size();
  void split(uint64_t size);

  // A new detached bucket with the given range, sharing the payload.
  bucket_ptr_t share(uint64_t offset, uint64_t size) const;
  // Unlinks the node; it then links to itself.
  void remove();
  // Links a detached node directly after this one.
  void insert_after(bucket_t* node);
  // Links a detached node directly before this one (at the end of the list
  // when this is the head).
  void insert_before(bucket_t* node);

  static bucket_ptr_t xfrm_create(uint64_t offset, uint64_t size,
                                  std::shared_ptr<xfrm_func_t> xfrm_func);

  bucket_t* prev_;
  bucket_t* next_;
  uint64_t offset_;
  uint64_t size_;  // UINT64_MAX: unknown
  orvex::bucket_base_t* data_;
};

// A heap bucket of that size holding a copy of data, or uninitialised.
bucket_ptr_t bucket_heap_create(void const* data, uint64_t size);
// A bucket over an unread range of a handler; size all ones: to the end.
bucket_ptr_t bucket_file_create(orvex_handler_io_t* handler, uint64_t offset,
                                uint64_t size);
// A bucket of unknown size that pulls from the reader in pieces of 65536.
bucket_ptr_t bucket_stream_create(std::unique_ptr<bucket_stream_reader_t> reader);
// A stream bucket over the process's standard input.
bucket_ptr_t bucket_stdin_create();

// An owned bucket list. The buckets are the nodes from head_'s next to the
// node before head_, in byte order.
struct buckets_t {
  buckets_t();
  buckets_t(buckets_t const&) = delete;
  buckets_t& operator=(buckets_t const&) = delete;
  ~buckets_t();

  char const* content_type_ = "video/mp4";
  // Last modification of the resource the bytes come from; 0 when unknown.
  uint64_t last_modified_ = 0;
  bucket_t* head_;
};

buckets_ptr_t buckets_create();
// Destroys the list with every bucket; null is allowed.
void buckets_destroy(buckets_t* buckets);
bool buckets_empty(buckets_t const* buckets);
// The sum of the sizes, UINT64_MAX as soon as one is unknown (or the sum
// does not fit). Reads nothing.
uint64_t buckets_size(buckets_t const* buckets);
// A list of buckets with the same ranges sharing the payloads.
buckets_ptr_t buckets_clone(buckets_t const* buckets);
// The whole list appended by reference through a bucket writer, so that
// adjacent file ranges are merged. Every size must be known.
buckets_ptr_t buckets_copy(buckets_t const* buckets);
// Moves the first n bytes of source to the end of target, splitting a bucket
// and reading a stream as far as needed.
void buckets_move(buckets_t* source, uint64_t n, buckets_t* target);
// A new list holding the first n bytes moved out of the list.
buckets_ptr_t buckets_split(buckets_t* buckets, uint64_t n);
namespace orvex {
// The two lists of a splice, named at the call site. Both would be plain
// buckets_t pointers otherwise, and a call with the two swapped would
// compile and move the bytes the wrong way.
struct splice_source {
  explicit splice_source(buckets_t* list) : list_(list) {}
  buckets_t* list_;
};
struct splice_target {
  explicit splice_target(buckets_t* list) : list_(list) {}
  buckets_t* list_;
};
}  // namespace orvex

// Moves every bucket of source to the end of target; source becomes empty:
//   bucket_list_splice(orvex::splice_source(from), orvex::splice_target(to));
void bucket_list_splice(orvex::splice_source source, orvex::splice_target target);
// Moves the bucket from wherever it is to the end of the list.
void buckets_push_back(buckets_t* buckets, bucket_t* bucket);
// A list with one stream bucket of unknown size that owns the reader.
buckets_ptr_t buckets_stream_create(std::unique_ptr<bucket_stream_reader_t> reader);

namespace orvex {

// buckets_move on the heads of two lists.
void move_bytes(bucket_t* source_head, uint64_t n, bucket_t* target_head);

// All bytes contiguous: a single bucket is read in place, several become one
// heap bucket. Null for an empty list.
uint8_t const* buckets_flatten(buckets_t* buckets);
// The bytes [offset, offset + size) contiguous in one heap bucket read once;
// the list keeps all its bytes in order.
uint8_t const* buckets_flatten(buckets_t* buckets, uint64_t offset, uint64_t size);
// Copies every byte into buffer, which holds buckets_size bytes.
void buckets_flatten(buckets_t* buckets, uint8_t* buffer);

}  // namespace orvex

// The flat interface of the web-server module. A list ends where a bucket
// equals its list's head_.
bucket_t* bucket_next(bucket_t* bucket);
uint64_t bucket_size(bucket_t* bucket);
// 0, the code of a library exception, or 13 for another exception.
int32_t bucket_read(bucket_t* bucket, uint8_t const** data, uint64_t* size);
int32_t bucket_split(bucket_t* bucket, uint64_t n);
void bucket_remove(bucket_t* bucket);
void bucket_delete(bucket_t* bucket);
