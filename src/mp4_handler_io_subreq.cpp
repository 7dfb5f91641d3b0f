/*
 * Reads a resource through the embedding server's subrequest callback instead of an HTTP client.
 * Each range the reader asks for becomes one synchronous callback call that fills a fresh bucket
 * list. That list is kept as a cached range, and its bytes are flattened into one contiguous block
 * only when the range is first read. A status outside 200..299 becomes an exception. The last
 * answer's modification time is offered as a property, and writing through flush is refused.
 */
#include "mp4_handler_io_subreq.hpp"

#include "mp4_handler_io_http.hpp"
#include "mp4_process.hpp"
#include "output_bucket.hpp"

namespace orvex {

namespace {

// The bytes of one subrequest answer, made contiguous when first read.
class io_cached_range_http final : public io_cached_range {
 public:
  io_cached_range_http(uint64_t offset, uint32_t size, buckets_ptr_t buckets)
      : io_cached_range(offset, size), buckets_(std::move(buckets)) {}

  // The flattened pointer is cached, so later reads skip the flatten. The size check runs only
  // until it first passes, because data_ stays null while it fails.
  uint8_t* get() override {
    if (data_ == nullptr) {
      uint8_t const* data = buckets_flatten(buckets_.get());
      // Views trust the size: the answer must hold that many bytes, and a
      // short one is kept refused on every later read.
      ORVEX_CHECK_IN(buckets_size(buckets_.get()) >= size_, "orvex::io_cached_range_http::get");
      data_ = const_cast<uint8_t*>(data);
    }
    return data_;
  }

 private:
  buckets_ptr_t buckets_;
  uint8_t* data_ = nullptr;
};

struct subreq_handler_t final : orvex_handler_io_t {
  subreq_handler_t(mp4_process_context_t* context, url_t const& url, name_values_t headers, int32_t flags)
      : orvex_handler_io_t(context, url, flags), headers_(std::move(headers)) {}

  // Only "last_modified" is answered here, as the decimal modification time of the most recent
  // answer; it stays "0" until a range has been fetched.
  int get_property(char const* name, std::string& value) override {
    if (std::string_view(name) != "last_modified") return orvex_handler_io_t::get_property(name, value);
    value = std::to_string(last_modified_);
    return 0;
  }

  void flush(std::shared_ptr<io_buf>&) override {
    throw exception(ORVEX_500, "flush: not implemented for subreq");
  }

  // One callback per range, in order. The first failing range throws, and the ranges already
  // fetched are dropped with the local vector.
  io_cached_ranges_t create_io_cached_ranges(io_ranges_t const& io_ranges) override {
    io_cached_ranges_t ranges;
    for (auto const& [offset, size] : io_ranges) ranges.push_back(create_io_cached_range(offset, size));
    return ranges;
  }

  std::shared_ptr<io_cached_range> create_io_cached_range(uint64_t offset, uint32_t size) {
    std::string const url = url_.to_string();
    buckets_ptr_t buckets = buckets_create();
    // 0 asks for everything from the offset on.
    if (size == UINT32_MAX) size = 0;
    // offset and size go by pointer, so the callback can change them; the cached range is built
    // from their values after the call.
    int const status = context_->subreq_callback_(context_->subreq_data_, url.c_str(), &offset, &size,
                                                  &size_, buckets.get());
    if (status < 200 || status > 299) {
      // 502 maps straight to ORVEX_502; every other status is mapped by http_status_to_error.
      int const code = status == 502 ? ORVEX_502 : http_status_to_error(status);
      throw exception(code, "HTTP GET " + redact_secrets(url) + " failed, status=" + std::to_string(status));
    }
    // Overwritten by each successful answer, so the property reflects the latest range fetched.
    last_modified_ = buckets->last_modified_;
    if (size == UINT32_MAX)
      ORVEX_CHECK_CODE(ORVEX_500, size_ <= UINT32_MAX, "orvex::subreq_handler_t::create_io_cached_range");
    return std::make_shared<io_cached_range_http>(offset, size, std::move(buckets));
  }

  name_values_t headers_;
  uint64_t last_modified_ = 0;
};

}  // namespace

orvex_handler_io_t* create_handler_io_subreq(mp4_process_context_t* context, url_t const& url,
                                             name_values_t headers, int32_t flags) {
  return new subreq_handler_t(context, url, std::move(headers), flags);
}

}  // namespace orvex
