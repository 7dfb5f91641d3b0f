/*
 * Serves a data URL from memory. create_handler_io_data decodes the payload once into a shared
 * buffer, names the handler by the payload's digest URL, and refuses any mode but read. Each
 * cached range the handler creates starts at 0 and spans the whole payload, sharing the buffer
 * instead of copying it, so any resolved request falls inside it.
 */
#include "mp4_handler_io_data.hpp"

#include "mp4_data_uri.hpp"
#include "mp4_streambuf.hpp"

namespace orvex {

namespace {

// The whole payload; shares it with the handler and every other range.
class io_cached_range_data final : public io_cached_range {
 public:
  explicit io_cached_range_data(std::shared_ptr<corebuf> payload)
      : io_cached_range(0, static_cast<uint32_t>(payload->size())), payload_(std::move(payload)) {}

  uint8_t* get() override {
    return reinterpret_cast<uint8_t*>(const_cast<char*>(payload_->data()));
  }

 private:
  std::shared_ptr<corebuf> payload_;
};

struct data_handler_t final : orvex_handler_io_t {
  data_handler_t(mp4_process_context_t* context, url_t const& identity, int32_t flags,
                 std::shared_ptr<corebuf> payload)
      : orvex_handler_io_t(context, identity, flags), payload_(std::move(payload)) {
    // The size is known from the start, so resolve_range clips every request to the payload.
    size_ = payload_->size();
  }

  void flush(std::shared_ptr<io_buf>&) override {
    throw exception(ORVEX_500, "data_handler: flush() not implemented");
  }

  // Every request lies inside the one range over the whole payload.
  io_cached_ranges_t create_io_cached_ranges(io_ranges_t const&) override {
    return {std::make_shared<io_cached_range_data>(payload_)};
  }

  std::shared_ptr<corebuf> payload_;
};

}  // namespace

orvex_handler_io_t* create_handler_io_data(mp4_process_context_t* context, url_t const& url,
                                           int32_t flags) {
  // The payload is decoded before the access check, and the identity URL, not the original,
  // becomes the handler's url_.
  auto payload = std::make_shared<corebuf>();
  data_url_extract(url, payload.get());
  url_t const identity = data_url_digest(url);
  if ((flags & ORVEX_OPEN_ACCESS_MASK) != ORVEX_OPEN_READ)
    throw exception(ORVEX_400, "data_handler: resource is read only");
  return new data_handler_t(context, identity, flags, std::move(payload));
}

}  // namespace orvex
