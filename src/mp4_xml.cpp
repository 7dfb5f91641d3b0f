#include "mp4_xml.hpp"

#include "bucket_writer.hpp"
#include "mp4_util.hpp"
#include "output_bucket.hpp"
#include "work_counts.hpp"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <vector>

namespace orvex {

void xml_element_parser::on_start_namespace_decl(char const*, char const*) {}

std::unique_ptr<xml_element_parser> xml_element_parser::on_child_element(char const*, uint32_t, char const**) {
  return make_xml_element_parser();
}

void xml_element_parser::on_character_data(char const*, char const*) {}
void xml_element_parser::on_end_element(char const*) {}
bool xml_element_parser::warn_if_ignored() { return false; }
void xml_element_parser::on_end_namespace_decl(char const*) {}

std::unique_ptr<xml_element_parser> make_xml_element_parser() { return std::make_unique<xml_element_parser>(); }

void xml_element_string::on_character_data(char const* first, char const* last) { target_->append(first, last); }

void xml_element_base64_to_buckets::on_character_data(char const* first, char const* last) {
  text_.append(first, last);
}

void xml_element_base64_to_buckets::on_end_element(char const*) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text_.size() * 3 / 4);
  base64_decode(text_.data(), text_.data() + text_.size(), bytes);
  bucket_writer(target_, 0).write_bytes(bytes);
}

namespace {

// Runs one callback's work unless the parse has already failed. Exceptions
// must not unwind through Expat's C frames: the first one is kept, Expat is
// stopped, and the parser raises it after XML_Parse returns. Handlers get
// the Expat handle as their argument, its user data is the parser object.
template <class Work>
void guarded(void* handler_arg, Work const& work) {
  XML_Parser const expat = static_cast<XML_Parser>(handler_arg);
  xml_parser_t& parser = *static_cast<xml_parser_t*>(XML_GetUserData(expat));
  if (parser.error_code_ != 0) return;
  try {
    work(parser);
    return;
  } catch (exception const& e) {
    parser.error_code_ = e.code_;
    parser.error_text_ = e.what();
  } catch (std::exception const& e) {
    parser.error_code_ = ORVEX_STD_EXCEPTION;
    parser.error_text_ = e.what();
  } catch (...) {
    parser.error_code_ = ORVEX_STD_EXCEPTION;
    parser.error_text_ = error_code_name(ORVEX_STD_EXCEPTION);
  }
  // An exception whose code is 0 still stops the parse.
  if (parser.error_code_ == 0) parser.error_code_ = ORVEX_500;
  XML_StopParser(expat, XML_FALSE);
}

struct callbacks {
  static void XMLCALL start_element(void* handler_arg, XML_Char const* name, XML_Char const** attributes) {
    guarded(handler_arg, [&](xml_parser_t& parser) {
      xml_element_parser* element_parser = parser.xml_stack_.back().get();
      ORVEX_CHECK(reinterpret_cast<uintptr_t>(element_parser) % alignof(std::max_align_t) == 0);
      std::unique_ptr<xml_element_parser> p =
          element_parser->on_child_element(name, static_cast<uint32_t>(std::strlen(name)), attributes);
      ORVEX_CHECK(p);
      if (p->warn_if_ignored()) {
        mp4_process_context_t& context = *parser.context_;
        if (context.xml_warnings_ != 0 || context.verbose_ >= 4) {
          XML_Parser const expat = static_cast<XML_Parser>(handler_arg);
          std::string const text = std::string("XML parser ignoring element ") + name + " at line " +
                                   to_decimal_string(uint64_t(XML_GetCurrentLineNumber(expat))) + " col " +
                                   to_decimal_string(uint64_t(XML_GetCurrentColumnNumber(expat)));
          if (context.xml_warnings_ != 0)
            log_warning(context, text);
          else
            log_debug(context, text);
        }
      }
      parser.xml_stack_.push_back(std::move(p));
    });
  }

  static void XMLCALL end_element(void* handler_arg, XML_Char const* name) {
    guarded(handler_arg, [&](xml_parser_t& parser) {
      std::unique_ptr<xml_element_parser> top = std::move(parser.xml_stack_.back());
      parser.xml_stack_.pop_back();  // popped whether or not the parser's end throws
      top->on_end_element(name);
    });
  }

