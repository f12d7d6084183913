#pragma once

// The core's JSON layer on nlohmann::json: strict reading (one value, no key given twice, integers
// read exactly), reading records with errors that name their line and column, and writing in the
// pretty and compact layouts of the stored files and replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ruskel::json {

// What the reader gives; object keys come out sorted, as no reader depends on their order.
using Value = nlohmann::json;
// What the writers take; object keys keep the order in which they were added.
using Ordered = nlohmann::ordered_json;

// Parses one JSON text strictly: one value with white space around it and nothing else. A key
// given twice in one object is an error (nlohmann alone would keep one of them). Errors are of kind
// invalid_data, or unexpected_eof when the text stops too early (an empty text included), and
// their message ends with the line and column. Never throws on bad input.
Result<Value> parse(std::string_view text);

// Whether the text is at most max_bytes long and nests arrays and objects at most max_depth deep.
// A linear look that builds nothing, for refusing hostile texts before parsing them.
bool within_limits(std::string_view text, std::size_t max_bytes, std::size_t max_depth);

// A JSON integer written without fraction or exponent that fits the type; nothing for anything
// else (1.0, 1e0, 2^64, -1 for as_u64). The parser keeps such numbers exact.
std::optional<std::uint64_t> as_u64(const Value& value);
std::optional<std::int64_t> as_i64(const Value& value);

bool is_utf8(std::string_view text);

// Two-space indent, ": " between key and value, no line feed after the last bracket; an empty array
// is "[]". Non-ASCII characters stay as their UTF-8 bytes and only what JSON requires is escaped;
// bytes that are not valid UTF-8 are written as U+FFFD, so writing never fails halfway.
std::string pretty(const Ordered& value);
// No white space at all; otherwise as pretty().
std::string compact(const Ordered& value);

// Where a value sits in a parsed text: the object keys and array indices from the root.
using Path = std::vector<std::string>;

class Fields;

// Reads records out of one parsed text. The first shape error is kept as an invalid_data error
// with its line and column in the text; reads after it give empty values, so that a record is read
// field by field and checked once, by finish().
class Reader {
 public:
  // `text` is the text that `root` was parsed from; it must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // The fields of an object; a value of another type is an error naming the record ("struct
  // Config").
  Fields record(const Value& value, Path at, std::string_view name);
  // Whether `value` is an array; otherwise notes the error.
  bool expect_array(const Value& value, const Path& at);

  // Notes an error about the value at `at`, located at the end of that value.
  void fail(const Path& at, std::string message);
  bool failed() const { return error_.has_value(); }

  template <typename T>
  Result<T> finish(T value) {
    if (error_) {
      return ruskel::fail(*error_);
    }
    return value;
  }

 private:
  std::string_view text_;
  std::optional<Error> error_;
};

// The fields of one record object. A missing required key, a value of the wrong type or an
// integer out of range notes an error with the reader.
class Fields {
 public:
  Fields(Reader& reader, const Value* object, Path at)
      : reader_(&reader), object_(object), at_(std::move(at)) {}

  // Required keys.
  std::string text(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::int64_t i64(std::string_view key);
  Fields record(std::string_view key, std::string_view name);

  // Keys that may be missing: false, or nothing when missing or null.
  bool flag(std::string_view key);
  std::optional<std::uint16_t> optional_u16(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key);
  std::optional<std::string> optional_text(std::string_view key);

 private:
  // The value under `key`; nothing when missing (an error when `required`), after an earlier
  // error, or when null and `nullable`.
  const Value* find(std::string_view key, bool required, bool nullable);
  std::optional<std::uint64_t> unsigned_value(const Value& value, std::string_view key,
                                              std::uint64_t max, std::string_view type);
  std::optional<std::int64_t> signed_value(const Value& value, std::string_view key);
  std::optional<std::string> string_value(const Value& value, std::string_view key);
  Path at(std::string_view key) const;

  Reader* reader_;
  const Value* object_;  // null once the record itself was of the wrong type
  Path at_;
};

}  // namespace ruskel::json
