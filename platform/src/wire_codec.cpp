#include "dorvan/platform/wire_codec.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "dorvan/platform/unicode_text.h"

namespace dorvan::platform {

namespace {

using Json = nlohmann::json;

// Walks the input like a plain pointer and publishes how far the reader has
// got, so that the handler can weigh a declared length against the bytes that
// are really left.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    CountingIterator(const char* position, const char** progress)
        : position_(position), progress_(progress) {}

    char operator*() const { return *position_; }
    CountingIterator& operator++() {
        ++position_;
        *progress_ = position_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator previous = *this;
        ++*this;
        return previous;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.position_ == b.position_;
    }

  private:
    const char* position_;
    const char** progress_;
};

// Builds a Value from the reader's events and stops the reader at the first
// event that breaks a rule; nlohmann's reader recurses once per nesting level,
// so refusing in start_array/start_object is what bounds its stack.
class ValueBuilder {
  public:
    ValueBuilder(const char* end, const char** progress) : end_(end), progress_(progress) {}

    bool null() { return emit(Value()); }
    bool boolean(bool value) { return emit(Number::fromBoolean(value)); }
    // CBOR negative integers below -2^63 come out of the reader wrapped to a
    // non-negative value; a real negative integer is always below zero.
    bool number_integer(Json::number_integer_t value) {
        return value < 0 && emit(Number::fromSigned(value));
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return emit(Number::fromUnsigned(value));
    }
    bool number_float(Json::number_float_t value, const std::string&) {
        return emit(Number::fromFloating(value));
    }
    bool string(std::string& value) { return isValidUtf8(value) && emit(std::move(value)); }
    bool binary(Json::binary_t& value) { return emit(Value::Bytes(value.begin(), value.end())); }

    bool start_array(std::size_t declared) {
        if (!mayOpen(declared, 1)) {
            return false;
        }
        open_.push_back(Open{Value::Array{}, {}, {}, false});
        return true;
    }
    bool end_array() { return close(); }

    bool start_object(std::size_t declared) {
        if (!mayOpen(declared, 2)) {
            return false;
        }
        open_.push_back(Open{{}, Value::Dictionary{}, {}, true});
        return true;
    }
    bool key(std::string& name) {
        Open& top = open_.back();
        if (!isValidUtf8(name) || top.dictionary.contains(name)) {
            return false;
        }
        top.pendingKey = std::move(name);
        return true;
    }
    bool end_object() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    std::optional<Value> result() { return std::move(root_); }

  private:
    struct Open {
        Value::Array array;
        Value::Dictionary dictionary;
        std::string pendingKey;
        bool isDictionary;
    };

    std::size_t bytesLeft() const { return static_cast<std::size_t>(end_ - *progress_); }

    // Every element takes at least one byte (a map entry two), so a declared
    // count the remaining bytes cannot hold is a lie, refused before anything
    // is reserved for it. Indefinite lengths arrive as size_t(-1).
    bool mayOpen(std::size_t declared, std::size_t bytesPerElement) const {
        if (open_.size() + 1 > kMaximumNestingDepth) {
            return false;
        }
        return declared != static_cast<std::size_t>(-1) &&
               declared <= bytesLeft() / bytesPerElement && declared <= kMaximumItems - items_;
    }

    bool close() {
        Open top = std::move(open_.back());
        open_.pop_back();
        if (top.isDictionary) {
            return emit(Value(std::move(top.dictionary)));
        }
        return emit(Value(std::move(top.array)));
    }

