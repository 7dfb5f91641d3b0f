// A span of a long fragmented input read by the module through an origin
// that ignores Range: one request, at most one pass over its bytes, and the
// transfer closed with the answer.
#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvex_test::description_token;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

}  // namespace

TEST(transcode_origin_pass_test, a_span_through_an_origin_that_ignores_range_is_one_transfer) {
  temp_dir_t dir;
  std::string const input = dir.file("long.mp4");
  std::string const clip = orvex_test::served_fixture("video_only.mp4");
  // 100 copies of the 4-second clip (2.5 MB), a fragment a picture, with an mfra.
  ASSERT_EQ(orvex_test::run_command({"ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "99", "-i", clip, "-map",
                                     "0:v", "-c", "copy", "-frag_duration", "1", "-movflags",
                                     "+empty_moov+default_base_moof", input})
                .status,
            0);
  std::string const file = orvex_test::read_text_file(input);
  transcode_server_t server(dir.path_);
  // One second at 2 s and at 398 s (timescale 12800).
  for (std::string const span : {"(25600,38400)", "(5094400,5107200)"}) {
    SCOPED_TRACE(span);
    orvex_test::virtual_http_server_t origin(file.size(), {{0, file}}, false);
    std::string const description = "pipeline_v1(decoder((" + description_token(origin.url("/long.mp4")) + ",1)," +
                                    span + "),(),encoder((" + description_token(clip) + ")))";
    auto const answer = orvex_test::curl(server.url("/t/" + description + ".mp4"));
    EXPECT_EQ(answer.status, 200) << server.error_log();
    std::string const out = dir.file("out.mp4");
    orvex_test::write_text_file(out, answer.body);
    auto const streams = orvex_test::ffprobe_sections(out, "stream", "nb_read_frames", {"-count_frames"});
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].at("nb_read_frames"), "25");
    EXPECT_EQ(origin.requests(), 1);
    EXPECT_LE(origin.bytes_sent(), file.size());
    // The answer ended: the transfer goes with it, not with the worker.
    orvex_test::wait_until([&] { return origin.open_connections() == 0; }, 30);
    EXPECT_EQ(origin.open_connections(), 0);
  }
}
