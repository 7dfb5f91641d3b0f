// The transcode engine: entry points, the driver and the assembly of filter
// chains between a decoder and an encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "mp4_sample_source.hpp"
#include "transcode/audio_base.hpp"
#include "transcode/pipeline_config.hpp"
#include "transcode/video_base.hpp"

namespace orvex {

class mfx_session_impl_t;
struct sample_entry_t;
struct trak_t;
struct video_sample_entry_t;

// Appends one stage per filter record, in order, on top of tail and returns
// the new tail (tail itself for an empty list). Audio takes only sample-rate
// filters, at `channels` channels; any other record is refused with ORVEX_400,
// and the chain built so far is then discarded.
audio::filter_ptr_t append_audio_filters(audio::filter_ptr_t tail, audio::session_t const& session,
                                         uint32_t channels, filter_configs_t const& filters);

// The same for video. Filters that do not apply to video are refused with ORVEX_400; the chain built so far is then discarded.
// The grayscale logo draws the built-in logo scaled for `entry`, the input
// track's picture.
std::unique_ptr<video::frame_source_t> append_video_filters(
    std::unique_ptr<video::frame_source_t> tail,
    std::shared_ptr<mfx_session_impl_t> const& session, video_sample_entry_t const& entry,
    filter_configs_t const& filters);

// Refuses (ORVEX_400) a filter list whose pictures are known, before any
// decoding, to be larger than width x height, the AVC reference's picture: the
// input's description gives the decoded size (input_width x input_height; 0 x 0
// when it does not say), a resize sets it, a mosaic multiplies a known one.
// A list whose size depends on pictures not yet known passes.
void check_filtered_picture_size(filter_configs_t const& filters, uint32_t input_width,
                                 uint32_t input_height, uint32_t width, uint32_t height);

// The reference's description the encoder clause names (its 1-based
// index): an index the reference does not have is the request's mistake,
// ORVEX_400 naming both.
sample_entry_t const& reference_sample_entry(trak_t const& reference, uint32_t index);

// Refuses a request whose parts do not fit each other (ORVEX_400): an audio
// input with a video reference or the reverse, a decoder time span on an
// audio input. Its own words are at fault, so it is judged from the
// descriptions alone, before any sample of the input is read.
void check_request_fits(sample_entry_t const& input, sample_entry_t const& reference,
                        timespan_pair_t const& timespan);

// Refuses, before any library is opened, a request whose parts do not fit
// each other (check_request_fits); then a reference the
// encoder of its code cannot be set up from (audio::check_encoder_target,
// video::check_encoder_target: ORVEX_415 or ORVEX_NOT_IMPLEMENTED).
void check_transcode_request(sample_entry_t const& input, sample_entry_t const& reference,
                             timespan_pair_t const& timespan);

// The built-in logo scaled for a picture width and pixel aspect ratio
// (horizontal : vertical spacing), 1280 pixels wide being its own size. A
// spacing of 0 is refused with ORVEX_415 (the file's bytes). The height is
// not used.
video::frame_t make_scaled_default_logo(std::shared_ptr<mfx_session_impl_t> const& session,
                                        uint32_t width, uint32_t height, uint32_t h_spacing,
                                        uint32_t v_spacing);

}  // namespace orvex

// "pipeline": the first word of a pipeline URL segment; the grammar's keyword
// is this text followed by "_v1".
char const* pipeline_keyword();

struct buckets_t;
struct mp4_process_context_t;

// The caller's sink for each bucket list of output: 0, or -1 on failure. The
// list is released after the call; the writer moves out what it keeps.
using transcode_writer_t = int (*)(void* user, buckets_t* buckets);
// The request body: the bytes delivered into buffer (at most max_bytes), 0
// at the end, negative on failure.
using transcode_reader_t = int (*)(void* user, uint8_t* buffer, int max_bytes);

// The flat entry points of the engine. Each transcodes the description in
// context->pipeline_config_ (GET: its input named by URL; POST: the
// fragmented MP4 the reader delivers) into the writer and returns the HTTP
// status of the context's result; no exception leaves them. A failure's code
// and text (at most 255 characters) are left in the context.
int transcode_process(mp4_process_context_t* context, transcode_writer_t writer, void* writer_data);
int transcode_process_streaming(mp4_process_context_t* context, transcode_reader_t reader,
                                void* reader_data, transcode_writer_t writer, void* writer_data);

// The driver behind the entry points, for embeddings that build their own
// frame around it.

// The transcoded sample source of a GET request: the decoder clause's input
// through the filters into an encoder for the encoder clause's description.
orvex::sample_source_ptr_t transcode_url(mp4_process_context_t& context,
                                         orvex::pipeline_config_t const& pipeline_config);

// Serialises the source as an initialisation segment and two-second
// fragments, each list handed to the writer; a writer result of -1 is
// ORVEX_500 "write_orvex(): transcode_writer failure".
void write_orvex(transcode_writer_t writer, void* writer_data, orvex::sample_source_ptr_t source);

namespace orvex {

struct sample_entry_t;

// The samples of one track of the media at a URL, loaded whole (the
// reference media of the encoder clause too, of which only one description
// is used).
sample_source_ptr_t open_sample_source(mp4_process_context_t& context,
                                       source_config_t const& source_config);

// The video decoder of a decoder clause, its span applied: decoding starts
// at the sync sample the span's first frame needs (create_seeking_source), not
// at the track's start, and the span filter cuts exactly, so the frames are
// those of a decode from the first sample. When the session's context can
// tell that the client has gone, the decoder's input is watched for it,
// above the seek.
std::unique_ptr<video::frame_source_t> create_span_decoder(
    std::shared_ptr<mfx_session_impl_t> const& session, sample_source_ptr_t input,
    timespan_pair_t const& timespan);

// "vide" for a visual entry, "soun" for an audio entry; any other kind is
// ORVEX_500 "Unsupported sample entry type".
uint32_t handler_type_of(sample_entry_t const& entry);

}  // namespace orvex
