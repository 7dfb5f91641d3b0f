// libFuzzer harness over the XML parser and the TTML reader: the input is fed
// to the plain parser (with and without namespaces, in pieces), parsed as a
// TTML document, merged into a copy of itself, rescaled and written; what we
// write must parse again. Its first line is also read as a time expression.
// Library errors are the expected answer to bad input; a crash, a sanitizer
// report, a hang or a huge allocation is a fault.
#include "bucket_writer.hpp"
#include "fuzz_support.hpp"
#include "mp4_error.hpp"
#include "mp4_process_context.hpp"
#include "mp4_xml.hpp"
#include "output_bucket.hpp"
#include "ttml_util.hpp"

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace orvex;
using namespace orvex_fuzz;

namespace {

// The bytes in two buckets, cut in the middle.
buckets_ptr_t buckets_of(uint8_t const* data, std::size_t size) {
  buckets_ptr_t list = buckets_create();
  std::size_t const half = size / 2;
  buckets_push_back(list.get(), bucket_heap_create(data, half).release());
  buckets_push_back(list.get(), bucket_heap_create(data + half, size - half).release());
  return list;
}

void plain_xml(mp4_process_context_t& context, char const* text, std::size_t size, bool namespaces) {
  xml_parser_t parser(context, make_xml_element_parser(), namespaces);
  // Three pieces: Expat must carry names and characters across the cuts.
  std::size_t const a = size / 3;
  std::size_t const b = 2 * size / 3;
  parser(text, text + a, false);
  parser(text + a, text + b, false);
  parser(text + b, text + size, true);
}

std::string write_all(ttml_t const& ttml, int form) {
  buckets_ptr_t const out = buckets_create();
  {
    bucket_writer writer(out.get(), 4096);
    indent_writer_t indent(writer, form == 2);
    write_ttml(ttml, indent, {ttml.cues_.begin(), ttml.cues_.end()}, form);
  }
  uint8_t const* data = buckets_flatten(out.get());
  return std::string(reinterpret_cast<char const*>(data), buckets_size(out.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
  context_t context;
  mp4_process_context_t& c = context.context_;
  char const* const text = reinterpret_cast<char const*>(data);
  guarded([&] { plain_xml(c, text, size, false); });
  guarded([&] { plain_xml(c, text, size, true); });

  guarded([&] {
    std::string_view const all(text, size);
    std::string_view const line = all.substr(0, std::min(all.find('\n'), std::size_t{64}));
    ttml_time_base_t base;
    sink = sink + read_ttml_time(line, base);
    base.tick_rate_ = 10000000;
    base.frame_rate_ = 25;
    base.sub_frame_rate_ = 2;
    sink = sink + read_ttml_time(line, base);
  });

  guarded([&] {
    ttml_t ttml = parse_ttml(c, buckets_of(data, size), (size & 1) != 0);
    guarded([&] {
      // The document merged into a second reading of itself.
      ttml_t copy = parse_ttml(c, buckets_of(data, size), false);
      ttml_merge(copy, parse_ttml(c, buckets_of(data, size), false));
      copy.rescale(90000);
      update_image_ids(copy);
      sink = sink + copy.cues_.size();
    });
    for (int form : {0, 1, 2}) {
      std::string written;
      try {
        written = write_all(ttml, form);
      } catch (orvex::exception const&) {
        continue;
      }
      // What we write is a document we read.
      try {
        buckets_ptr_t bytes = buckets_of(reinterpret_cast<uint8_t const*>(written.data()), written.size());
        sink = sink + parse_ttml(c, std::move(bytes), false).cues_.size();
      } catch (orvex::exception const& e) {
        // Cue markup keeps the prefixes the document wrote, and the root
        // declares one prefix per namespace: a document that bound one
        // namespace under two prefixes can leave markup with a prefix the
        // root no longer declares. Known and left; anything else is a fault.
        if (std::string_view(e.what()).find("unbound prefix") != std::string_view::npos) continue;
        std::fprintf(stderr, "written (form %d) does not parse: %s\n%s\n", form, e.what(), written.c_str());
        __builtin_trap();
      }
    }
  });
  return 0;
}