  static void XMLCALL character_data(void* handler_arg, XML_Char const* s, int length) {
    guarded(handler_arg, [&](xml_parser_t& parser) {
      parser.xml_stack_.back()->on_character_data(s, s + length);
    });
  }

  static void XMLCALL start_namespace_decl(void* handler_arg, XML_Char const* prefix, XML_Char const* uri) {
    guarded(handler_arg, [&](xml_parser_t& parser) {
      if (uri != nullptr) {
        // One prefix per namespace and one namespace per prefix: writers
        // declare every collected namespace once on their root, where a
        // prefix that a nested element binds again would appear twice.
        xml_namespace_prefixes_t& prefixes = parser.namespace_prefixes_;
        xml_prefix_index_t& index = parser.prefix_index_;
        std::string const wanted = prefix ? prefix : "";
        auto const known = prefixes.find(uri);
        if (known == prefixes.end()) {
          std::string chosen = index.in_use(wanted) ? index.unique(wanted.empty() ? "ns" : wanted) : wanted;
          index.take(chosen);
          prefixes.emplace(uri, std::move(chosen));
        } else if (prefix != nullptr && !index.in_use(wanted)) {
          index.release(known->second);
          known->second = wanted;
          index.take(wanted);
        }
      }
      parser.xml_stack_.back()->on_start_namespace_decl(prefix ? prefix : "", uri ? uri : "");
    });
  }

  static void XMLCALL end_namespace_decl(void* handler_arg, XML_Char const* prefix) {
    guarded(handler_arg, [&](xml_parser_t& parser) {
      parser.xml_stack_.back()->on_end_namespace_decl(prefix ? prefix : "");
    });
  }
};

}  // namespace

xml_parser_t::xml_parser_t(mp4_process_context_t& context, std::unique_ptr<xml_element_parser> root,
                           bool namespaces)
    : context_(&context),
      parser_(namespaces ? XML_ParserCreateNS(nullptr, '|') : XML_ParserCreate(nullptr)) {
  if (parser_ == nullptr) throw exception(ORVEX_OUT_OF_MEMORY, "XML_ParserCreate");
  xml_stack_.push_back(std::move(root));
  XML_SetUserData(parser_, this);
  XML_UseParserAsHandlerArg(parser_);
  XML_SetElementHandler(parser_, callbacks::start_element, callbacks::end_element);
  XML_SetCharacterDataHandler(parser_, callbacks::character_data);
  if (namespaces) {
    XML_SetNamespaceDeclHandler(parser_, callbacks::start_namespace_decl, callbacks::end_namespace_decl);
    namespace_prefixes_["http://www.w3.org/XML/1998/namespace"] = "xml";
    prefix_index_.take("xml");
    XML_SetReturnNSTriplet(parser_, XML_TRUE);
  }
}

xml_parser_t::~xml_parser_t() { XML_ParserFree(parser_); }

