// The cost of reading XML and of rebuilding a TTML track as the sample
// loader does it (strip_ttml_timing: every sample parsed, merged, cut into
// one document per interval), for documents of 0.5, 1, 2 and 4 MB. The
// documents are the shapes that once grew with the square or the cube of
// their size:
//
//   xml same prefix     siblings <a xmlns:p="urn:N"/>, each a new namespace
//                       under a taken prefix
//   xml own prefixes    siblings <a xmlns:pN="urn:N"/>
//   ttml span prefixes  one stpp sample, one cue of spans that each declare
//                       ttm for a new namespace
//   ttml images         one stpp sample of images, each shown by one cue
//   ttml samples        one small document per sample, each with a new
//                       namespace under a taken prefix and an image; loaded
//                       and merged only (load_ttml): rebuilt, every interval
//                       would declare every namespace, which the rebuild's
//                       byte limit refuses
//
// Each figure is the best of three runs; a cost that grows linearly keeps
// its time per MB as the document doubles.
//
//   build/bench/ttml_bench
//
// RelWithDebInfo, 8-core machine under a load of about 13; ms, and ms per
// MB in brackets:
//
//                        0.5 MB      1 MB         2 MB         4 MB
//   xml same prefix      23 (45)     49 (49)      98 (49)      198 (50)
//   xml own prefixes     30 (60)     75 (75)      190 (95)     570 (143)
//   ttml span prefixes   30 (60)     64 (64)      126 (63)     288 (72)
//   ttml images          8 (15)      17 (17)      36 (18)      84 (21)
//   ttml samples         24 (47)     50 (50)      99 (50)      210 (52)
//
// Before, the same shapes took minutes from a few hundred kilobytes on (79 KB
// of "xml same prefix" 56 s, a 4 MB "ttml images" sample 68 s). With a prefix
// of its own per element, Expat's own work is most of the time: it keeps
// every prefix it met, and alone it grows from 2 to 4 to 8 MB as 200, 420
// and 1040 ms, a little faster than the document, as the map of up to
// 300,000 namespaces beside it does (memory and cache, not a walk).

#include "bucket_writer.hpp"
#include "mp4_fragment_reader.hpp"
#include "mp4_process_context.hpp"
#include "mp4_sample_entry.hpp"
#include "mp4_util.hpp"
#include "mp4_xml.hpp"
#include "output_bucket.hpp"
#include "ttml_util.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct context_t {
  context_t() { process_context_init(&context_, nullptr); }
  ~context_t() { process_context_exit(&context_); }
  mp4_process_context_t context_;
};

std::string base64_of(std::string const& bytes) {
  std::string text(base64_encoded_size(bytes.size()), '\0');
  auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
  base64_encode(data, data + bytes.size(), text.data());
  return text;
}

// Repeats piece(i) until the text holds at least `size` bytes.
std::string grow(std::string text, std::size_t size, std::string const& tail,
                 std::function<std::string(uint32_t)> const& piece) {
  for (uint32_t i = 0; text.size() + tail.size() < size; ++i) text += piece(i);
  return text + tail;
}

std::string const tt_open =
    "<tt xmlns=\"http://www.w3.org/ns/ttml\" "
    "xmlns:smpte=\"http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt\">";

// One stpp track (timescale 1000) of the documents, one second each.
orvex::sample_table_t make_track(std::vector<std::string> const& documents) {
  orvex::trak_t trak(0, orvex::fourcc("subt"));
  trak.mdia_.mdhd_.timescale_ = 1000;
  trak.mdia_.minf_.stbl_.stsd_.insert(orvex::fourcc("subt"),
                                      orvex::create_sample_entry(orvex::fourcc("subt"), orvex::fourcc("stpp")));
  buckets_ptr_t data(buckets_create());
  orvex::fragment_samples_t::samples_t records;
  {
    orvex::bucket_writer writer(data.get(), 0);
    uint64_t pos = 0;
    for (std::size_t i = 0; i != documents.size(); ++i) {
      orvex::sample_t& r = records.emplace_back();
      r.dts_ = i * 1000;
      r.duration_ = 1000;
      r.sample_description_index_ = 1;
      r.pos_ = pos;
      r.size_ = static_cast<uint32_t>(documents[i].size());
      writer.write_bytes(documents[i].data(), documents[i].size());
      pos += documents[i].size();
    }
  }
  return orvex::sample_table_t(std::move(trak),
                               orvex::fragment_samples_t(0, std::move(records), std::move(data), buckets_create()));
}

