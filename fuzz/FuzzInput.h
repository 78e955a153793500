#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mirelo::fuzz {

// Reads the values a fuzz target needs (choices, numbers, byte strings) from the input. Once
// the input is used up every value reads as its smallest choice, so a run always ends.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_provider(data, size) {}

    bool Empty() { return m_provider.remaining_bytes() == 0; }

    bool Flag() { return m_provider.ConsumeBool(); }

    template <class T>
    T Number() {
        return m_provider.ConsumeIntegral<T>();
    }
    template <class T>
    T Number(T min, T max) {
        return m_provider.ConsumeIntegralInRange<T>(min, max);
    }

    // One of `options`.
    template <class T>
    const T& Pick(std::span<const T> options) {
        return options[m_provider.ConsumeIntegralInRange<size_t>(0, options.size() - 1)];
    }
    template <class T, size_t N>
    const T& Pick(const T (&options)[N]) {
        return Pick(std::span<const T>(options));
    }

    // Up to `maxLength` bytes, the length chosen by the input.
    std::vector<uint8_t> Bytes(size_t maxLength) {
        return m_provider.ConsumeBytes<uint8_t>(
            m_provider.ConsumeIntegralInRange<size_t>(0, maxLength));
    }
    // Up to `maxLength` characters of any byte value.
    std::string Text(size_t maxLength) { return m_provider.ConsumeRandomLengthString(maxLength); }

private:
    FuzzedDataProvider m_provider;
};

}  // namespace mirelo::fuzz
