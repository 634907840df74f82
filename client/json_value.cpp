/*
 * Turns JSON text into a platform Value through nlohmann's SAX callbacks. Each start of an object
 * or array pushes a Frame, and scalars and closed containers are added to the top frame. The value
 * added while no frame is open becomes the root. A callback that returns false stops the parse and
 * leaves its reason in failure_, which result reports.
 */
#include "json_value.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace dorvan::client {

namespace {

using platform::Number;
using platform::Value;

// Builds values with an explicit stack, so nesting costs heap, not stack.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return add(Value()); }
    bool boolean(bool value) override { return add(Number::fromBoolean(value)); }
    bool number_integer(number_integer_t value) override { return add(Number::fromSigned(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        return add(Number::fromUnsigned(value));
    }
    bool number_float(number_float_t value, const string_t&) override {
        return add(Number::fromFloating(value));
    }
    bool string(string_t& value) override { return add(Value(std::move(value))); }
    bool binary(binary_t&) override {
        failure_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(true); }
    // The key waits in the open object's frame until add uses it with the next value.
    bool key(string_t& key) override {
        frames_.back().key = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
        failure_ = error.what();
        return false;
    }

    // The fallback text covers a parse that stopped with neither a root nor a recorded reason.
    JsonReading result() && {
        if (!failure_.empty() || !root_) {
            return {std::nullopt, failure_.empty() ? "not a JSON value" : failure_};
        }
        return {std::move(root_), {}};
    }

  private:
    struct Frame {
        bool isObject = false;
        Value::Array array;
        Value::Dictionary dictionary;
        std::string key;
    };

    // Depth is the number of open frames: 64 nested containers are accepted, and the start of a
    // 65th is refused, which stops the parse.
    bool open(bool isObject) {
        if (frames_.size() >= maximumJsonNesting) {
            failure_ = "nesting deeper than " + std::to_string(maximumJsonNesting) + " levels";
            return false;
        }
        frames_.push_back(Frame{isObject, {}, {}, {}});
        return true;
    }

    // The frame is moved out before popping, so the finished container can be added to the frame
    // beneath it or become the root.
    bool close() {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        return frame.isObject ? add(Value(std::move(frame.dictionary)))
                              : add(Value(std::move(frame.array)));
    }

    // With insert_or_assign a repeated key keeps its last value, so {"a":1,"a":2} yields a=2. The
    // key is cleared because a moved-from string has no guaranteed value.
    bool add(Value value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& top = frames_.back();
        if (top.isObject) {
            top.dictionary.insert_or_assign(std::move(top.key), std::move(value));
            top.key.clear();
        } else {
            top.array.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> frames_;
    std::optional<Value> root_;
    std::string failure_;
};

}  // namespace

// Strict parsing makes any text after the first value an error, and an nlohmann exception becomes
// the failure text instead of escaping.
JsonReading readJsonValue(std::string_view text) {
    ValueBuilder builder;
    try {
        nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception& error) {
        return {std::nullopt, error.what()};
    }
    return std::move(builder).result();
}

}  // namespace dorvan::client
