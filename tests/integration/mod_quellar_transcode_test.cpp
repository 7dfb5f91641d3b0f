// The module inside a real Apache: which requests it claims, the methods it
// answers, the directive's scopes, and how engine failures reach the client
// and the error log.
#include "transcode_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using orvex_test::curl;
using orvex_test::http_answer_t;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

char const version[] = "version=1.10.24 (21847)";

class module_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new temp_dir_t;
    root_->make_file("plain.bin", 100);
    server_ = new transcode_server_t(root_->path_,
                                     "<Location /t/off>\n  TqvHandleTranscode Off\n</Location>\n"
                                     "<Location /t/deeper>\n  Require all granted\n</Location>\n"
                                     "<Location /never>\n  Require all granted\n</Location>\n"
                                     "<Location /handled>\n  SetHandler transcode\n</Location>\n");
  }
  static void TearDownTestSuite() {
    // No worker may have died on any request of the suite.
    EXPECT_EQ(server_->error_log().find("exit signal"), std::string::npos) << server_->error_log();
    delete server_;
    delete root_;
  }

  static temp_dir_t* root_;
  static transcode_server_t* server_;
};

temp_dir_t* module_test::root_ = nullptr;
transcode_server_t* module_test::server_ = nullptr;

bool claimed(http_answer_t const& a) { return a.headers.count("x-transcode") != 0; }

TEST_F(module_test, only_pipeline_segments_ending_in_mp4_under_an_enabled_location_are_claimed) {
  struct row_t {
    char const* path;
    bool claimed;
  } const rows[] = {
      {"/t/pipeline_v1(x).mp4", true},
      {"/t/pipeline.x.mp4", true},            // a dot inside the description
      {"/t/a/pipeline_v1(x).mp4", true},
      {"/t/Pipeline_v1(x).mp4", false},        // case matters
      {"/t/pipeline_v1(x).mp4.tmp", false},
      {"/t/pipeline_v1(x)", false},            // no dot at all
      {"/t/pipeline/x.mp4", false},            // the last segment decides
      {"/t/off/pipeline_v1(x).mp4", false},    // an inner Off switches it off
      {"/t/deeper/pipeline_v1(x).mp4", true},  // an inner section without the flag keeps On
      {"/never/pipeline_v1(x).mp4", false},    // never set
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.path);
    http_answer_t const a = curl(server_->url(r.path));
    EXPECT_EQ(claimed(a), r.claimed);
    if (r.claimed) {
      EXPECT_EQ(a.headers.at("x-transcode"), version);
    } else {
      EXPECT_EQ(a.status, 404);
    }
  }
}

TEST_F(module_test, head_answers_without_processing_and_other_methods_are_not_allowed) {
  std::string const url = server_->url("/t/pipeline_v1(x).mp4");
  http_answer_t const head = curl(url, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.at("x-transcode"), version);
  EXPECT_EQ(head.headers.count("content-length"), 0u);
  for (char const* method : {"PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // The server's own error page: it drops the handler's headers.
    EXPECT_EQ(curl(url, {"-X", method}).status, 405);
  }
}

TEST_F(module_test, a_description_with_a_syntax_error_is_a_bad_request_logged_with_the_error_name) {
  for (auto const& method : std::vector<std::vector<std::string>>{{}, {"--data-binary", "abc"}}) {
    http_answer_t const a = curl(server_->url("/t/pipeline_v1(bad).mp4"), method);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.headers.at("x-transcode"), version);
  }
  std::string const log = server_->error_log();
  EXPECT_NE(log.find("transcode_process(/t/pipeline_v1(bad).mp4) returned: ORVEX_400 "), std::string::npos) << log;
  EXPECT_NE(log.find("transcode_process_streaming(/t/pipeline_v1(bad).mp4) returned: ORVEX_400 "), std::string::npos)
      << log;
}

TEST_F(module_test, a_posted_body_reaches_the_engine_through_the_reader) {
  std::string const reference = orvex_test::served_fixture("video_only.mp4");
  std::string const reference_segment = orvex_test::description_token(reference);
  std::string const url =
      server_->url("/t/pipeline_v1(streaming_decoder(1),(),encoder((" + reference_segment + "))).mp4");
  // An empty body: the first read answers the end at once.
  EXPECT_EQ(curl(url, {"-X", "POST", "--data-binary", ""}).status, 415);
  EXPECT_NE(server_->error_log().find("returned: ORVEX_415 input: the request body is empty: 0 bytes hold no media"),
            std::string::npos)
      << server_->error_log();
  // A fragmented file streamed in chunked transfer: read through to its
  // chunks without a reader failure.
  http_answer_t const posted = curl(url, {"-T", std::string(ORVEX_FIXTURES_DIR) + "/av_fragmented.mp4", "-X",
                                          "POST", "-H", "Transfer-Encoding: chunked"});
  EXPECT_NE(posted.status, 500);
  std::string const log = server_->error_log();
  EXPECT_EQ(log.find("transcode_reader failure"), std::string::npos) << log;
  EXPECT_EQ(log.find("ap_get_brigade returned"), std::string::npos) << log;
}

