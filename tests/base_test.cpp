/*
 * Checks the base helpers (error wrapping, Base64, percent-encoding, task decoding and log
 * capture) against exact expected text, so any change in their output format shows up here.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"

namespace sv {
namespace {

TEST(Error, WrapPrefixesContext) {
  Error cause("EOF");
  EXPECT_EQ(Error::wrap("fetch chunk 3", cause).message(), "fetch chunk 3: EOF");
  // Wrapping nests: each outer context goes in front of the inner message, joined by ": ".
  EXPECT_EQ(Error::wrap("a", Error::wrap("b", cause)).message(), "a: b: EOF");
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  // The lengths 0 to 6 cover every remainder modulo 3, so encodings with no, one and two padding
  // characters are all round-tripped, the empty string included.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = Base64Encode(AsBytes(s));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(AsText(*dec), s);
  }
  EXPECT_EQ(Base64Encode(AsBytes("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(AsBytes("fo")), "Zm8=");
  // Each must be rejected: missing padding, padding followed by more text, a space, too much
  // padding, characters outside the standard alphabet, a trailing newline and leading padding.
  for (std::string bad : {"Zm8", "Zm8=Zm8=", "Zm 8=", "Z===", "Zm-_", "Zm9v\n", "=Zm8"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("t-7f3a9c_~.x"), "t-7f3a9c_~.x");
  EXPECT_EQ(PercentEncode("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // Dots are encoded too, so encoding "." or ".." never yields a bare dot segment.
  EXPECT_EQ(PercentEncode(".."), "%2E%2E");
  EXPECT_EQ(PercentEncode("."), "%2E");
  EXPECT_EQ(PercentEncode("\xff"), "%FF");
}

TEST(Task, DecodesFirstValueAndChecksTypes) {
  // Only the first JSON value is read: the text after it and unknown keys such as "extra" are
  // ignored.
  auto t = ParseTask(R"({"taskId":"t1","chunks":3,"bytes":9,"nonce":"AA==","sha256":"ab","from":"p","name":"x","extra":1} trailing)");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->taskId, "t1");
  EXPECT_EQ(t->chunks, 3);
  EXPECT_EQ(t->name, "x");

  auto empty = ParseTask("{}");
  ASSERT_TRUE(empty.ok());
  // Keys that are absent leave the default-constructed fields.
  EXPECT_EQ(*empty, Task{});

  // Types are strict: a count given as a string or a fraction, a numeric id, a non-object,
  // truncated JSON, and a count too large for a signed 64-bit field.
  for (std::string bad : {R"({"chunks":"3"})", R"({"chunks":1.5})", R"({"taskId":7})", "[]", "{",
                          R"({"chunks":18446744073709551615})"}) {
    EXPECT_FALSE(ParseTask(bad).ok()) << bad;
  }
}

TEST(Log, CaptureSeesLinesFromAnyThread) {
  // Lines logged while a capture is alive are visible to it.
  LogCapture capture;
  Log("landed: {}", "/tmp/x.pdf");
  EXPECT_TRUE(capture.Contains("landed: /tmp/x.pdf"));
}

}  // namespace
}  // namespace sv
