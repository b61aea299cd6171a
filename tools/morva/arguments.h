// The value forms of the command line: input references and values for --set and --image, sizes
// and byte counts.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::tool {

// Which input an argument names: "#2" is the input at index 2, "17" the input with identifier 17,
// "scale" the input a graph file calls scale.
struct InputRef {
    enum Kind { Index, Id, Name } kind = Name;
    uint32_t number = 0;
    std::string name;
    std::string text() const;  // as written
};

// "target=value" with a non-empty value.
struct Assignment {
    InputRef target;
    std::string value;
};
bool parseAssignment(const std::string& argument, Assignment& out, std::string& error);

// Number of value words of an input type, 0 for types that take no numbers.
uint32_t valueWordCount(uint32_t inputType);
// Readable name of an input type ("float", "vec4", "int", "image" ...).
std::string inputTypeName(uint32_t inputType);
bool isFloatType(uint32_t inputType);
bool isIntType(uint32_t inputType);

// The value words of a numeric input: comma-separated numbers, as many as the type has words.
// Float inputs take decimal numbers ("1.5", "-2", "1e-3"); int inputs whole numbers in the signed or
// unsigned 32-bit range ("3", "-1", "0xFF").
bool encodeValue(uint32_t inputType, const std::string& text, std::vector<uint32_t>& words, std::string& error);
// The words of a numeric input shown as the forms encodeValue reads.
std::string formatValue(uint32_t inputType, const uint32_t* words);

// "512x256" (also "512" for a square); every side a power of two in 16..16384.
bool parseSize(const std::string& text, uint32_t& width, uint32_t& height, std::string& error);
// "1048576", "64K", "512M", "2G" (binary multiples).
bool parseBytes(const std::string& text, uint64_t& bytes, std::string& error);

}  // namespace morva::tool
