// Which access sections a transcode URL meets: a transcode names no file, so
// the server walks no folder or file for it. `<Location>` rules apply to it;
// `<Files>` rules apply neither to its URL nor to the inputs its description
// names, though they keep applying to the files the server serves itself.
#include "transcode_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using orvex_test::curl;
using orvex_test::temp_dir_t;
using orvex_test::transcode_server_t;

TEST(access_test, location_sections_rule_transcode_urls_and_files_sections_do_not) {
  temp_dir_t root;
  std::filesystem::copy_file(orvex_test::served_fixture("video_only.mp4"), root.file("secret.mp4"));
  orvex_test::make_world_readable(root.path_);
  transcode_server_t const server(root.path_,
                                  "<Location /t/closed>\n  Require all denied\n</Location>\n"
                                  "<FilesMatch \"secret\">\n  Require all denied\n</FilesMatch>\n");
  std::string const input = orvex_test::description_token(root.file("secret.mp4"));
  std::string const description = "pipeline_v1(decoder((" + input + ")),(),encoder((" + input + "))).mp4";
  struct row_t {
    char const* name;
    std::string path;
    int status;
  } const rows[] = {
      {"a transcode under a denied location", "/t/closed/" + description, 403},
      // Its URL's last segment and its input both match the files rule.
      {"a transcode of a file the files rule denies", "/t/" + description, 200},
      {"the file itself, served by the server", "/secret.mp4", 403},
  };
  for (row_t const& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(curl(server.url(row.path)).status, row.status) << server.error_log();
  }
}

}  // namespace
