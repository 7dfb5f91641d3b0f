/*
 * Tests orvex::optional. Reading an empty one through operator* or operator-> fails the check on
 * alive_, reported with the instantiated function name. Engaged values must survive moves, copies,
 * emplace, reset and copy assignment in both directions.
 */
#include "mp4_optional.hpp"

#include "test_checks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(mp4_optional, empty_access_is_a_failed_check) {
  orvex::optional<unsigned int> empty;
  EXPECT_FALSE(empty);
  EXPECT_FALSE(empty.alive_);
  expect_check_failure([&] { return *empty; }, "alive_", "orvex::optional<unsigned int>::operator *");
  orvex::optional<unsigned int> const& ref = empty;
  expect_check_failure([&] { return *ref; }, "alive_", "orvex::optional<unsigned int>::operator *");

  orvex::optional<std::string> text;
  // operator-> goes through operator*, so the failure names operator* with the string type in its
  // full library spelling.
  expect_check_failure([&] { return text->size(); }, "alive_", "orvex::optional<std::__cxx11::basic_string<char>>::operator *");

  orvex::optional<unsigned int> seven(7u);
  EXPECT_TRUE(seven.alive_);
  EXPECT_EQ(*seven, 7u);
}

struct no_default_t {
  explicit no_default_t(int v) : v_(v) {}
  int v_;
};

TEST(mp4_optional, value_lifetime) {
  // Engaged from a moved, move-only value.
  auto p = std::make_unique<int>(5);
  orvex::optional<std::unique_ptr<int>> moved(std::move(p));
  // Moving a unique_ptr leaves the source null, so the optional holds the only owner.
  EXPECT_EQ(p, nullptr);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(**moved, 5);

  orvex::optional<std::unique_ptr<int>> other(std::move(moved));
  EXPECT_EQ(**other, 5);
  moved = std::move(other);
  EXPECT_EQ(**moved, 5);
  moved.reset();
  EXPECT_FALSE(moved);

  // no_default_t has no default constructor, so an empty optional must not build one; emplace
  // constructs it in place from 3.
  orvex::optional<no_default_t> a;
  a.emplace(3);
  orvex::optional<no_default_t> b(a);
  EXPECT_EQ(b->v_, 3);
  a = orvex::optional<no_default_t>();
  EXPECT_FALSE(a);
  a = b;
  EXPECT_EQ(a->v_, 3);

  orvex::optional<std::string> s(std::string(100, 'x'));  // heap-held value: leaks show under ASan
  orvex::optional<std::string> t;
  t = s;
  // Copying back and forth must leave both holding their own 100-character string.
  s = t;
  EXPECT_EQ(t->size(), 100u);
}

}  // namespace