TEST_F(module_test, inputs_are_refused_as_the_error_table_says) {
  std::string const reference = orvex_test::served_fixture("video_only.mp4");
  auto const segment = orvex_test::description_token;
  auto pipeline = [&](std::string const& input, std::string const& ref) {
    return server_->url("/t/pipeline_v1(decoder((" + segment(input) + ")),(),encoder((" + segment(ref) + "))).mp4");
  };
  struct row_t {
    std::string input, ref;
    int status;
    char const* error;
  } const rows[] = {
      {root_->file("missing.mp4"), reference, 404, "ORVEX_IO_NO_SUCH_FILE_OR_DIRECTORY"},
      // The server's own standard streams are never media of a request.
      {"stdin:", reference, 400, "ORVEX_400 stdin: is not allowed here"},
      {reference, "stdout:", 400, "ORVEX_400 stdout: is not allowed here"},
      // Nor its other descriptors, devices or pipes: no media there.
      {"/proc/self/fd/0", reference, 404, "ORVEX_404 Can't open /proc/self/fd/0: not a regular file ("},
      {"/dev/zero", reference, 404, "ORVEX_404 Can't open /dev/zero: not a regular file (a character device)"},
  };
  for (auto const& r : rows) {
    SCOPED_TRACE(r.input + " " + r.ref);
    EXPECT_EQ(curl(pipeline(r.input, r.ref)).status, r.status);
    EXPECT_NE(server_->error_log().find(std::string("returned: ") + r.error), std::string::npos);
  }
}

// A fragmented file whose trailing mfro names a 255 MB mfra that does not
// end with it (its one box swallows the mfro): malformed media, 415 by GET
// and by POST from the headers of its boxes once the stream reaches it,
// neither holding the box. GET answered 500 after reading all of it; POST
// 500.
TEST_F(module_test, a_malformed_trailing_mfra_answers_415_by_get_and_post) {
  std::vector<uint8_t> bytes = temp_dir_t::read_file(std::string(ORVEX_FIXTURES_DIR) + "/av_fragmented.mp4");
  // Its own mfra is the last box: 148 bytes.
  bytes.resize(bytes.size() - 148);
  uint32_t const size = 255u << 20;
  auto const u32 = [&](uint32_t x) {
    for (int i = 3; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  u32(size);
  bytes.insert(bytes.end(), {'m', 'f', 'r', 'a'});
  u32(size - 8);
  bytes.insert(bytes.end(), {'f', 'r', 'e', 'e'});
  uint64_t const mfra_end = bytes.size() - 16 + size;
  std::string const path = root_->file("bad_mfro.mp4");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.seekp(static_cast<std::streamoff>(mfra_end - 16));
    char const mfro[] = {0, 0, 0, 16, 'm', 'f', 'r', 'o', 0, 0, 0, 0};
    out.write(mfro, sizeof mfro);
    for (int i = 3; i >= 0; --i) out.put(static_cast<char>(size >> (8 * i)));
  }
  std::string const reference = orvex_test::served_fixture("video_only.mp4");
  std::string const encoder = "encoder((" + orvex_test::description_token(reference) + "))";
  EXPECT_EQ(curl(server_->url("/t/pipeline_v1(decoder((" + orvex_test::description_token(path) + ")),()," +
                              encoder + ").mp4"))
                .status,
            415);
  std::string const refusal = "ORVEX_415 input: mfro names an mfra box of size=" + std::to_string(size) +
                              " at offset " + std::to_string(mfra_end - size) + ": it does not end with its one mfro box";
  std::size_t const by_get = server_->error_log().find(refusal);
  EXPECT_NE(by_get, std::string::npos) << server_->error_log();
  http_answer_t const posted = curl(server_->url("/t/pipeline_v1(streaming_decoder(1),()," + encoder + ").mp4"),
                                    {"-T", path, "-X", "POST", "-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(posted.status, 415);
  EXPECT_NE(server_->error_log().find(refusal, by_get + 1), std::string::npos) << server_->error_log();
}

TEST_F(module_test, the_handler_name_alone_routes_a_request_with_an_empty_description) {
  // Another directive set the handler name; the segment does not qualify, so
  // the description is empty and the grammar refuses it.
  http_answer_t const a = curl(server_->url("/handled/anything.mp4"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.headers.at("x-transcode"), version);
  EXPECT_NE(server_->error_log().find("transcode_process(/handled/anything.mp4) returned: ORVEX_400 "),
            std::string::npos);
}

// A claimed request names no file: a server that denies every folder, as
// Debian's default configuration does with `<Directory />`, still serves it
// under its <Location> (the body limit of /t included), and the core looks
// up nothing in the file system for it.
TEST_F(module_test, a_server_that_denies_every_folder_serves_transcodes_under_their_location) {
  transcode_server_t const server(root_->path_, "<Directory />\n  Require all denied\n  AllowOverride All\n</Directory>\n");
  std::string const reference = orvex_test::served_fixture("video_only.mp4");
  std::string const encoder = "encoder((" + orvex_test::description_token(reference) + "))";
  http_answer_t const bad = curl(server.url("/t/pipeline_v1(x).mp4"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(claimed(bad));
  http_answer_t const get =
      curl(server.url("/t/pipeline_v1(decoder((" + orvex_test::description_token(reference) + ")),()," + encoder +
                      ").mp4"));
  EXPECT_EQ(get.status, 200);
  EXPECT_GT(get.body.size(), 1000u);
  http_answer_t const posted = curl(server.url("/t/pipeline_v1(streaming_decoder(1),()," + encoder + ").mp4"),
                                    {"-T", std::string(ORVEX_FIXTURES_DIR) + "/av_fragmented.mp4", "-X", "POST",
                                     "-H", "Transfer-Encoding: chunked"});
  EXPECT_EQ(posted.status, 200);
  // Outside a transcode location the folder rule holds.
  EXPECT_EQ(curl(server.url("/plain.bin")).status, 200);
  EXPECT_EQ(server.error_log().find("AH01630"), std::string::npos) << server.error_log();
}

TEST_F(module_test, the_server_keeps_serving_after_failures) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(server_->url("/t/pipeline_v1(bad).mp4")).status, 400);
  http_answer_t const plain = curl(server_->url("/plain.bin"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body.size(), 100u);
  EXPECT_FALSE(claimed(plain));
}

}  // namespace
