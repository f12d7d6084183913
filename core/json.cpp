/*
 * Parses JSON strictly through nlohmann's SAX interface and reads records out of the parsed value
 * with errors that carry a location. parse() feeds the text through a TrackingIterator into
 * DomBuilder, which assembles the Value, refuses a repeated key and turns parser errors into
 * messages ending in a line and column. Reader and Fields then read the parsed Value field by
 * field, and only the first shape error is kept. Reader::fail parses the text a second time with
 * ValueFinder to learn where the offending value ends. Every handler shares one read position
 * through the `reached` pointer that sax_parse sets before parsing begins.
 */
#include "core/json.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "core/util.h"

namespace ruskel::json {
namespace {

// Hands the text to the parser one byte at a time and remembers how far it has read, so that an
// error found outside the parser (a key given twice, a record of the wrong shape) has a place too.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** reached) : at_(at), reached_(reached) {}

  reference operator*() const { return *at_; }
  // The parser reads the current byte and then advances, so after each byte `*reached_` points one
  // past the last byte read; every copy of the iterator writes to that one shared pointer.
  TrackingIterator& operator++() {
    *reached_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  // Only the position is compared, which is all the parser needs to detect the end.
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** reached_;
};

// Runs a SAX handler over the text; the handler sees how far the parser has read.
template <typename Handler>
void sax_parse(std::string_view text, Handler& handler) {
  // Handlers keep a pointer to this local, so it is valid only while this parse runs.
  const char* reached = text.data();
  handler.reached = &reached;
  Value::sax_parse(TrackingIterator(text.data(), &reached),
                   TrackingIterator(text.data() + text.size(), &reached), &handler);
}

// "at line L, column C" of the last byte read before `reached` (column 0 when nothing was read).
std::string location(std::string_view text, const char* reached) {
  const auto consumed = static_cast<std::size_t>(reached - text.data());
  // The last byte read is left out of `before`, so a line feed read last still counts toward the
  // line it ends. Example: for a text of "{", a line feed, two spaces and "x", with "x" read last,
  // consumed is 5, before holds four bytes, line is 2, line_start is 2 and column is 3, the
  // 1-based column of "x".
  const std::string_view before = text.substr(0, consumed == 0 ? 0 : consumed - 1);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  const std::size_t column = consumed == 0 ? 0 : consumed - line_start;
  return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// nlohmann's message without its prefixes and without the text it last read, which may be a
// fragment of a secret.
std::string parser_message(const std::string& what) {
  std::string message = what;
  // Drops a leading exception tag, then a leading "parse error at line …: " that carries the
  // parser's own position, which location() replaces.
  if (message.rfind("[json.exception.", 0) == 0) {
    message.erase(0, message.find("] ") + 2);
  }
  if (message.rfind("parse error at line", 0) == 0) {
    message.erase(0, message.find(": ") + 2);
  }
  if (const auto last_read = message.find("; last read:"); last_read != std::string::npos) {
    message.erase(last_read);
  }
  return message;
}

// A SAX handler that builds the Value. Any callback that returns false stops the parse; the error
// it stored in error_ is then what result() returns instead of the partial tree.
class DomBuilder {
 public:
  explicit DomBuilder(std::string_view text) : text_(text) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(std::int64_t value) { return put(value); }
  bool number_unsigned(std::uint64_t value) { return put(value); }
  bool number_float(double value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(Value::binary_t&) { return false; }  // no JSON text yields one
  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    Value& object = *open_.back();
    // A repeated key stops the parse at once, located at the key just read.
    if (object.contains(name)) {
      error_ = Error{make_error_code(Errc::invalid_data),
                     "duplicate key `" + name + "` " + location(text_, *reached)};
      return false;
    }
    // operator[] adds the member as null; the value that follows is moved into this slot by
    // place().
    slot_ = &object[name];
    return true;
  }

  // Example: an empty text fails at position 1, which is past its size of 0, so it is reported as
  // unexpected_eof.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The parser counts a read past the end too: the text stopped before the value was complete.
    const Errc kind = position > text_.size() ? Errc::unexpected_eof : Errc::invalid_data;
    error_ =
        Error{make_error_code(kind), parser_message(e.what()) + " " + location(text_, *reached)};
    return false;
  }

  // Callable only on an rvalue, as parse() does, because it moves the tree out.
  Result<Value> result() && {
    if (error_) {
      return fail(std::move(*error_));
    }
    return std::move(root_);
  }

  // Set by sax_parse before parsing; points to the shared read position.
  const char** reached = nullptr;

 private:
  // Containers under construction are only ever the last element of their parent, so the
  // pointers on the stack stay valid.
  Value* place(Value value) {
    // The first value becomes the root, whether it is a scalar document or the outermost
    // container.
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(Value value) {
    place(std::move(value));
    return true;
  }
  bool open(Value container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  Value root_;
  std::vector<Value*> open_;
  Value* slot_ = nullptr;  // the member whose key was read last
  std::optional<Error> error_;
};

// Finds where the value at a path ends in a text that parses.
class ValueFinder {
 public:
  // Keeps a reference to `target`, which must outlive the finder.
  explicit ValueFinder(const Path& target) : target_(target) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t) { return scalar(); }
  bool number_unsigned(std::uint64_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    // Renames the empty path element that open() pushed for this object to the key just read.
    path_.back() = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // The read position once the target value was complete; stays null when no value has that path.
  const char* found = nullptr;
  const char** reached = nullptr;

 private:
  // One open container: whether it is an array, and the index its next element will get.
  struct Level {
    bool array;
    std::size_t next_index;
  };

  // Names the value about to start inside an array.
  void enter_value() {
    if (!levels_.empty() && levels_.back().array) {
      path_.back() = std::to_string(levels_.back().next_index++);
    }
  }
  // Called when a scalar or a whole container has been read, with path_ naming that value.
  // Example: the target {"items", "1"} matches the second element of the array under "items".
  bool done_with_value() {
    if (path_ == target_) {
      found = *reached;
      return false;  // stop the parse: found
    }
    return true;
  }
  bool scalar() {
    enter_value();
    return done_with_value();
  }
  // The container is first named in its parent; the empty element pushed for it is then filled by
  // key() or enter_value() for each child.
  bool open(bool array) {
    enter_value();
    levels_.push_back({array, 0});
    path_.emplace_back();
    return true;
  }
  // Popping restores path_ to the container's own path, so a container can be the target too.
  bool close() {
    levels_.pop_back();
    path_.pop_back();
    return done_with_value();
  }

  const Path& target_;
  Path path_;
  std::vector<Level> levels_;
};

// Wording for type errors; only booleans and numbers show their text, so no string content enters
// a message.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Value::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  DomBuilder builder(text);
  sax_parse(text, builder);
  return std::move(builder).result();
}

bool within_limits(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
  if (text.size() > max_bytes) {
    return false;
  }
  // Counts brackets outside strings; the escape state keeps an escaped quote from ending a string.
  // Example: with max_depth 2, "[[[1]]]" fails at the third "[", while brackets inside a string
  // never count.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::optional<std::uint64_t> as_u64(const Value& value) {
  // nlohmann stores a non-negative integer as unsigned and a negative one as signed, so -1 and any
  // float give nothing here.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Example: 9223372036854775808 is stored as unsigned but is above the int64 maximum, so it
    // gives nothing.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

bool is_utf8(std::string_view text) {
  // True when to_valid_utf8 returns the text unchanged.
  return util::to_valid_utf8(text) == text;
}

std::string pretty(const Ordered& value) {
  // Indent 2 with spaces, ensure_ascii off so non-ASCII stays as UTF-8, and replace for invalid
  // bytes.
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

Fields Reader::record(const Value& value, Path at, std::string_view name) {
  // The returned Fields has no object, so every read through it gives an empty value.
  if (!value.is_object()) {
    fail(at, invalid_type(value, name));
    return Fields(*this, nullptr, std::move(at));
  }
  return Fields(*this, &value, std::move(at));
}

bool Reader::expect_array(const Value& value, const Path& at) {
  if (!value.is_array()) {
    fail(at, invalid_type(value, "a sequence"));
    return false;
  }
  return true;
}

void Reader::fail(const Path& at, std::string message) {
  // Only the first error is kept; later ones are dropped without the cost of locating them.
  if (error_) {
    return;
  }
  // Locating needs a second parse of the whole text, which stops early once the value at `at` is
  // complete.
  ValueFinder finder(at);
  sax_parse(text_, finder);
  // When no value has that path, the error is placed at the end of the text.
  const char* end = finder.found != nullptr ? finder.found : text_.data() + text_.size();
  error_ =
      Error{make_error_code(Errc::invalid_data), std::move(message) + " " + location(text_, end)};
}

Path Fields::at(std::string_view key) const {
  Path path = at_;
  path.emplace_back(key);
  return path;
}

const Value* Fields::find(std::string_view key, bool required, bool nullable) {
  // After any error, or in a record of the wrong type, every field reads as absent, so defaults
  // flow out until finish() reports the error.
  if (object_ == nullptr || reader_->failed()) {
    return nullptr;
  }
  const auto found = object_->find(key);
  if (found == object_->end()) {
    if (required) {
      // A missing key is located at its record, since the key itself has no place in the text.
      reader_->fail(at_, "missing field `" + std::string(key) + "`");
    }
    return nullptr;
  }
  // Null counts as absent only for optional reads; flag() and the required reads treat null as a
  // wrong type.
  if (nullable && found->is_null()) {
    return nullptr;
  }
  return &*found;
}

std::optional<std::uint64_t> Fields::unsigned_value(const Value& value, std::string_view key,
                                                    std::uint64_t max, std::string_view type) {
  if (const auto n = as_u64(value); n && *n <= max) {
    return n;
  }
  // is_number_integer is true for signed and unsigned integers alike, so an out-of-range integer
  // gets "invalid value" and anything else gets "invalid type". Example: 70000 read as a u16 gives
  // "invalid value: integer `70000`, expected u16".
  reader_->fail(at(key), value.is_number_integer() ? "invalid value: " + describe(value) +
                                                         ", expected " + std::string(type)
                                                   : invalid_type(value, type));
  return std::nullopt;
}

std::optional<std::int64_t> Fields::signed_value(const Value& value, std::string_view key) {
  if (const auto n = as_i64(value)) {
    return n;
  }
  reader_->fail(at(key), value.is_number_integer()
                             ? "invalid value: " + describe(value) + ", expected i64"
                             : invalid_type(value, "i64"));
  return std::nullopt;
}

std::optional<std::string> Fields::string_value(const Value& value, std::string_view key) {
  if (!value.is_string()) {
    reader_->fail(at(key), invalid_type(value, "a string"));
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::string Fields::text(std::string_view key) {
  const Value* value = find(key, true, false);
  // An error yields the empty string; the caller learns of it through finish().
  return value != nullptr ? string_value(*value, key).value_or("") : "";
}

std::uint64_t Fields::u64(std::string_view key) {
  const Value* value = find(key, true, false);
  return value != nullptr
             ? unsigned_value(*value, key, std::numeric_limits<std::uint64_t>::max(), "u64")
                   .value_or(0)
             : 0;
}

std::int64_t Fields::i64(std::string_view key) {
  const Value* value = find(key, true, false);
  return value != nullptr ? signed_value(*value, key).value_or(0) : 0;
}

Fields Fields::record(std::string_view key, std::string_view name) {
  const Value* value = find(key, true, false);
  if (value == nullptr) {
    // find() has already noted the missing key; the empty Fields keeps further reads quiet.
    return Fields(*reader_, nullptr, at(key));
  }
  return reader_->record(*value, at(key), name);
}

bool Fields::flag(std::string_view key) {
  // Neither required nor nullable: a missing key reads as false, and a null is a type error.
  const Value* value = find(key, false, false);
  if (value == nullptr) {
    return false;
  }
  if (!value->is_boolean()) {
    reader_->fail(at(key), invalid_type(*value, "a boolean"));
    return false;
  }
  return value->get<bool>();
}

std::optional<std::uint16_t> Fields::optional_u16(std::string_view key) {
  const Value* value = find(key, false, true);
  if (value == nullptr) {
    return std::nullopt;
  }
  const auto n = unsigned_value(*value, key, std::numeric_limits<std::uint16_t>::max(), "u16");
  // The cast cannot lose bits, because unsigned_value already bounded n by 65535.
  return n ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n)) : std::nullopt;
}

std::optional<std::uint64_t> Fields::optional_u64(std::string_view key) {
  const Value* value = find(key, false, true);
  return value != nullptr
             ? unsigned_value(*value, key, std::numeric_limits<std::uint64_t>::max(), "u64")
             : std::nullopt;
}

std::optional<std::int64_t> Fields::optional_i64(std::string_view key) {
  const Value* value = find(key, false, true);
  return value != nullptr ? signed_value(*value, key) : std::nullopt;
}

std::optional<std::string> Fields::optional_text(std::string_view key) {
  const Value* value = find(key, false, true);
  return value != nullptr ? string_value(*value, key) : std::nullopt;
}

}  // namespace ruskel::json
