// The values that cross the service boundary: arrays, dictionaries with text
// keys, text, numbers, byte data and null. The wire codec, the JSON reader of
// the command-line tool and the request policy all speak this one type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace dorvan::platform {

// A number keeps the kind it was sent with, so that a policy can tell an
// integer from a fraction or a boolean and convert each by fixed rules.
class Number {
public:
    enum class Kind { signedInteger, unsignedInteger, floating, boolean };

    static Number fromSigned(std::int64_t value) { return Number(value); }
    static Number fromUnsigned(std::uint64_t value) { return Number(value); }
    static Number fromFloating(double value) { return Number(value); }
    static Number fromBoolean(bool value) { return Number(value); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // Unsigned 64-bit conversion, defined for every kind without undefined
    // behaviour:
    //  - signed integers wrap as two's complement (-1 gives 2^64 - 1);
    //  - booleans give 0 or 1;
    //  - floating values truncate toward zero; a negative result wraps as a
    //    signed integer would;
    //  - NaN, the infinities and floating values whose truncation lies outside
    //    [-2^63, 2^64) give 0.
    std::uint64_t unsignedLongLongValue() const;

    const std::int64_t* signedValue() const { return std::get_if<std::int64_t>(&storage_); }
    const std::uint64_t* unsignedValue() const { return std::get_if<std::uint64_t>(&storage_); }
    const double* floatingValue() const { return std::get_if<double>(&storage_); }
    const bool* booleanValue() const { return std::get_if<bool>(&storage_); }

    friend bool operator==(const Number&, const Number&) = default;

private:
    using Storage = std::variant<std::int64_t, std::uint64_t, double, bool>;
    explicit Number(std::int64_t value) : storage_(value) {}
    explicit Number(std::uint64_t value) : storage_(value) {}
    explicit Number(double value) : storage_(value) {}
    explicit Number(bool value) : storage_(value) {}

    Storage storage_;
};

class Value {
public:
    struct Null {
        friend bool operator==(Null, Null) = default;
    };
    using Bytes = std::vector<std::uint8_t>;
    using Array = std::vector<Value>;
    using Dictionary = std::map<std::string, Value, std::less<>>;

    enum class Kind { null, number, text, bytes, array, dictionary };

    Value() : storage_(Null{}) {}
    Value(Number number) : storage_(number) {}
    Value(std::string text) : storage_(std::move(text)) {}
    Value(const char* text) : storage_(std::string(text)) {}
    Value(Bytes bytes) : storage_(std::move(bytes)) {}
    Value(Array array) : storage_(std::move(array)) {}
    Value(Dictionary dictionary) : storage_(std::move(dictionary)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }

    // Typed access: a value of another kind answers nullptr, so a caller that
    // wants text never mistakes a number for it.
    const Number* number() const { return std::get_if<Number>(&storage_); }
    const std::string* text() const { return std::get_if<std::string>(&storage_); }
    const Bytes* bytes() const { return std::get_if<Bytes>(&storage_); }
    const Array* array() const { return std::get_if<Array>(&storage_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

    // The entry under `key` of a dictionary; nullptr when this is not a
    // dictionary or the key is absent.
    const Value* find(std::string_view key) const;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<Null, Number, std::string, Bytes, Array, Dictionary> storage_;
};

}  // namespace dorvan::platform
