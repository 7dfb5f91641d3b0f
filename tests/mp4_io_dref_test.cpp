// Data references: entries read from url/urn boxes, the indexed table, and
// the rewriting of locations against the media URL, which must never send
// the server to another origin.
#include "mp4_io.hpp"
#include "mp4_stbl_iterator.hpp"

#include "box_builder.hpp"
#include "media_check_expect.hpp"
#include "test_checks.hpp"

#include <gtest/gtest.h>

namespace {

using orvex::data_entry_t;
using orvex::dref_t;
using orvex::url_t;

TEST(data_entry_t, from_url_and_urn_boxes) {
  bytes_t const self = box("url ", bytes_t().full(0, 1).text("garbage"));
  data_entry_t const a(self.box());
  EXPECT_EQ(a.flags_, 1u);
  EXPECT_TRUE(a.location_.empty());

  bytes_t const url = box("url ", bytes_t().full(0, 0).cstr("media.dat"));
  data_entry_t const b(url.box());
  EXPECT_EQ(b.flags_, 0u);
  EXPECT_EQ(b.location_.to_string(), "media.dat");

  bytes_t const urn = box("urn ", bytes_t().full(0, 0).cstr("urn:x").cstr("http://h/p.dat"));
  data_entry_t const c(urn.box());
  EXPECT_EQ(c.name_, "urn:x");
  EXPECT_EQ(c.location_.to_string(), "http://h/p.dat");

  bytes_t const unterminated = box("urn ", bytes_t().full(0, 0).cstr("urn:x").text("abc"));
  expect_media_check([&] { data_entry_t{unterminated.box()}; },
                       "a string field runs to the end of its box without its terminating zero", "orvex::read_string", ORVEX_415);
  bytes_t const other = box("alis", bytes_t().full(0, 0));
  expect_error([&] { data_entry_t{other.box()}; }, ORVEX_415, "dref box: an entry is 'alis', not 'url ' or 'urn '");
  bytes_t const empty = box("url ");
  expect_media_check([&] { data_entry_t{empty.box()}; }, "dref box: a data entry is too short for its version and flags",
                       "orvex::data_entry_t::data_entry_t", ORVEX_415);
}

TEST(dref_t, from_dinf_and_indexed_access) {
  bytes_t const dinf = box("dinf", box("dref", bytes_t().full(0, 0).u32(2).add(box("url ", bytes_t().full(0, 1)))
                                                   .add(box("url ", bytes_t().full(0, 0).cstr("x.dat")))));
  dref_t dref{orvex::dinf_i(dinf.box())};
  ASSERT_EQ(dref.table_.size(), 2u);
  EXPECT_EQ(dref[1].flags_, 1u);
  EXPECT_EQ(dref[2].location_.to_string(), "x.dat");
  char const* const function = "orvex::dref_t::operator []";
  expect_media_check([&] { dref[0]; }, "a sample entry's data_reference_index is 0, and the dref box has 2 entries", function, ORVEX_415);
  expect_media_check([&] { dref[3]; },
                       "a sample entry's data_reference_index is 3, and the dref box has 2 entries", function, ORVEX_415);

  EXPECT_EQ(dref.insert(data_entry_t()), 1u);
  EXPECT_EQ(dref.insert(data_entry_t(url_t("x.dat"))), 2u);
  EXPECT_EQ(dref.insert(data_entry_t(url_t("y.dat"))), 3u);
  EXPECT_EQ(dref.table_.size(), 3u);
}

// Each entry of the table costs far more than its 12 bytes: a dref of more
// entries than a track may have is refused before any is made, whatever
// its count field says; the most a track may have still reads.
TEST(dref_t, entries_beyond_the_limit_are_refused) {
  auto const dinf = [](uint64_t entries, uint32_t claimed) {
    bytes_t dref = bytes_t().full(0, 0).u32(claimed);
    for (uint64_t i = 0; i != entries; ++i) dref.add(box("url ", bytes_t().full(0, 1)));
    return box("dinf", box("dref", dref));
  };
  bytes_t const most = dinf(1024, 1);
  EXPECT_EQ(dref_t{orvex::dinf_i(most.box())}.table_.size(), 1024u);
  bytes_t const more = dinf(1025, 1);
  expect_error([&] { dref_t{orvex::dinf_i(more.box())}; }, ORVEX_415,
               "dref box: it lists 1025 data references, more than the 1024 a track may have");
}

dref_t table(std::initializer_list<data_entry_t> entries) {
  dref_t dref;
  dref.table_ = entries;
  return dref;
}

TEST(resolve_dref_urls, same_origin_locations_resolve) {
  url_t const media("http://example.com/a/b.mp4");
  dref_t dref = table({data_entry_t(), data_entry_t(url_t("c.mp4")), data_entry_t(url_t("../x/media.dat")),
                       data_entry_t(url_t("http://example.com/other.dat"))});
  orvex::resolve_dref_urls(dref, media);
  EXPECT_EQ(dref[1].flags_, 0u);
  EXPECT_EQ(dref[1].location_.to_string(), "http://example.com/a/b.mp4");
  EXPECT_EQ(dref[2].location_.to_string(), "http://example.com/a/c.mp4");
  EXPECT_EQ(dref[3].location_.to_string(), "http://example.com/x/media.dat");
  EXPECT_EQ(dref[4].location_.to_string(), "http://example.com/other.dat");

  dref_t local = table({data_entry_t(url_t("media.dat")), data_entry_t(url_t("file:///srv/m/other.dat"))});
  orvex::resolve_dref_urls(local, url_t("file:///srv/v/a.mp4"));
  EXPECT_EQ(local[1].location_.to_string(), "file:///srv/v/media.dat");
  EXPECT_EQ(local[2].location_.to_string(), "file:///srv/m/other.dat");
}

TEST(resolve_dref_urls, body_and_data_media) {
  for (char const* media : {"stdin:", "data:,abc"}) {
    dref_t self = table({data_entry_t()});
    orvex::resolve_dref_urls(self, url_t(media));
    EXPECT_EQ(self[1].flags_, 1u) << media;
    EXPECT_TRUE(self[1].location_.empty()) << media;

    dref_t relative = table({data_entry_t(url_t("c.mp4"))});
    expect_media_check([&] { orvex::resolve_dref_urls(relative, url_t(media)); },
                         "dref box: the data entry's location does not resolve to an absolute path", "orvex::resolve_dref_urls", ORVEX_415);
    dref_t absolute = table({data_entry_t(url_t("http://example.com/c.mp4"))});
    expect_error([&] { orvex::resolve_dref_urls(absolute, url_t(media)); }, ORVEX_415,
                 "Data reference outside the media's origin refused: http://example.com/c.mp4");
  }
}

TEST(resolve_dref_urls, other_origins_are_refused) {
  struct {
    char const* media;
    char const* location;
    char const* shown;
  } const cases[] = {
      {"http://example.com/a.mp4", "http://evil.example/x.dat", "http://evil.example/x.dat"},
      {"http://example.com/a.mp4", "https://example.com/x.dat", "https://example.com/x.dat"},
      {"http://example.com/a.mp4", "file:///etc/passwd", "file:///etc/passwd"},
      {"http://example.com/a.mp4", "//other.example/x.dat", "http://other.example/x.dat"},
      {"file:///srv/a.mp4", "http://169.254.169.254/latest", "http://169.254.169.254/latest"},
      {"http://example.com/a.mp4", "http://u:secret@evil.example/x", "http://u:***@evil.example/x"},
  };
  for (auto const& c : cases) {
    dref_t dref = table({data_entry_t(), data_entry_t(url_t(c.location))});
    try {
      orvex::resolve_dref_urls(dref, url_t(c.media));
      ADD_FAILURE() << c.location;
    } catch (orvex::exception const& e) {
      EXPECT_EQ(e.code_, ORVEX_415);
      EXPECT_EQ(std::string(e.what()), std::string("Data reference outside the media's origin refused: ") + c.shown);
    }
  }
}

}  // namespace
