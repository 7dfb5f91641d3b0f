// Rows of inputs at the video decoder, each by GET of its file and by POST
// of its bytes, through a server at Apache's default log level: what plays
// has every picture (counted by ffprobe) and says at warning level what it
// left out, or nothing; what is refused names its reason.
#pragma once

#include "integration/transcode_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace orvex_test::decoder_rows {

struct row_t {
  char const* input;
  char const* span;     // the decoder's time span, "" for the whole track
  char const* filters;
  int status;
  int pictures;         // of a 200
  char const* log;      // the line the request must log; "" none at warning level
};

// The answer to the row by GET of the file or by POST, and the lines of the
// log it added; `file` names the folder's files, the encoder takes ref.mp4.
inline http_answer_t transcode(transcode_server_t& server, std::function<std::string(char const*)> const& file,
                               row_t const& row, bool post, std::string& log) {
  std::string const input = file(row.input);
  std::string const span = *row.span != '\0' ? std::string(",") + row.span : std::string();
  std::string const rest =
      "),(" + std::string(row.filters) + "),encoder((" + description_token(file("ref.mp4")) + ")))";
  std::string const pipeline = post ? "pipeline_v1(streaming_decoder(1" + span + rest
                                    : "pipeline_v1(decoder((" + description_token(input) + ")" + span + rest;
  std::vector<std::string> extra;
  if (post) extra = {"--data-binary", "@" + input};
  std::size_t const before = server.error_log().size();
  http_answer_t answer = curl(server.url("/t/" + pipeline + ".mp4"), extra);
  log = server.error_log().substr(before);
  return answer;
}

inline void run_rows(transcode_server_t& server, std::function<std::string(char const*)> const& file,
                     std::span<row_t const> rows) {
  temp_dir_t out;
  for (row_t const& row : rows) {
    for (bool post : {false, true}) {
      SCOPED_TRACE(std::string(row.input) + " " + row.span + (post ? " by POST" : " by GET"));
      std::string log;
      http_answer_t const a = transcode(server, file, row, post, log);
      EXPECT_EQ(a.status, row.status) << log;
      // A row without a line plays whole: nothing to warn of.
      if (*row.log == '\0') {
        EXPECT_EQ(log.find(":warn]"), std::string::npos) << log;
      }
      EXPECT_NE(log.find(row.log), std::string::npos) << log;
      EXPECT_EQ(log.find("ORVEX_500"), std::string::npos) << log;
      if (row.status != 200) {
        EXPECT_NE(log.find("returned: ORVEX_415 video_decoder_avc_mfx: "), std::string::npos) << log;
        continue;
      }
      EXPECT_EQ(a.curl_status, 0) << log;
      std::string const path = out.file("out.mp4");
      write_text_file(path, a.body);
      auto const streams = ffprobe_sections(path, "stream", "nb_read_frames", {"-count_frames"});
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(row.pictures));
    }
  }
}

}  // namespace orvex_test::decoder_rows
