// The engine's two entry points: preconditions, the pipeline description,
// the input, and the mapping of every failure onto the context's result.
#include "transcode/transcode_process.hpp"

#include "mp4_error.hpp"
#include "mp4_process.hpp"
#include "mp4_sample_source.hpp"
#include "mp4_streambuf.hpp"
#include "output_bucket.hpp"
#include "transcode/pipeline_config.hpp"

#include <algorithm>
#include <climits>
#include <memory>

namespace orvex {

// The request body as the pull source of a stream bucket.
struct transcode_stream_reader_t final : bucket_stream_reader_t {
  transcode_stream_reader_t(transcode_reader_t reader, void* data) : reader_(reader), data_(data) {}

  uint64_t read(uint8_t* buffer, uint64_t length) override {
    int const max_bytes = static_cast<int>(std::min<uint64_t>(length, INT_MAX));
    int const n = reader_(data_, buffer, max_bytes);
    if (n < 0) throw exception(ORVEX_500, "transcode_stream_reader_t: transcode_reader failure");
    // A reader cannot deliver more than it was given room for.
    ORVEX_CHECK(n <= max_bytes);
    return static_cast<uint64_t>(n);
  }

  transcode_reader_t reader_;
  void* data_;
};

namespace {

// The chain from the input through decoder, filters and encoder, and the
// serializer that drives it, join here as their stages are built.
[[noreturn]] void transcode_chain_missing() { throw exception(ORVEX_NOT_IMPLEMENTED, "Not implemented"); }

// The result of a failure in flight, mapped into the context.
int fail(mp4_process_context_t& context) {
  try {
    return exception_to_context(context);
  } catch (...) {
    // Not even a standard exception: no text to keep.
    context.result_ = ORVEX_STD_EXCEPTION;
    context.result_text_[0] = '\0';
    return error_code_http_status(ORVEX_STD_EXCEPTION);
  }
}

// The frame of both entry points: the preconditions (named after the entry
// point), a cleared result, the work, and every failure mapped into the
// context; the HTTP status of the result is returned.
template <typename Work>
int run_entry_point(mp4_process_context_t* context, char const* entry_point, Work work) {
  // With no context there is nowhere to report to.
  if (context == nullptr) return error_code_http_status(ORVEX_500);
  try {
    ORVEX_CHECK_IN(context->log_error_callback_, entry_point);
    ORVEX_CHECK_IN(context->global_context, entry_point);
    ORVEX_CHECK_IN(context->pipeline_config_, entry_point);
    context->result_ = ORVEX_OK;
    context->result_text_[0] = '\0';
    viewbuf description(context->pipeline_config_);
    work(description);
  } catch (...) {
    return fail(*context);
  }
  return error_code_http_status(context->result_);
}

}  // namespace

}  // namespace orvex

int transcode_process(mp4_process_context_t* context, transcode_writer_t writer, void* writer_data) {
  using namespace orvex;
  return run_entry_point(context, "transcode_process", [&](std::streambuf& description) {
    pipeline_config_t const config = read_pipeline_config(description);
    (void)config;
    (void)writer;
    (void)writer_data;
    transcode_chain_missing();
  });
}

int transcode_process_streaming(mp4_process_context_t* context, transcode_reader_t reader,
                                void* reader_data, transcode_writer_t writer, void* writer_data) {
  using namespace orvex;
  return run_entry_point(context, "transcode_process_streaming", [&](std::streambuf& description) {
    streaming_pipeline_config_t const config = read_streaming_pipeline_config(description);
    buckets_ptr_t input = buckets_stream_create(std::make_unique<transcode_stream_reader_t>(reader, reader_data));
    (void)config;
    (void)writer;
    (void)writer_data;
    transcode_chain_missing();
  });
}