void parse_xml(std::string const& document) {
  context_t c;
  orvex::xml_parser_t parser(c.context_, orvex::make_xml_element_parser(), true);
  parser(document.data(), document.data() + document.size(), true);
}

void rebuild(std::vector<std::string> const& documents) {
  context_t c;
  orvex::sample_table_t table = orvex::strip_ttml_timing(c.context_, make_track(documents));
  if (table.fragment_samples_.empty()) std::abort();
}

void load(std::vector<std::string> const& documents) {
  context_t c;
  orvex::ttml_t const ttml = orvex::load_ttml(c.context_, make_track(documents));
  if (ttml.cues_.size() != documents.size()) std::abort();
}

enum class run_t { parse_xml, rebuild, load };

struct shape_t {
  char const* name;
  // The input of about `size` bytes.
  std::function<std::vector<std::string>(std::size_t size)> make;
  run_t run;
};

std::vector<shape_t> shapes() {
  return {
      {"xml same prefix",
       [](std::size_t size) {
         return std::vector<std::string>{grow("<r>", size, "</r>", [](uint32_t i) {
           return "<a xmlns:p=\"urn:" + std::to_string(i) + "\"/>";
         })};
       },
       run_t::parse_xml},
      {"xml own prefixes",
       [](std::size_t size) {
         return std::vector<std::string>{grow("<r>", size, "</r>", [](uint32_t i) {
           return "<a xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"/>";
         })};
       },
       run_t::parse_xml},
      {"ttml span prefixes",
       [](std::size_t size) {
         return std::vector<std::string>{
             grow(tt_open + "<body><div><p begin=\"0s\" end=\"1s\">", size, "</p></div></body></tt>", [](uint32_t i) {
               return "<ttm:span xmlns:ttm=\"urn:" + std::to_string(i) + "\">x</ttm:span>";
             })};
       },
       run_t::rebuild},
      {"ttml images",
       [](std::size_t size) {
         // About 420 bytes per image and cue.
         uint32_t const n = static_cast<uint32_t>(size / 420);
         std::string images, cues;
         for (uint32_t i = 0; i != n; ++i) {
           images += "<smpte:image xml:id=\"i" + std::to_string(i) + "\" imagetype=\"PNG\" encoding=\"Base64\">" +
                     base64_of("image " + std::to_string(i) + std::string(200, 'x')) + "</smpte:image>";
           cues += "<div begin=\"" + std::to_string(i) + "s\" end=\"" + std::to_string(i + 1) +
                   "s\" smpte:backgroundImage=\"#i" + std::to_string(i) + "\"/>";
         }
         return std::vector<std::string>{tt_open + "<head><metadata>" + images + "</metadata></head><body>" + cues +
                                         "</body></tt>"};
       },
       run_t::rebuild},
      {"ttml samples",
       [](std::size_t size) {
         std::vector<std::string> documents;
         for (std::size_t total = 0, i = 0; total < size; ++i) {
           std::string const n = std::to_string(i);
           documents.push_back("<tt xmlns=\"http://www.w3.org/ns/ttml\" "
                               "xmlns:smpte=\"http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt\" "
                               "xmlns:x=\"urn:" + n + "\"><head><metadata>"
                               "<smpte:image xml:id=\"a\" imagetype=\"PNG\" encoding=\"Base64\">" +
                               base64_of("picture " + n) +
                               "</smpte:image></metadata></head><body><p begin=\"" + n + "s\" end=\"" +
                               std::to_string(i + 1) + "s\" smpte:backgroundImage=\"#a\"><x:b>t</x:b></p></body></tt>");
           total += documents.back().size();
         }
         return documents;
       },
       run_t::load},
  };
}

}  // namespace

int main() {
  std::size_t const sizes[] = {512 << 10, 1 << 20, 2 << 20, 4 << 20};
  std::printf("%-20s", "");
  for (std::size_t size : sizes) std::printf("  %14.1f MB", double(size) / (1 << 20));
  std::printf("\n");
  for (shape_t const& shape : shapes()) {
    std::printf("%-20s", shape.name);
    for (std::size_t size : sizes) {
      std::vector<std::string> const input = shape.make(size);
      std::size_t bytes = 0;
      for (auto const& document : input) bytes += document.size();
      double best = 1e30;
      for (int run = 0; run != 3; ++run) {
        auto const start = clock_type::now();
        switch (shape.run) {
          case run_t::parse_xml: parse_xml(input.front()); break;
          case run_t::rebuild: rebuild(input); break;
          case run_t::load: load(input); break;
        }
        best = std::min(best, std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
      }
      std::printf("  %7.1f ms %5.1f/MB", best, best / (double(bytes) / (1 << 20)));
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