void xml_parser_t::parse(char const* data, int size, bool final) {
  ++work_counts.expat_calls_;
  if (XML_Parse(parser_, data, size, final ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
    std::string message = error_text_;
    if (!message.empty()) message += ". ";
    message += XML_ErrorString(XML_GetErrorCode(parser_));
    message += " @ line " + to_decimal_string(uint64_t(XML_GetCurrentLineNumber(parser_))) + " col " +
               to_decimal_string(uint64_t(XML_GetCurrentColumnNumber(parser_)));
    throw exception(error_code_ != 0 ? error_code_ : ORVEX_400, message);
  }
}

void xml_parser_t::operator()(char const* first, char const* last, bool final) {
  // Expat takes the length as an int: larger ranges go in pieces.
  do {
    std::size_t const n = std::min<std::size_t>(static_cast<std::size_t>(last - first), INT_MAX);
    parse(first, static_cast<int>(n), final && first + n == last);
    first += n;
  } while (first != last);
  if (final) {
    ORVEX_CHECK(xml_stack_.size() == 1);
    xml_stack_.front()->on_end_element(nullptr);
  }
}

void xml_parser_t::operator()(buckets_t* buckets, bool final) {
  // Expat parses a token that one call leaves unfinished again from its
  // start in the next call: a long comment or attribute value spread over
  // many small buckets would cost the square of its length. Small buckets
  // are joined into blocks of at least what went before, so that a list
  // reaches Expat in a number of calls that grows with the logarithm of
  // its size.
  constexpr uint64_t min_block = 64 << 10;
  uint64_t fed = 0;
  std::vector<char> block;
  auto feed = [&](char const* first, uint64_t size) {
    operator()(first, first + size, false);
    fed += size;
  };
  for (bucket_t* bucket = buckets->head_->next(); bucket != buckets->head_; bucket = bucket->next()) {
    uint8_t const* data = nullptr;
    uint64_t size = 0;
    bucket->read(&data, &size);
    char const* const first = reinterpret_cast<char const*>(data);
    uint64_t const wanted = std::max(min_block, fed);
    if (block.empty() && size >= wanted) {
      feed(first, size);
      continue;
    }
    block.insert(block.end(), first, first + size);
    if (block.size() >= wanted) {
      feed(block.data(), block.size());
      block.clear();
    }
  }
  if (!block.empty()) feed(block.data(), block.size());
  if (final) operator()(nullptr, nullptr, true);
}

bool xml_match_namespace(char const*& name, uint32_t& name_length, char const* uri, std::size_t uri_length) {
  if (name_length <= uri_length || std::memcmp(name, uri, uri_length) != 0 || name[uri_length] != '|')
    return false;
  name += uri_length + 1;
  name_length -= static_cast<uint32_t>(uri_length + 1);
  if (char const* prefix = std::strchr(name, '|')) name_length = static_cast<uint32_t>(prefix - name);
  return true;
}

bool xml_prefix_in_use(xml_namespace_prefixes_t const& prefixes, std::string const& prefix) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](auto const& entry) { return entry.second == prefix; });
}

std::string xml_unique_prefix(xml_namespace_prefixes_t const& prefixes, std::string const& base) {
  return xml_prefix_index_t(prefixes).unique(base);
}

xml_prefix_index_t::xml_prefix_index_t(xml_namespace_prefixes_t const& prefixes) {
  for (auto const& entry : prefixes) ++used_[entry.second];
}

bool xml_prefix_index_t::in_use(std::string_view prefix) const { return used_.find(prefix) != used_.end(); }

std::string xml_prefix_index_t::unique(std::string const& base) {
  if (!in_use(base)) return base;
  candidates_t& candidates = bases_[base];
  if (!candidates.holes_.empty()) return base + to_decimal_string(*candidates.holes_.begin());
  // Each k is passed once per base: the walk never goes back.
  std::string candidate;
  for (;; ++candidates.next_) {
    ++work_counts.prefix_candidates_;
    candidate = base + to_decimal_string(candidates.next_);
    if (!in_use(candidate)) return candidate;
  }
}

// Calls change(candidates, k) for every base that has asked for a prefix
// and of which prefix is the candidate base + decimal k with k below the
// base's walk. Later candidates need nothing: the walk checks them itself.
template <class Change>
void xml_prefix_index_t::for_each_candidate_of(std::string const& prefix, Change const& change) {
  if (bases_.empty()) return;
  // k stays below the number of prefixes ever bound, so 19 digits suffice.
  uint64_t k = 0, scale = 1;
  for (std::size_t digits = 1; digits <= std::min<std::size_t>(prefix.size(), 19); ++digits, scale *= 10) {
    char const c = prefix[prefix.size() - digits];
    if (c < '0' || c > '9') break;
    k += static_cast<uint64_t>(c - '0') * scale;
    if (c == '0' && digits > 1) continue;  // a leading zero: not a decimal the walk writes
    auto const base = bases_.find(std::string_view(prefix).substr(0, prefix.size() - digits));
    if (base != bases_.end() && k < base->second.next_) change(base->second, k);
  }
}

void xml_prefix_index_t::take(std::string const& prefix) {
  if (++used_[prefix] != 1) return;
  for_each_candidate_of(prefix, [](candidates_t& candidates, uint64_t k) { candidates.holes_.erase(k); });
}

void xml_prefix_index_t::release(std::string const& prefix) {
  auto const entry = used_.find(prefix);
  ORVEX_CHECK(entry != used_.end());
  if (--entry->second != 0) return;
  used_.erase(entry);
  for_each_candidate_of(prefix, [](candidates_t& candidates, uint64_t k) { candidates.holes_.insert(k); });
}

}  // namespace orvex