    bool emit(Value value) {
        if (++items_ > kMaximumItems) {
            return false;
        }
        if (open_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Open& top = open_.back();
        if (top.isDictionary) {
            top.dictionary.emplace(std::move(top.pendingKey), std::move(value));
        } else {
            top.array.push_back(std::move(value));
        }
        return true;
    }

    const char* end_;
    const char** progress_;
    std::vector<Open> open_;
    std::size_t items_ = 0;
    std::optional<Value> root_;
};

Json toJson(const Value& value);

Json numberToJson(const Number& number) {
    switch (number.kind()) {
        case Number::Kind::signedInteger:
            return Json(*number.signedValue());
        case Number::Kind::unsignedInteger:
            return Json(*number.unsignedValue());
        case Number::Kind::floating:
            return Json(*number.floatingValue());
        case Number::Kind::boolean:
            return Json(*number.booleanValue());
    }
    return Json();
}

Json toJson(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null:
            return Json();
        case Value::Kind::number:
            return numberToJson(*value.number());
        case Value::Kind::text:
            return Json(*value.text());
        case Value::Kind::bytes:
            return Json::binary(
                Json::binary_t::container_type(value.bytes()->begin(), value.bytes()->end()));
        case Value::Kind::array: {
            Json array = Json::array();
            for (const Value& element : *value.array()) {
                array.push_back(toJson(element));
            }
            return array;
        }
        case Value::Kind::dictionary: {
            Json object = Json::object();
            for (const auto& [key, element] : *value.dictionary()) {
                object[key] = toJson(element);
            }
            return object;
        }
    }
    return Json();
}

// At least the CBOR size of `value`: every item head takes at most nine bytes.
// Used only to size the frame's buffer once, so that two mebibytes of reply
// are not copied again and again while the buffer grows.
std::size_t encodedSizeBound(const Value& value) {
    constexpr std::size_t headBytes = 9;
    switch (value.kind()) {
        case Value::Kind::text:
            return headBytes + value.text()->size();
        case Value::Kind::bytes:
            return headBytes + value.bytes()->size();
        case Value::Kind::array: {
            std::size_t total = headBytes;
            for (const Value& element : *value.array()) {
                total += encodedSizeBound(element);
            }
            return total;
        }
        case Value::Kind::dictionary: {
            std::size_t total = headBytes;
            for (const auto& [key, element] : *value.dictionary()) {
                total += headBytes + key.size() + encodedSizeBound(element);
            }
            return total;
        }
        case Value::Kind::null:
        case Value::Kind::number:
            break;
    }
    return headBytes;
}

}  // namespace

std::optional<Value> decodeCbor(std::span<const std::uint8_t> bytes) {
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    const char* end = begin + bytes.size();
    const char* progress = begin;
    ValueBuilder builder(end, &progress);
    // Tags are refused by the reader (its default tag handling is an error).
    const bool parsed =
        Json::sax_parse(CountingIterator(begin, &progress), CountingIterator(end, &progress),
                        &builder, Json::input_format_t::cbor, /*strict=*/true);
    if (!parsed) {
        return std::nullopt;
    }
    return builder.result();
}

std::vector<std::uint8_t> encodeCbor(const Value& value) {
    return Json::to_cbor(toJson(value));
}

// The item is written straight after a placeholder header, which is filled in
// once the item's length is known: a reply carries up to two mebibytes of
// output, and a separate item would be one more copy of all of it.
std::vector<std::uint8_t> encodeFrame(const Value& value) {
    std::vector<std::uint8_t> frame(kFrameHeaderBytes);
    frame.reserve(kFrameHeaderBytes + encodedSizeBound(value));
    Json::to_cbor(toJson(value), frame);
    const auto length = static_cast<std::uint32_t>(frame.size() - kFrameHeaderBytes);
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    return frame;
}

std::size_t FrameReader::append(std::span<const std::uint8_t> bytes) {
    std::size_t taken = 0;
    while (taken < bytes.size() && headerFilled_ < kFrameHeaderBytes) {
        state_ = State::partial;
        header_[headerFilled_++] = bytes[taken++];
        if (headerFilled_ == kFrameHeaderBytes) {
            declared_ = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) |
                        (std::size_t{header_[2]} << 8) | std::size_t{header_[3]};
            if (declared_ > maximum_) {
                state_ = State::oversized;
                return taken;
            }
        }
    }
    if (headerFilled_ < kFrameHeaderBytes || state_ == State::oversized ||
        state_ == State::complete) {
        return taken;
    }
    const std::size_t wanted = std::min(declared_ - payload_.size(), bytes.size() - taken);
    payload_.insert(payload_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken + wanted));
    taken += wanted;
    state_ = payload_.size() == declared_ ? State::complete : State::partial;
    return taken;
}

std::vector<std::uint8_t> FrameReader::takePayload() {
    std::vector<std::uint8_t> payload = std::move(payload_);
    payload_.clear();
    headerFilled_ = 0;
    declared_ = 0;
    state_ = State::empty;
    return payload;
}

}  // namespace dorvan::platform
