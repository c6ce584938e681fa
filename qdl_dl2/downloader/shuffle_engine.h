// The host shuffle's random engine: the 32-bit Mersenne Twister seeded with one number, giving
// the very outputs std::mt19937 gives for that seed. A shuffle draws a handful of numbers from a
// freshly seeded engine, and std::mt19937 would seed and regenerate all 624 words of its state
// before the first one; this one seeds only as far as the next output needs and twists words one
// at a time, so a selection costs a few hundred steps instead of a few thousand.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <random>

namespace qdl::detail {

class ShuffleEngine {
public:
    using result_type = uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<uint32_t>::max(); }

    explicit ShuffleEngine(uint32_t seed) : m_seed(seed) { m_state[0] = seed; }

    result_type operator()() {
        // The first 227 words of the regenerated state depend only on seeded words; later ones
        // on regenerated words too, which the standard engine computes as well as any.
        if (m_next >= kLazyOutputs) return Full();
        const size_t k = m_next++;
        Seed(k + kShift);
        const uint32_t y = (m_state[k] & kUpperMask) | (m_state[k + 1] & kLowerMask);
        uint32_t z = m_state[k + kShift] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
        z ^= z >> 11;
        z ^= (z << 7) & 0x9d2c5680u;
        z ^= (z << 15) & 0xefc60000u;
        z ^= z >> 18;
        return z;
    }

private:
    static constexpr size_t kWords = 624;
    static constexpr size_t kShift = 397;
    static constexpr size_t kLazyOutputs = kWords - kShift;
    static constexpr uint32_t kMatrix = 0x9908b0dfu;
    static constexpr uint32_t kUpperMask = 0x80000000u;
    static constexpr uint32_t kLowerMask = 0x7fffffffu;

    // Seeds the state up to and with word `last`.
    void Seed(size_t last) {
        for (; m_seeded <= last; ++m_seeded) {
            const uint32_t previous = m_state[m_seeded - 1];
            m_state[m_seeded] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<uint32_t>(m_seeded);
        }
    }

    result_type Full() {
        if (!m_full) {
            m_full = std::make_unique<std::mt19937>(m_seed);
            m_full->discard(kLazyOutputs);
        }
        return static_cast<result_type>((*m_full)());
    }

    uint32_t m_seed;
    size_t m_next = 0;
    size_t m_seeded = 1;
    uint32_t m_state[kWords];
    std::unique_ptr<std::mt19937> m_full;
};

}  // namespace qdl::detail
